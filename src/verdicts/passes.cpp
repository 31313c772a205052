// Group passes and packed rows: a registered entry decided at a parser node.
//
// An entry is what a walk found for one (allowed terminals, remainder): the ci ids, which pass at
// any node where the walk's terminals were allowed, and cd groups, whose tokens complete lexemes
// and so depend on the parser. A group passes at node k when each of its events, in order, picks a
// terminal the parser at the current node allows (the terminal choice: the lowest allowed literal
// of the event's candidates, else the lowest allowed candidate, else its ignored fallback) and
// the advance on it is viable; the lexeme left pending after the last event must still be able to
// become a terminal allowed at the node reached (or an ignored one). The passing ids of an entry
// at a node are the ci ids and the ids of every passing group.
//
// Why it is fast: every parser question goes through the per-node memos of the StackEngine
// (allowed terminals, the end test, advances per (node, terminal)), so a group costs a few lookups
// per event; the passing groups' ids are memoized per (handle, kidx) in `passing`, and the packed
// row of the last buffer length per (handle, kidx) in `row`, so a warm fill is one copy of the
// row plus the end-of-sequence bit. The ci ids were packed into a row once, at registration.
//
// Locks: the callers hold memos_mu; the EntryStore read lock is taken only around reads of the
// entry, never across a memo insert. Nothing here may call out of the kernel or allocate per id in
// the warm path.
#include <algorithm>

#include "common/checked.h"
#include "common/errors.h"
#include "verdicts/verdicts.h"

namespace veltra {

template <std::size_t N>
bool VerdictEngine<N>::group_pass(StackEngine<N>& eng, const VGroup<N>& g, std::uint32_t kidx) {
  std::uint32_t k = kidx;
  for (const VEvent<N>& e : g.events) {
    // Lexicon admission is already in e.mask and the ignored fallback in e.ign.
    const TermMask<N> bits = eng.allowed_at(k) & e.mask;
    std::int64_t f = (bits & literal_mask).lowest();
    if (f < 0) f = bits.lowest();
    if (f < 0) f = e.ign;
    if (f < 0) return false;
    if (ignored_mask.test(static_cast<std::uint64_t>(f))) continue;
    const std::int64_t next = eng.advanced(k, static_cast<std::uint32_t>(f));
    if (next < 0) return false;
    k = static_cast<std::uint32_t>(next);
  }
  if (g.tail == kTailNone) return true;
  if (g.tail == kTailDead) return false;
  return g.tail_ignored || (eng.allowed_at(k) & g.tail_live).any();
}

template <std::size_t N>
const Bytes& VerdictEngine<N>::cd_groups_pass(std::uint32_t handle, std::uint32_t kidx) {
  const KidxPair key{handle, kidx};
  if (const Bytes* hit = memos.passing.find(key)) return *hit;
  Bytes passed;
  {
    ReadGuard g(entry_store_mu);
    StackEngine<N> eng(tab, memos);
    for (const VGroup<N>& vg : at(entry_store.entries, handle).groups)
      if (group_pass(eng, vg, kidx)) passed += vg.ids;
  }
  return memos.passing.insert(key, std::move(passed));
}

template <std::size_t N>
void VerdictEngine<N>::fill_bits_memo(std::uint32_t handle, std::uint32_t kidx, std::int64_t eos_id,
                                      const WordBuffer& buf) {
  const KidxPair key{handle, kidx};
  const std::size_t h = buf.items;
  // The memo keeps the row of the last buffer length only, without the eos bit.
  if (const auto* row = memos.row.find(key); row && row->size() == h)
    return copy_row_with_eos(buf, *row, eos_id);

  std::vector<std::uint32_t> row(h, 0);
  {
    ReadGuard g(entry_store_mu);
    const auto& bits = at(entry_store.entries, handle).ci_bits;
    std::copy_n(bits.begin(), std::min(h, bits.size()), row.begin());
  }
  const Bytes& passed = cd_groups_pass(handle, kidx);
  for (std::size_t i = 0; i + 4 <= passed.size(); i += 4) {
    const auto id = load_le<std::int32_t>(passed.data() + i);
    if (id >= 0 && static_cast<std::size_t>(id) / 32 < h)
      row[static_cast<std::size_t>(id) / 32] |= std::uint32_t{1} << (id % 32);
  }
  copy_row_with_eos(buf, row, eos_id);  // a write error leaves the row out of the memo
  memos.row.insert(key, std::move(row));
}

template <std::size_t N>
Bytes VerdictEngine<N>::cd_pass(std::uint64_t handle, std::span<const std::uint32_t> stack) {
  if (stack.empty()) fail_value("empty stack");
  check_handle(handle);
  check_stack(stack);  // the states, before any lock
  MutexGuard g(memos_mu);
  const std::uint32_t k = StackEngine<N>(tab, memos).intern_chain(stack);
  return cd_groups_pass(static_cast<std::uint32_t>(handle), k);
}

template <std::size_t N>
Bytes VerdictEngine<N>::cd_pass_at(std::uint64_t handle, std::uint32_t kidx) {
  check_handle(handle);
  MutexGuard g(memos_mu);
  check_kidx(kidx);
  return cd_groups_pass(static_cast<std::uint32_t>(handle), kidx);
}

template <std::size_t N>
Bytes VerdictEngine<N>::hit_pass(std::uint64_t handle, std::uint32_t kidx, std::int64_t eos_id) {
  check_handle(handle);
  MutexGuard g(memos_mu);
  check_kidx(kidx);
  Bytes out;
  {
    ReadGuard r(entry_store_mu);
    const Entry<N>& e = at(entry_store.entries, handle);
    out.reserve(e.ci_size() + 64);  // room for the usual passing groups and the eos id
    e.append_ci(out);
  }
  out += cd_groups_pass(static_cast<std::uint32_t>(handle), kidx);
  if (eos_id >= 0) append_le<std::uint32_t>(out, static_cast<std::uint32_t>(eos_id));
  return out;
}

template <std::size_t N>
void VerdictEngine<N>::fill_bits(std::uint64_t handle, std::uint32_t kidx, std::int64_t eos_id,
                                 const WordBuffer& buf) {
  check_handle(handle);
  MutexGuard g(memos_mu);
  check_kidx(kidx);
  fill_bits_memo(static_cast<std::uint32_t>(handle), kidx, eos_id, buf);
}

#define VELTRA_INSTANTIATE(N)                                                                   \
  template bool VerdictEngine<N>::group_pass(StackEngine<N>&, const VGroup<N>&, std::uint32_t); \
  template const Bytes& VerdictEngine<N>::cd_groups_pass(std::uint32_t, std::uint32_t);         \
  template void VerdictEngine<N>::fill_bits_memo(std::uint32_t, std::uint32_t, std::int64_t,    \
                                                 const WordBuffer&);                            \
  template Bytes VerdictEngine<N>::cd_pass(std::uint64_t, std::span<const std::uint32_t>);      \
  template Bytes VerdictEngine<N>::cd_pass_at(std::uint64_t, std::uint32_t);                    \
  template Bytes VerdictEngine<N>::hit_pass(std::uint64_t, std::uint32_t, std::int64_t);        \
  template void VerdictEngine<N>::fill_bits(std::uint64_t, std::uint32_t, std::int64_t,         \
                                            const WordBuffer&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
