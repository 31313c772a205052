#include "walker/walk_dispatch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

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
      const std::size_t size = static_cast<std::size_t>(node_size(at(nodes, c)));
      if (size == 0) fail_internal("trie node " + std::to_string(c) + " has subtree size 0");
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

std::vector<CdGroup> merge_groups(std::vector<RangeResult>& parts) {
  std::vector<CdGroup> groups;
  BytesMap<std::size_t> position;
  for (auto& part : parts) {
    for (auto& [key, group] : part.groups) {
      auto [it, fresh] = position.try_emplace(std::move(key), groups.size());
      if (fresh) {
        groups.push_back(std::move(group));
      } else {
        auto& ids = groups[it->second].ids;
        ids.insert(ids.end(), group.ids.begin(), group.ids.end());
      }
    }
  }
  return groups;
}

WalkResult merge_ranges(std::vector<RangeResult>& parts) {
  std::vector<std::span<const std::uint32_t>> runs;
  for (const auto& part : parts) runs.emplace_back(part.ci);
  return WalkResult{sorted_ids(runs), merge_groups(parts)};
}

namespace {

// Below this many ci ids one thread sorts them faster than the pool could start.
constexpr std::size_t kParallelSortMin = 1 << 15;

// ci of a parallel walk over a trie whose ids are unique, sorted on the pool: each range's ci as a
// bitmap of the trie's id range where it holds enough ids to pay for one (built on its worker),
// then the bitmaps and the other ranges' ids joined and counted one slice of words per task, and
// each slice written out at its offset.
std::vector<std::uint32_t> sort_on_pool(std::vector<RangeResult>& parts,
                                        std::vector<std::vector<std::uint64_t>>& bits,
                                        std::size_t total, std::size_t words, WalkPool& pool) {
  const std::size_t slices = 2 * pool.size();
  const auto first_word = [&](std::size_t k) { return words * k / slices; };
  std::vector<std::vector<std::uint64_t>> joined(slices);
  std::vector<std::size_t> offset(slices + 1);
  pool.parallel_for(slices, [&](std::size_t k) {
    const std::size_t from = first_word(k), to = first_word(k + 1);
    std::vector<std::uint64_t>& out = joined[k];
    out.resize(to - from);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!bits[i].empty()) {
        for (std::size_t j = from; j < to; ++j) out[j - from] |= bits[i][j];
        continue;
      }
      for (auto x : parts[i].ci)
        if (x / 64 >= from && x / 64 < to) out[x / 64 - from] |= std::uint64_t{1} << (x % 64);
    }
    std::size_t n = 0;
    for (auto w : out) n += static_cast<std::size_t>(std::popcount(w));
    offset[k + 1] = n;
  });
  for (std::size_t k = 0; k < slices; ++k) offset[k + 1] += offset[k];
  std::vector<std::uint32_t> ci(total);
  pool.parallel_for(slices, [&](std::size_t k) {
    emit_ids(joined[k], first_word(k), {}, ci.data() + offset[k]);
  });
  return ci;
}

// The nodes whose subtrees hold position p, outermost first.
std::vector<std::size_t> ancestors_of(std::span<const std::uint64_t> nodes, std::size_t p) {
  std::vector<std::size_t> chain;
  for (std::size_t h = 0; h < p;) {
    const auto size = static_cast<std::size_t>(node_size(at(nodes, h)));
    if (size == 0) fail_internal("trie node " + std::to_string(h) + " has subtree size 0");
    if (h + size > p) {
      chain.push_back(h);
      h += 1;
    } else {
      h += size;
    }
  }
  return chain;
}

// A walk starts on the calling thread, alone for as long as walking VELTRA_WALK_PAR_MIN nodes
// takes at this many nanoseconds each (15 us at the default): a walk that ends by then never pays
// for the pool, and a parallel walk forced with VELTRA_WALK_PAR_MIN of 0 or 1 starts on it at once.
constexpr std::uint64_t kAloneNsPerNode = 4;

// The parallel walk: the calling thread walks from the start for its time alone; the ranges from
// where it stopped, when two or more are left, are walked on the pool, and a large ci over unique
// ids is sorted on the pool too; else merged and sorted on the calling thread.
template <std::size_t N>
WalkResult walk_raw_par(const KernelWalkerImpl<N>& w, BytesView remainder,
                        const TermMask<N>& a_mask, std::size_t chunk, std::size_t par_min,
                        WalkPool& pool) {
  const Seed seed = w.seed(remainder);
  const TermMask<N> viable = w.viable_of(a_mask);
  const auto& nodes = w.nodes();
  std::vector<RangeResult> parts(1);
  const auto alone = std::chrono::nanoseconds(par_min * kAloneNsPerNode);
  parts[0] = w.walk_range(remainder, a_mask, viable, seed, PathRange{0, nodes.size(), {}},
                          Clock::now() + alone);
  const std::size_t stop = parts[0].stop;
  if (stop == nodes.size()) {
    // One range: its groups are distinct already.
    WalkResult out{std::vector<std::uint32_t>(parts[0].ci.size()), {}};
    sort_ids_into(std::array{std::span<const std::uint32_t>(parts[0].ci)}, w.index().max_id(),
                  w.index().unique(), out.ci);
    out.groups.reserve(parts[0].groups.size());
    for (auto& [key, group] : parts[0].groups) out.groups.push_back(std::move(group));
    return out;
  }

  std::vector<PathRange> rest;
  for (PathRange& r : balanced_ranges(nodes, chunk)) {
    if (r.end <= stop) continue;
    rest.push_back(r.start < stop ? PathRange{stop, r.end, ancestors_of(nodes, stop)} : std::move(r));
  }
  if (rest.size() < 2) {
    for (const PathRange& r : rest) parts.push_back(w.walk_range(remainder, a_mask, viable, seed, r));
    return merge_ranges(parts);
  }
  const bool unique = w.index().unique();
  const std::size_t words = w.index().max_id() / 64 + 1;
  parts.resize(1 + rest.size());
  std::vector<std::vector<std::uint64_t>> bits(parts.size());
  pool.parallel_for(rest.size(), [&](std::size_t i) {
    parts[i + 1] = w.walk_range(remainder, a_mask, viable, seed, rest[i]);
    if (!unique || parts[i + 1].ci.size() < words / 2) return;
    bits[i + 1].resize(words);
    for (auto x : parts[i + 1].ci) bits[i + 1][x / 64] |= std::uint64_t{1} << (x % 64);
  });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.ci.size();
  if (!unique || total < kParallelSortMin) return merge_ranges(parts);
  std::vector<std::uint32_t> ci = sort_on_pool(parts, bits, total, words, pool);
  return WalkResult{std::move(ci), merge_groups(parts)};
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
