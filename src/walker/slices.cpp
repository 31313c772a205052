// The sliced walk: when every token made only of slice-class bytes is sure to be ci from the
// remainder's state, walk only the rest trie and merge the slice ids in.
#include "walker/walker.h"

#include <algorithm>

#include "walker/walk_dispatch.h"

namespace veltra {

template <std::size_t N>
std::optional<bool> SliceProofMemo<N>::find(std::int32_t state, const TermMask<N>& mask) {
  MutexGuard g(mu_);
  auto it = map_.find(std::pair{state, mask});
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

template <std::size_t N>
void SliceProofMemo<N>::insert(std::int32_t state, const TermMask<N>& mask, bool holds) {
  MutexGuard g(mu_);
  if (map_.size() >= kCap) map_.erase(map_.begin(), map_.end());  // keeps the capacity
  map_.insert_or_assign(std::pair{state, mask}, holds);
}

template <std::size_t N>
std::size_t SliceProofMemo<N>::size() {
  MutexGuard g(mu_);
  return map_.size();
}

template <std::size_t N>
bool KernelWalkerImpl<N>::slice_proof(std::int32_t start, const TermMask<N>& a_mask) const {
  const TermMask<N> m = a_mask | rules_.ignored;
  std::int32_t states[64];
  std::size_t n = 0;
  states[n++] = start;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t g = states[j];
    const TermMask<N> live = scanner_.live(g);
    if (!(live & m).any() || (live & lexicon_terminals_).any()) return false;
    for (std::uint8_t b : slices_->classes) {
      const std::int32_t t = scanner_.tr(g, b);
      if (t == -1) return false;
      if (std::find(states, states + n, t) != states + n) continue;
      if (n == 64) return false;
      states[n++] = t;
    }
  }
  return true;
}

template <std::size_t N>
WalkResult KernelWalkerImpl<N>::walk_auto(BytesView remainder, const TermMask<N>& a_mask,
                                          const WalkEnv& env) {
  if (!slices_) return dispatch_walk(*this, remainder, a_mask, env);
  const std::int32_t k = seed(remainder).state;
  std::optional<bool> holds = memo_.find(k, a_mask);
  if (!holds) {
    holds = slice_proof(k, a_mask);
    memo_.insert(k, a_mask, *holds);
  }
  if (!*holds) {
    fallback_.fetch_add(1, std::memory_order_relaxed);
    return dispatch_walk(*this, remainder, a_mask, env);
  }
  sliced_.fetch_add(1, std::memory_order_relaxed);
  return walk_nodes(slices_->rest, rest_index_, remainder, a_mask,
                    SortedIds{slices_->ids, slices_->bits});
}

#define VELTRA_INSTANTIATE(N)                                                              \
  template class SliceProofMemo<N>;                                                        \
  template bool KernelWalkerImpl<N>::slice_proof(std::int32_t, const TermMask<N>&) const; \
  template WalkResult KernelWalkerImpl<N>::walk_auto(BytesView, const TermMask<N>&,       \
                                                     const WalkEnv&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
