// Sorting ci, which can hold most of a vocabulary, from one or more runs of ids in walk order.
// Ids within a range of at most 512 times their count go through a bitmap of that range (at most
// 8 words per id to clear and scan, cheaper than the passes of a radix sort), repeats set aside and
// merged back in; sparser sets take an LSD radix sort on 11-bit digits, or below 1024 ids a
// comparison sort.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace veltra {

using IdRuns = std::span<const std::span<const std::uint32_t>>;

// Leaves new elements uninitialised: a sorted ci is written whole, and zeroing a buffer of most of
// a vocabulary first would cost as much as a good part of the sort.
template <class T>
struct NoZeroAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoZeroAllocator<U>;
  };
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using IdVector = std::vector<std::uint32_t, NoZeroAllocator<std::uint32_t>>;

inline void radix_sort_ids(std::span<std::uint32_t> ids, std::uint32_t top) {
  if (ids.size() < 1024) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  std::vector<std::uint32_t> tmp(ids.size());
  std::span<std::uint32_t> from = ids, to = tmp;
  for (unsigned shift = 0; shift < 32 && (top >> shift) != 0; shift += 11) {
    std::array<std::size_t, 2048> start{};
    for (auto x : from) ++start[(x >> shift) & 2047];
    std::size_t sum = 0;
    for (auto& c : start) sum += std::exchange(c, sum);
    for (auto x : from) to[start[(x >> shift) & 2047]++] = x;
    std::swap(from, to);
  }
  if (from.data() != ids.data()) std::copy(from.begin(), from.end(), ids.begin());
}

// Per byte value: its set bits' positions, ascending (the rest 0), and how many there are; the
// positions are 32-bit, so that adding them to a base is one vector add.
struct BytePositions {
  std::array<std::array<std::uint32_t, 8>, 256> at{};
  std::array<std::uint8_t, 256> count{};
  constexpr BytePositions() {
    for (unsigned v = 0; v < 256; ++v)
      for (unsigned b = 0; b < 8; ++b)
        if ((v >> b) & 1) at[v][count[v]++] = b;
  }
};
inline constexpr BytePositions kBytePositions{};

// Writes the ids of the set bits of `bits` (bit b of word k: id 64 * (first + k) + b) ascending
// to out, each followed by its copies in `repeats` (ascending), and returns the end of what it
// wrote; nullptr when they hold more ids than fit before `end`, which no store passes. A word
// without repeats goes a byte at a time through the positions table, eight ids stored whatever
// the byte holds and the end moved by its count: no branch per id, and a dense ci costs about a
// store per id.
inline std::uint32_t* emit_ids(std::span<const std::uint64_t> bits, std::size_t first,
                               std::span<const std::uint32_t> repeats, std::uint32_t* out,
                               const std::uint32_t* end) {
  std::size_t r = 0;
  for (std::size_t k = 0; k < bits.size(); ++k) {
    const auto base = static_cast<std::uint32_t>(64 * (first + k));
    std::uint64_t w = bits[k];
    if ((r == repeats.size() || repeats[r] - base >= 64) && end - out >= 64 + 8) {
      for (std::uint32_t q = 0; q < 64; q += 8, w >>= 8) {
        const auto v = static_cast<std::uint8_t>(w);
        std::uint32_t at[8];  // a local copy: the stores below cannot alias it
        std::memcpy(at, kBytePositions.at[v].data(), sizeof at);
        const std::uint32_t from = base + q;
        for (std::size_t j = 0; j < 8; ++j) out[j] = from + at[j];
        out += kBytePositions.count[v];
      }
      continue;
    }
    for (; w; w &= w - 1) {
      const auto id = static_cast<std::uint32_t>(base + std::countr_zero(w));
      if (out == end) return nullptr;
      *out++ = id;
      for (; r < repeats.size() && repeats[r] == id; ++r) {
        if (out == end) return nullptr;
        *out++ = id;
      }
    }
  }
  return out;
}

// Writes the ids of `runs` and the ids already set in `bits` (bit b of word k: id 64k + b; room
// for every id of the runs), ascending with repeats, to out. `unique` promises that no id repeats,
// among the runs or against the bits (a trie without aliases), which spares the test for repeats.
inline void bitmap_sort_into(IdRuns runs, std::vector<std::uint64_t> bits, bool unique,
                             std::span<std::uint32_t> out) {
  std::vector<std::uint32_t> repeats;
  for (const auto& run : runs) {
    if (unique) {
      for (auto x : run) bits[x / 64] |= std::uint64_t{1} << (x % 64);
      continue;
    }
    for (auto x : run) {
      const std::uint64_t w = bits[x / 64], m = std::uint64_t{1} << (x % 64);
      if (w & m) repeats.push_back(x);
      bits[x / 64] = w | m;
    }
  }
  radix_sort_ids(repeats, static_cast<std::uint32_t>(64 * bits.size() - 1));
  if (emit_ids(bits, 0, repeats, out.data(), out.data() + out.size()) != out.data() + out.size())
    fail_internal("sorted ids do not fill their buffer");
}

// Whether ids up to `top`, n of them, are dense enough for a bitmap of their range.
inline bool bitmap_fits(std::uint32_t top, std::size_t n) {
  return top / 512 <= n;
}

// Writes the ids of `runs`, every one at most `top`, ascending with repeats, to out. `unique`
// promises that no id repeats (a trie without aliases), which spares the test for repeats.
inline void sort_ids_into(IdRuns runs, std::uint32_t top, bool unique,
                          std::span<std::uint32_t> out) {
  if (!bitmap_fits(top, out.size())) {
    std::uint32_t* o = out.data();
    for (const auto& run : runs) o = std::copy(run.begin(), run.end(), o);
    radix_sort_ids(out, top);
    return;
  }
  bitmap_sort_into(runs, std::vector<std::uint64_t>(top / 64 + 1), unique, out);
}

// How many ids the runs hold together.
inline std::size_t count_ids(IdRuns runs) {
  std::size_t n = 0;
  for (const auto& run : runs) n += run.size();
  return n;
}

// Ascending ids without repeats (a walker's slice ids), with their bitmap (bit x of word x / 64)
// when they are dense enough for one.
struct SortedIds {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint64_t> bits;
};

// The ids of all runs, ascending as unsigned values, repeats kept.
inline IdVector sorted_ids(IdRuns runs) {
  std::uint32_t top = 0;
  for (const auto& run : runs)
    for (auto x : run) top = std::max(top, x);
  IdVector out(count_ids(runs));
  sort_ids_into(runs, top, false, out);
  return out;
}

}  // namespace veltra
