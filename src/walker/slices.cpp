// The slice proof and its memo.
#include "walker/slices.h"

#include <algorithm>

#include "common/room.h"
#include "walker/walker.h"

namespace veltra {

template <std::size_t N>
std::optional<bool> SliceProofMemo<N>::find(std::int32_t state, const TermMask<N>& mask) {
  // The lock is held for the lookup only; nullopt means the pair was never proved or the memo has
  // been emptied since.
  MutexGuard g(mu_);
  auto it = map_.find(std::pair{state, mask});
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

template <std::size_t N>
void SliceProofMemo<N>::insert(std::int32_t state, const TermMask<N>& mask, bool holds) {
  MutexGuard g(mu_);
  // At kCap entries the whole map is emptied, not one entry evicted, so results may have to be
  // proved again.
  if (map_.size() >= kCap) empty_for_insert(map_);
  make_room(map_);
  map_.insert_or_assign(std::pair{state, mask}, holds);
}

template <std::size_t N>
std::size_t SliceProofMemo<N>::size() {
  MutexGuard g(mu_);
  return map_.size();
}

template <std::size_t N>
bool KernelWalkerImpl<N>::slice_proof(std::int32_t start, const TermMask<N>& a_mask) const {
  // An ignored terminal's partial lexeme counts as viable, just as an allowed one's does.
  const TermMask<N> m = a_mask | rules_.ignored;
  std::int32_t states[64];
  // A closure over the class bytes from start, with each state checked once; reaching more than 64
  // states returns false.
  std::size_t n = 0;
  states[n++] = start;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t g = states[j];
    const TermMask<N> live = scanner_.live(g);
    if (!(live & m).any() || (live & lexicon_terminals_).any()) return false;
    for (std::uint8_t b : slices_->classes) {
      const std::int32_t t = scanner_.tr(g, b);
      // A class byte that kills the lexeme disproves the slice.
      if (t == -1) return false;
      if (std::find(states, states + n, t) != states + n) continue;
      if (n == 64) return false;
      states[n++] = t;
    }
  }
  return true;
}

#define VELTRA_INSTANTIATE(N)       \
  template class SliceProofMemo<N>; \
  template bool KernelWalkerImpl<N>::slice_proof(std::int32_t, const TermMask<N>&) const;
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
