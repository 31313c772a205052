#include "walker/walk_dispatch.h"

#include <algorithm>
#include <span>

#include "common/checked.h"
#include "walker/group_keys.h"
#include "walker/sort_ids.h"
#include "walker/trie.h"
#include "walker/walk_pool.h"
#include "walker/walk_ranges.h"

namespace veltra {

std::vector<WalkRange> split_ranges(std::span<const std::uint64_t> nodes, std::size_t chunk) {
  std::vector<WalkRange> ranges;
  std::size_t start = 0;
  for (std::size_t i = 0; i < nodes.size();) {
    const std::size_t size = subtree_size(at(nodes, i), i);
    i = size > nodes.size() - i ? nodes.size() : i + size;
    if (i - start >= chunk || i >= nodes.size()) {
      ranges.emplace_back(start, i);
      start = i;
    }
  }
  return ranges;
}

namespace {

// Cuts are made at most this many levels below the top, so a range replays at most as many
// ancestors; a deeper big subtree (a long chain, say) stays whole.
constexpr std::size_t kMaxCutDepth = 8;

// The cutting of balanced_ranges: `open` is the range being filled, with the ancestors of its
// start, and `path` the ancestors of the siblings being looked at.
struct Cutter {
  std::span<const std::uint64_t> nodes;
  std::size_t chunk;
  std::vector<PathRange> out;
  PathRange open{0, 0, {}};
  std::vector<std::size_t> path;

  void close(std::size_t stop) {
    open.end = stop;
    out.push_back(open);
    open.start = stop;
    open.path.clear();
    for (std::size_t p : path)
      if (stop < p + node_size(nodes[p])) open.path.push_back(p);
  }

  // The sibling subtrees at [first, end): a range closes once it holds a chunk; a subtree of more
  // than two chunks is cut along its children, after closing the open range unless that holds
  // under half a chunk (the parent alone, say).
  void cut(std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end;) {
      const std::size_t size = subtree_size(at(nodes, c), c);
      const std::size_t stop = std::min(c + size, end);
      if (size > 2 * chunk && path.size() < kMaxCutDepth) {
        if (c > open.start && c - open.start >= chunk / 2) close(c);
        path.push_back(c);
        cut(c + 1, stop);
        path.pop_back();
      } else if (stop - open.start >= chunk) {
        close(stop);
      }
      c = stop;
    }
  }
};

}  // namespace

std::vector<PathRange> balanced_ranges(std::span<const std::uint64_t> nodes, std::size_t chunk) {
  Cutter cutter{nodes, std::max<std::size_t>(chunk, 1), {}, {}, {}};
  for (const auto& [first, end] : split_ranges(nodes, chunk)) cutter.cut(first, end);
  if (cutter.open.start < nodes.size()) cutter.close(nodes.size());
  return std::move(cutter.out);
}

GroupTable merge_groups(const std::vector<RangeResult>& parts) {
  GroupTable groups(parts.empty() ? 1 : parts[0].groups.width());
  GroupKeys keys;  // numbers the merged groups as the walk numbers its own
  for (const auto& part : parts) {
    for (std::size_t g = 0; g < part.groups.size(); ++g) {
      const auto group = part.groups.group(g);
      const BytesView key = at(part.keys, g);
      const auto [merged, fresh] = keys.find_or_add(key, key_hash(0, key));
      if (fresh) groups.copy_group(group);
      groups.add_ids(merged, group.ids);
    }
  }
  groups.finish();
  return groups;
}

WalkResult merge_ranges(std::vector<RangeResult>& parts, const TrieIndex* index) {
  std::vector<std::span<const std::uint32_t>> runs;
  for (const auto& part : parts) {
    runs.emplace_back(part.ci);
    runs.insert(runs.end(), part.subtrees.begin(), part.subtrees.end());
  }
  return WalkResult{index ? index->sorted(runs) : sorted_ids(runs), merge_groups(parts)};
}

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
WalkResult dispatch_walk(const KernelWalkerImpl<N>& w, BytesView remainder,
                         const TermMask<N>& a_mask, const WalkEnv& env) {
  const auto& nodes = w.nodes();
  if (env.threads >= 2) {
    const std::size_t par_min = std::max<std::uint64_t>(env.par_min, 1);
    if (nodes.size() >= par_min) {
      if (std::shared_ptr<WalkPool> pool = walk_pool(env.threads, env.nice)) {
        const std::size_t chunk = std::max({nodes.size() / (8 * pool->size()), par_min / 8,
                                            std::size_t{1}});
        return walk_raw_par(w, remainder, a_mask, chunk, par_min, *pool);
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
