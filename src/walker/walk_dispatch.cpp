// Where a walk runs: the slice tables, the walk pool or the calling thread. A walk that may go
// parallel starts alone on the calling thread and hands the rest of the trie to the pool only
// once it has outlasted its time alone, so short walks never pay for the pool; the ranges are
// cut so that each holds about as many nodes, and their results are merged in range order, which
// makes a parallel walk's result the sequential one's. Nothing here holds a lock across a walk.
#include "walker/walk_dispatch.h"

#include <algorithm>
#include <span>

#include "common/checked.h"
#include "walker/trie.h"
#include "walker/walk_pool.h"
#include "walker/walk_ranges.h"

namespace veltra {

namespace {

// The nodes whose subtrees hold position p, outermost first.
std::vector<std::size_t> ancestors_of(std::span<const std::uint64_t> nodes, std::size_t p) {
  std::vector<std::size_t> chain;
  for (std::size_t h = 0; h < p;) {
    const std::size_t size = subtree_size(at(nodes, h), h);
    if (h + size > p) {
      chain.push_back(h);
      h += 1;
    } else {
      h += size;
    }
  }
  return chain;
}

// A walk starts on the calling thread, alone for VELTRA_WALK_PAR_MIN times this many nanoseconds
// (half a millisecond at the default): a walk that ends by then never pays for the pool, whose
// wake-ups, range set-up and merge cost a good part of that, and a parallel walk forced with
// VELTRA_WALK_PAR_MIN of 0 or 1 starts on it at once.
constexpr std::uint64_t kAloneNsPerNode = 128;

// The parallel walk: the calling thread walks from the start for its time alone; the ranges from
// where it stopped, when two or more are left, are walked on the pool; the results are merged and
// sorted on the calling thread.
template <std::size_t N>
WalkResult walk_raw_par(const KernelWalkerImpl<N>& w, BytesView remainder,
                        const TermMask<N>& a_mask, std::size_t chunk, std::size_t par_min,
                        WalkPool& pool) {
  const Seed seed = w.seed(remainder);
  const TermMask<N> viable = w.viable_of(a_mask);
  const auto& nodes = w.nodes();
  const auto alone = std::chrono::nanoseconds(par_min * kAloneNsPerNode);
  auto first = w.walk_start(remainder, a_mask, viable, seed, Clock::now() + alone);
  if (auto* done = std::get_if<WalkResult>(&first)) return std::move(*done);
  std::vector<RangeResult> parts;
  parts.push_back(std::get<RangeResult>(std::move(first)));
  const std::size_t stop = parts[0].stop;
  std::vector<PathRange> rest;
  for (PathRange& r : balanced_ranges(nodes, chunk)) {
    if (r.end <= stop) continue;
    rest.push_back(r.start < stop ? PathRange{stop, r.end, ancestors_of(nodes, stop)}
                                  : std::move(r));
  }
  parts.resize(1 + rest.size());
  const auto walk_rest = [&](std::size_t i) {
    parts[i + 1] = w.walk_range(remainder, a_mask, viable, seed, rest[i]);
  };
  if (rest.size() >= 2) {
    pool.parallel_for(rest.size(), walk_rest);
  } else {
    for (std::size_t i = 0; i < rest.size(); ++i) walk_rest(i);
  }
  return merge_ranges(parts, &w.index());
}

}  // namespace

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

template <std::size_t N>
WalkResult dispatch_walk(const KernelWalkerImpl<N>& w, BytesView remainder,
                         const TermMask<N>& a_mask, const WalkEnv& env) {
  const auto& nodes = w.nodes();
  if (env.threads >= 2) {
    const std::size_t par_min = std::max<std::uint64_t>(env.par_min, 1);
    if (nodes.size() >= par_min) {
      if (std::shared_ptr<WalkPool> pool = walk_pool(env.threads, env.nice)) {
        const std::size_t chunk =
            std::max({nodes.size() / (8 * pool->size()), par_min / 8, std::size_t{1}});
        return walk_raw_par(w, remainder, a_mask, chunk, par_min, *pool);
      }
    }
  }
  return w.walk_nodes(nodes, w.index(), remainder, a_mask);
}

#define VELTRA_INSTANTIATE(N)                                                                  \
  template WalkResult KernelWalkerImpl<N>::walk_auto(BytesView, const TermMask<N>&,            \
                                                     const WalkEnv&);                          \
  template WalkResult dispatch_walk(const KernelWalkerImpl<N>&, BytesView, const TermMask<N>&, \
                                    const WalkEnv&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
