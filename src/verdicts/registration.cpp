// Registration: every CdGroup becomes a VGroup once, so that a pass does only mask operations
// and parser advances per event.
#include <limits>
#include <string>

#include "codec/adaptive.h"
#include "codec/group_blob.h"
#include "codec/id_buffer.h"
#include "common/checked.h"
#include "common/errors.h"
#include "lexer/dense_dfa.h"
#include "verdicts/verdicts.h"

namespace veltra {

template <std::size_t N>
std::vector<VGroup<N>> KernelVerdictsImpl<N>::build_vgroups(
    const std::vector<CdGroup>& groups) const {
  const TerminalRules<N> r = rules();
  std::vector<VGroup<N>> out;
  out.reserve(groups.size());
  for (const CdGroup& g : groups) {
    if (g.events.size() != g.segments.size()) fail_value("events/segments length mismatch");
    VGroup<N> v;
    v.events.reserve(g.events.size());
    for (std::size_t i = 0; i < g.events.size(); ++i) {
      const auto raw = TermMask<N>::from_words(g.events[i].mask);
      // A present lexicon, even one without keys, filters; admitted() keeps every non-key.
      const TermMask<N> mask = tab.lexicon.is_present() ? r.admitted(raw, g.segments[i]) : raw;
      // The fallback is taken on the raw candidates: a lexeme the lexicon refuses may still be
      // skipped as an ignored terminal.
      v.events.push_back({mask, r.ignored_fallback(raw)});
    }
    if (!g.partial.empty()) {
      const std::int32_t s = dense_run(tab.trans, tab.dfa_start, g.partial);
      if (s == -1) {
        v.tail = kTailDead;
      } else {
        const TermMask<N>& row = at(live, s);
        v.tail = kTailLive;
        v.tail_ignored = (row & ignored_mask).any();
        row.for_each([&](std::uint32_t t) {
          if (r.prefix_ok(t, g.partial)) v.tail_live.set(t);
        });
      }
    }
    v.ids = ids_to_le(g.ids);
    out.push_back(std::move(v));
  }
  return out;
}

template <std::size_t N>
Entry<N> KernelVerdictsImpl<N>::make_entry(const std::vector<CdGroup>& groups, Bytes ci) const {
  const std::vector<std::int32_t> ids = ids_from_le(ci);
  std::vector<VGroup<N>> vgroups = build_vgroups(groups);
  // Nothing bounds these ids from below but this: a negative id would index before the row.
  for (const std::int32_t id : ids)
    if (id < 0) fail_value("ci id " + std::to_string(id) + " is negative; token ids are >= 0");
  return {std::move(vgroups), std::move(ci), ci_bits_of(ids)};
}

template <std::size_t N>
BlobEntry<N> KernelVerdictsImpl<N>::prepare_blob(BytesView blob, Bytes ci, BytesView key_repr,
                                                 std::uint64_t vocab_size) const {
  const std::vector<CdGroup> decoded = blob_decode(blob, N);
  std::vector<VGroup<N>> vgroups = build_vgroups(decoded);
  const std::vector<std::int32_t> ids = ids_from_le(ci);
  // The encoding checks every id against the vocabulary before anything is packed.
  AdaptiveIds enc = adaptive_encode_ids(ids, vocab_size);
  std::vector<std::uint32_t> bits = ci_bits_of(ids);
  const EntryId id = entry_id_128(key_repr, enc.tag, enc.payload);
  return {{std::move(vgroups), std::move(ci), std::move(bits)}, id, enc.tag,
          static_cast<std::uint32_t>(decoded.size())};
}

template <std::size_t N>
std::uint32_t KernelVerdictsImpl<N>::store_entry(Entry<N>&& entry, const EntryId* id) {
  WriteGuard g(entry_store_mu);
  auto& st = entry_store;
  if (id && !st.by_id.empty()) {
    if (auto it = st.by_id.find(*id); it != st.by_id.end()) return it->second;
  }
  if (st.size() > std::numeric_limits<std::uint32_t>::max())
    fail_value("too many registered entries");
  const auto handle = static_cast<std::uint32_t>(st.size());
  st.entries.push_back(std::move(entry));
  if (id) {
    try {
      st.by_id.emplace(*id, handle);
    } catch (...) {
      st.entries.pop_back();  // out of memory: store nothing rather than an entry without its id
      throw;
    }
  }
  return handle;
}

template <std::size_t N>
std::uint32_t KernelVerdictsImpl<N>::register_impl(const std::vector<CdGroup>& groups, Bytes ci) {
  return store_entry(make_entry(groups, std::move(ci)), nullptr);
}

template <std::size_t N>
void KernelVerdictsImpl<N>::check_handle(std::uint64_t handle) {
  bool known;
  {
    ReadGuard g(entry_store_mu);
    known = handle < entry_store.size();
  }
  if (!known) fail_value("unknown entry handle");
}

#define VELTRA_INSTANTIATE(N)                                                                    \
  template std::vector<VGroup<N>> KernelVerdictsImpl<N>::build_vgroups(                         \
      const std::vector<CdGroup>&) const;                                                        \
  template Entry<N> KernelVerdictsImpl<N>::make_entry(const std::vector<CdGroup>&, Bytes) const; \
  template BlobEntry<N> KernelVerdictsImpl<N>::prepare_blob(BytesView, Bytes, BytesView,         \
                                                            std::uint64_t) const;                \
  template std::uint32_t KernelVerdictsImpl<N>::store_entry(Entry<N>&&, const EntryId*);        \
  template std::uint32_t KernelVerdictsImpl<N>::register_impl(const std::vector<CdGroup>&,       \
                                                              Bytes);                            \
  template void KernelVerdictsImpl<N>::check_handle(std::uint64_t);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
