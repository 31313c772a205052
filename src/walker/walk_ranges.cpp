#include "walker/walk_ranges.h"

#include <algorithm>
#include <span>

#include "common/checked.h"
#include "walker/group_keys.h"
#include "walker/sort_ids.h"
#include "walker/trie.h"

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

}  // namespace veltra
