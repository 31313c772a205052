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

// Range results in range order: ci appended, groups of equal keys joined into the first; ci sorted.
WalkResult merge_ranges(std::vector<RangeResult>& parts);

}  // namespace veltra
