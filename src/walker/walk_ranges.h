// The range split of the parallel walk and the merge of its range results.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "walker/walker.h"

namespace veltra {

using WalkRange = std::pair<std::size_t, std::size_t>;

// Runs of whole top-level subtrees holding at least `chunk` nodes each, the last what is left.
std::vector<WalkRange> split_ranges(std::span<const std::uint64_t> nodes, std::size_t chunk);

// Ranges of at least `chunk` nodes but the last, for balanced parallel walks: the runs of
// split_ranges, with every subtree of more than two chunks among them cut along its children (a
// few levels deep at most), so that a range may start inside a subtree; each carries the path
// down to its first node.
std::vector<PathRange> balanced_ranges(std::span<const std::uint64_t> nodes, std::size_t chunk);

// Range results in range order: groups of equal keys joined into the first, the later group's ids
// appended to the earlier one's.
GroupTable merge_groups(const std::vector<RangeResult>& parts);

// merge_groups, and every range's ci sorted together; `index` is the trie whose ids the ranges'
// subtrees span, which sorts a dense ci faster (none: parts without subtrees, any ids).
WalkResult merge_ranges(std::vector<RangeResult>& parts, const TrieIndex* index = nullptr);

}  // namespace veltra
