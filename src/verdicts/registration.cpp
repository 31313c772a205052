// Registration: every CdGroup becomes a VGroup once, so that a pass does only mask operations
// and parser advances per event.
#include <limits>
#include <string>

#include "codec/adaptive.h"
#include "codec/group_blob.h"
#include "codec/id_buffer.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/room.h"
#include "lexer/dense_dfa.h"
#include "verdicts/verdicts.h"

namespace veltra {

namespace {

// A group's events as (candidate mask words, lexeme), its partial lexeme and its ids as i32-le
// bytes, whether it was converted from tuples or is read in place from a blob.
template <class F>
void each_event(const CdGroup& g, std::size_t, F&& f) {
  if (g.events.size() != g.segments.size()) fail_value("events/segments length mismatch");
  for (std::size_t i = 0; i < g.events.size(); ++i)
    f(std::span(g.events[i].mask), BytesView(g.segments[i]));
}
template <class F>
void each_event(const BlobGroup& g, std::size_t width, F&& f) {
  for_each_event(g, width, f);
}
std::size_t n_events(const CdGroup& g) {
  return g.events.size();
}
std::size_t n_events(const BlobGroup& g) {
  return g.n_events;
}
Bytes ids_le(const CdGroup& g) {
  return ids_to_le(g.ids);
}
Bytes ids_le(const BlobGroup& g) {
  return Bytes(g.ids);
}  // a blob's u32-le ids are i32-le bytes

template <std::size_t N, class Group>
VGroup<N> build_vgroup(const VerdictEngine<N>& k, const TerminalRules<N>& r, const Group& g) {
  VGroup<N> v;
  v.events.reserve(n_events(g));
  each_event(g, N, [&](std::span<const std::uint64_t> words, BytesView segment) {
    const auto raw = TermMask<N>::from_words(words);
    // A present lexicon, even one without keys, filters; admitted() keeps every non-key.
    const TermMask<N> mask = k.tab.lexicon.is_present() ? r.admitted(raw, segment) : raw;
    // The fallback is taken on the raw candidates: a lexeme the lexicon refuses may still be
    // skipped as an ignored terminal.
    v.events.push_back({mask, r.ignored_fallback(raw)});
  });
  const BytesView partial = g.partial;
  if (!partial.empty()) {
    const std::int32_t s = dense_run(k.tab.trans, k.tab.dfa_start, partial);
    if (s == -1) {
      v.tail = kTailDead;
    } else {
      const TermMask<N>& row = at(k.live, s);
      v.tail = kTailLive;
      v.tail_ignored = (row & k.ignored_mask).any();
      row.for_each([&](std::uint32_t t) {
        if (r.prefix_ok(t, partial)) v.tail_live.set(t);
      });
    }
  }
  v.ids = ids_le(g);
  return v;
}

}  // namespace

template <std::size_t N>
std::vector<VGroup<N>> VerdictEngine<N>::build_vgroups(const std::vector<CdGroup>& groups) const {
  const TerminalRules<N> r = rules();
  std::vector<VGroup<N>> out;
  out.reserve(groups.size());
  for (const CdGroup& g : groups) out.push_back(build_vgroup(*this, r, g));
  return out;
}

template <std::size_t N>
Entry<N> VerdictEngine<N>::make_entry(const std::vector<CdGroup>& groups, BytesView ci) const {
  const LeIds ids(ci);
  std::vector<VGroup<N>> vgroups = build_vgroups(groups);
  // Nothing bounds these ids from below but this: a negative id would index before the row.
  PackedIds packed = pack_ids(ids, std::uint64_t{1} << 31, [](std::int32_t id) {
    fail_value("ci id " + std::to_string(id) + " is negative; token ids are >= 0");
  });
  return Entry<N>(std::move(vgroups), ci, std::move(packed));
}

template <std::size_t N>
BlobEntry<N> VerdictEngine<N>::prepare_blob(BytesView blob, BytesView ci, BytesView key_repr,
                                            std::uint64_t vocab_size) const {
  // The groups are built from the blob in place: no CdGroup, no copy of their events.
  const std::vector<BlobGroup> decoded = blob_groups(blob, N);
  const TerminalRules<N> r = rules();
  std::vector<VGroup<N>> vgroups;
  vgroups.reserve(decoded.size());
  for (const BlobGroup& g : decoded) vgroups.push_back(build_vgroup(*this, r, g));
  // One pass over the ids checks them against the vocabulary, before any is packed, and packs
  // them; the encoding is then written from the packed row.
  EncodedBuffer e = adaptive_encode_buffer(ci, vocab_size);
  const EntryId id = entry_id_128(key_repr, e.enc.tag, e.enc.payload);
  return {Entry<N>(std::move(vgroups), ci, std::move(e.packed)), id, e.enc.tag,
          static_cast<std::uint32_t>(decoded.size())};
}

template <std::size_t N>
std::uint32_t VerdictEngine<N>::store_entry(Entry<N>&& entry, const EntryId* id) {
  WriteGuard g(entry_store_mu);
  auto& st = entry_store;
  if (id && !st.by_id.empty()) {
    if (auto it = st.by_id.find(*id); it != st.by_id.end()) return it->second;
  }
  if (st.size() > std::numeric_limits<std::uint32_t>::max())
    fail_value("too many registered entries");
  const auto handle = static_cast<std::uint32_t>(st.size());
  // Room in both first: out of memory stores nothing, rather than an entry without its id.
  make_room(st.entries);
  if (id) make_room(st.by_id);
  st.entries.push_back(std::move(entry));
  if (id) st.by_id.emplace(*id, handle);
  return handle;
}

template <std::size_t N>
std::uint32_t VerdictEngine<N>::register_impl(const std::vector<CdGroup>& groups, BytesView ci) {
  return store_entry(make_entry(groups, ci), nullptr);
}

template <std::size_t N>
void VerdictEngine<N>::check_handle(std::uint64_t handle) {
  bool known;
  {
    ReadGuard g(entry_store_mu);
    known = handle < entry_store.size();
  }
  if (!known) fail_value("unknown entry handle");
}

#define VELTRA_INSTANTIATE(N)                                                                     \
  template std::vector<VGroup<N>> VerdictEngine<N>::build_vgroups(const std::vector<CdGroup>&)    \
      const;                                                                                      \
  template Entry<N> VerdictEngine<N>::make_entry(const std::vector<CdGroup>&, BytesView) const;   \
  template BlobEntry<N> VerdictEngine<N>::prepare_blob(BytesView, BytesView, BytesView,           \
                                                       std::uint64_t) const;                      \
  template std::uint32_t VerdictEngine<N>::store_entry(Entry<N>&&, const EntryId*);               \
  template std::uint32_t VerdictEngine<N>::register_impl(const std::vector<CdGroup>&, BytesView); \
  template void VerdictEngine<N>::check_handle(std::uint64_t);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
