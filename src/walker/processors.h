// How many processors this process may use, which caps the walk pool's size.
#pragma once

#include <cstddef>
#include <optional>

namespace veltra {

// The number of processors this process may use: its affinity mask, reduced by a cgroup CPU
// quota (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us). None when it cannot be told.
std::optional<std::size_t> available_processors();

}  // namespace veltra
