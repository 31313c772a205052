// Token-id buffers (little-endian i32 ids in one byte string) and packed rows (u32 bitset words).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace veltra {

// Fails with a ValueError when the length is not a multiple of 4.
std::vector<std::int32_t> ids_from_le(BytesView bytes);

// An IdBuffer read in place, id by id, without a copy of its ids. The length check of ids_from_le.
class LeIds {
 public:
  explicit LeIds(BytesView bytes);
  std::size_t size() const { return bytes_.size() / 4; }
  std::int32_t operator[](std::size_t i) const {
    if constexpr (std::endian::native == std::endian::little) {
      std::int32_t v;
      std::memcpy(&v, bytes_.data() + 4 * i, 4);  // one load, where load_le's bytes may stay four
      return v;
    }
    return load_le<std::int32_t>(bytes_.data() + 4 * i);
  }

 private:
  BytesView bytes_;
};

// The ids as one little-endian i32 buffer.
Bytes ids_to_le(std::span<const std::uint32_t> ids);

// The ids as that buffer in their own memory, swapped in place on a big-endian host: no copy.
BytesView ids_as_le(std::span<std::uint32_t> ids);

// A packed row, and whether its ids came strictly ascending: then the row alone gives them back.
struct PackedIds {
  std::vector<std::uint32_t> row;
  bool rising = true;
};

namespace pack_detail {

// Sets bits [a, a + len) of the row, len >= 1: the words between its ends whole.
inline void set_span(std::uint32_t* row, std::uint32_t a, std::uint32_t len) {
  const std::uint32_t z = a + len - 1;  // the last bit set
  std::uint32_t m = ~std::uint32_t{0} << (a % 32);
  for (std::uint32_t w = a / 32; w < z / 32; ++w, m = ~std::uint32_t{0}) row[w] |= m;
  row[z / 32] |= m & (~std::uint32_t{0} >> (31 - z % 32));
}

// Ids per block: a block stays in the first-level cache between its check and its packing, and
// its check, of a fixed length, is a few vector operations per four ids.
constexpr std::size_t kBlock = 256;

// Whether ids [b, b + kBlock), b >= 1, all lie in [0, lim) (lim <= 2^31) and each is above the one
// before it, ids[b - 1] (in range) included. Only ors of sign bits: ids >= 0 make each step, less
// one (u + ~q), exact in i32; rising from an id in range, they are all in range when the last is.
template <class Ids>
bool block_rises_inside(const Ids& ids, std::size_t b, std::uint32_t lim) {
  std::uint32_t bad = 0;
  for (std::size_t k = 0; k < kBlock; ++k) {
    const auto u = static_cast<std::uint32_t>(ids[b + k]);
    bad |= u | (u + ~static_cast<std::uint32_t>(ids[b + k - 1]));
  }
  return (bad >> 31) == 0 && static_cast<std::uint32_t>(ids[b + kBlock - 1]) < lim;
}

// Packs ids [b, e) that block_rises_inside accepted, run by run: a run of consecutive ids is set
// as a span of whole words. Rising ids are consecutive from i up to j exactly when
// ids[j] - ids[i] == j - i, so a run is followed eight ids at a time, then its last few counted.
template <class Ids>
void pack_rising(const Ids& ids, std::size_t b, std::size_t e, std::uint32_t* row) {
  for (std::size_t i = b; i < e;) {
    const auto u = static_cast<std::uint32_t>(ids[i]);
    const auto at = [&](std::size_t j) {
      return static_cast<std::uint32_t>(ids[j]) == u + static_cast<std::uint32_t>(j - i);
    };
    std::size_t j = i + 1;
    while (j + 8 <= e && at(j + 7)) j += 8;
    if (j + 8 <= e) {
      std::size_t more = 0;  // the run ends within these eight: its ids there are a prefix
      for (std::size_t k = 0; k < 8; ++k) more += at(j + k);
      j += more;
    } else {
      while (j < e && at(j)) ++j;
    }
    set_span(row, u, static_cast<std::uint32_t>(j - i));
    i = j;
  }
}

}  // namespace pack_detail

// Packs `ids` (a span of i32 or LeIds) in one pass: ids in [0, limit) are packed; the first one
// outside, in input order, goes to fail(), which must not return and is best kept out of line.
// Whole blocks of strictly rising ids in range (every walk's) are checked at once and packed run
// by run; the first id, a last partial block and any other block go id by id.
template <class Ids, class Fail>
PackedIds pack_ids(const Ids& in, std::uint64_t limit, Fail&& fail) {
  using pack_detail::kBlock;
  const Ids ids = in;  // a local copy, so stores to the row cannot make the loop reload it
  const std::size_t n = ids.size();
  if (n == 0) return {};
  const auto lim = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 1u << 31));
  // Sized by the last id, the largest in the ascending buffers walks give; a larger id grows the
  // row, so it ends at (max id)/32 + 1 words.
  const std::int32_t last = ids[n - 1];
  std::vector<std::uint32_t> row(last > 0 ? static_cast<std::uint32_t>(last) / 32 + 1 : 1, 0);
  const auto reach = [&row](std::uint32_t u) {
    if (u / 32 >= row.size()) [[unlikely]]
      row.resize(std::size_t{u / 32} + 1, 0);
  };
  std::int64_t prev = -1;  // the last id packed
  bool rising = true;
  const auto one_by_one = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::int32_t id = ids[k];
      const auto u = static_cast<std::uint32_t>(id);
      if (u >= lim) [[unlikely]]
        fail(id);
      rising &= std::int64_t{u} > prev;
      prev = u;
      reach(u);
      row[u / 32] |= std::uint32_t{1} << (u % 32);
    }
  };
  one_by_one(0, 1);
  std::size_t b = 1;
  for (; b + kBlock <= n; b += kBlock) {
    if (pack_detail::block_rises_inside(ids, b, lim)) {
      reach(static_cast<std::uint32_t>(ids[b + kBlock - 1]));
      pack_detail::pack_rising(ids, b, b + kBlock, row.data());
      prev = ids[b + kBlock - 1];
    } else {
      one_by_one(b, b + kBlock);
    }
  }
  one_by_one(b, n);
  return {std::move(row), rising};
}

// Appends the ids of the row's set bits, ascending, to an IdBuffer: strictly ascending ids that
// were packed come back as they were. `count` is how many bits are set.
void append_row_ids(Bytes& out, std::span<const std::uint32_t> row, std::size_t count);

// Bit id%32 of word id/32 for every id; (max id)/32 + 1 words, none for no ids. Ids must be >= 0.
std::vector<std::uint32_t> ci_bits_of(std::span<const std::int32_t> ids);

}  // namespace veltra
