// Sorting the ci list, which can hold most of a vocabulary: an LSD radix sort on 11-bit digits
// takes a fraction of a comparison sort's time there.
#pragma once

#include <algorithm>
#include <utility>
#include <array>
#include <cstdint>
#include <vector>

namespace veltra {

inline void sort_ids(std::vector<std::uint32_t>& ids) {
  if (ids.size() < 1024) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  const std::uint32_t top = *std::max_element(ids.begin(), ids.end());
  std::vector<std::uint32_t> tmp(ids.size());
  for (unsigned shift = 0; shift < 32 && (top >> shift) != 0; shift += 11) {
    std::array<std::size_t, 2048> start{};
    for (auto x : ids) ++start[(x >> shift) & 2047];
    std::size_t sum = 0;
    for (auto& c : start) sum += std::exchange(c, sum);
    for (auto x : ids) tmp[start[(x >> shift) & 2047]++] = x;
    ids.swap(tmp);
  }
}

}  // namespace veltra
