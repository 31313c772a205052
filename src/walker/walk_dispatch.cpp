#include "walker/walk_dispatch.h"

#include <algorithm>

#include "common/checked.h"
#include "walker/sort_ids.h"
#include "walker/trie.h"
#include "walker/walk_pool.h"
#include "walker/walk_ranges.h"

namespace veltra {

std::vector<WalkRange> split_ranges(std::span<const std::uint64_t> nodes, std::size_t chunk) {
  std::vector<WalkRange> ranges;
  std::size_t start = 0;
  for (std::size_t i = 0; i < nodes.size();) {
    const std::uint64_t size = node_size(at(nodes, i));
    if (size == 0) fail_internal("trie node " + std::to_string(i) + " has subtree size 0");
    i = size > nodes.size() - i ? nodes.size() : i + static_cast<std::size_t>(size);
    if (i - start >= chunk || i >= nodes.size()) {
      ranges.emplace_back(start, i);
      start = i;
    }
  }
  return ranges;
}

WalkResult merge_ranges(std::vector<RangeResult>& parts) {
  WalkResult out;
  BytesMap<std::size_t> position;
  std::vector<std::span<const std::uint32_t>> runs;
  for (auto& part : parts) {
    runs.emplace_back(part.ci);
    for (auto& [key, group] : part.groups) {
      auto [it, fresh] = position.try_emplace(std::move(key), out.groups.size());
      if (fresh) {
        out.groups.push_back(std::move(group));
      } else {
        auto& ids = out.groups[it->second].ids;
        ids.insert(ids.end(), group.ids.begin(), group.ids.end());
      }
    }
  }
  out.ci = sorted_ids(runs);
  return out;
}

namespace {

template <std::size_t N>
WalkResult walk_raw_par(const KernelWalkerImpl<N>& w, BytesView remainder,
                        const TermMask<N>& a_mask, const std::vector<WalkRange>& ranges,
                        WalkPool& pool) {
  const Seed seed = w.seed(remainder);
  const TermMask<N> viable = w.viable_of(a_mask);
  std::vector<RangeResult> parts(ranges.size());
  pool.parallel_for(ranges.size(), [&](std::size_t i) {
    parts[i] = w.walk_range(remainder, a_mask, viable, seed, ranges[i].first, ranges[i].second);
  });
  return merge_ranges(parts);
}

}  // namespace

template <std::size_t N>
WalkResult dispatch_walk(const KernelWalkerImpl<N>& w, BytesView remainder,
                         const TermMask<N>& a_mask, const WalkEnv& env) {
  const auto& nodes = w.nodes();
  if (env.threads >= 2) {
    const std::size_t par_min = std::max<std::uint64_t>(env.par_min, 1);
    if (nodes.size() >= par_min) {
      if (std::shared_ptr<WalkPool> pool = walk_pool(env.threads, env.nice)) {
        const std::size_t chunk = std::max({nodes.size() / (8 * pool->size()), par_min / 8,
                                            std::size_t{1}});
        const auto ranges = split_ranges(nodes, chunk);
        if (ranges.size() >= 2) return walk_raw_par(w, remainder, a_mask, ranges, *pool);
      }
    }
  }
  return w.walk_nodes(nodes, w.index(), remainder, a_mask);
}

#define VELTRA_INSTANTIATE(N)                                                                  \
  template WalkResult dispatch_walk(const KernelWalkerImpl<N>&, BytesView, const TermMask<N>&, \
                                    const WalkEnv&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
