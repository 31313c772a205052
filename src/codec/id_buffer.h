// Token-id buffers (little-endian i32 ids in one byte string) and packed rows (u32 bitset words).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"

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

// Ids per block: the range check of a block is a fixed-length loop of a few vector operations per
// four ids, and each absent id of a dense block is found in three steps.
constexpr std::size_t kBlock = 64;
// Ids that may be absent between the ids of a dense block: its bits then fit in four words.
constexpr std::uint32_t kDenseAbsent = 128 - 31 - kBlock;
// Words the row keeps past its end while it is packed, for the four-word stores of a dense block.
constexpr std::size_t kRowSlack = 3;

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

// Packs ids [b, b + kBlock) that block_rises_inside accepted, into a row with kRowSlack words past
// the block's last id and no bit set above ids[b - 1]. A dense block (at most kDenseAbsent ids
// absent between ids[b - 1] and its last id, as inside a walk's runs) sets all those bits at
// once, then clears each absent one, found by a search without branches; a sparse block sets its
// ids one by one.
template <class Ids>
void pack_rising(const Ids& ids, std::size_t b, std::uint32_t* row) {
  const std::uint32_t lo = static_cast<std::uint32_t>(ids[b - 1]) + 1;
  const auto hi = static_cast<std::uint32_t>(ids[b + kBlock - 1]);
  const std::uint32_t absent = hi - lo + 1 - kBlock;
  if (absent > kDenseAbsent) {
    for (std::size_t k = 0; k < kBlock; ++k) {
      const auto u = static_cast<std::uint32_t>(ids[b + k]);
      row[u / 32] |= std::uint32_t{1} << (u % 32);
    }
    return;
  }
  using u128 = unsigned __int128;
  const u128 span = ((u128{1} << (kBlock + absent)) - 1) << (lo % 32);
  for (std::size_t w = 0; w < 4; ++w)
    row[lo / 32 + w] |= static_cast<std::uint32_t>(span >> 32 * w);
  // ids[b + k] - k never falls; how many of those are below lo + t, c, gives the t-th absent id,
  // lo + c + t - 1 (below it lie the c ids counted and t - 1 absent ones). c is found by a
  // four-way search: three independent tests a step, three steps over the block's 64 ids.
  static_assert(kBlock == 64);
  for (std::uint32_t t = 1; t <= absent; ++t) {
    const auto below = [&](std::uint32_t k) {
      return static_cast<std::uint32_t>(static_cast<std::uint32_t>(ids[b + k]) - k < lo + t);
    };
    std::uint32_t c = 0;
    for (std::uint32_t s = kBlock / 4; s > 0; s /= 4)
      c += s * (below(c + s - 1) + below(c + 2 * s - 1) + below(c + 3 * s - 1));
    const std::uint32_t a = lo + c + t - 1;
    row[a / 32] &= ~(std::uint32_t{1} << (a % 32));
  }
}

}  // namespace pack_detail

// Packs `ids` (a span of i32 or LeIds) in one pass: ids in [0, limit) are packed; the first one
// outside, in input order, goes to fail(), which must not return and is best kept out of line.
// While every id so far has risen (every walk's ids do), whole blocks of strictly rising ids in
// range are checked at once and packed without a branch per run: no earlier id can then lie
// inside a block's span, whose bits a dense block rewrites. The first id, a last partial block,
// any other block and every id after the first that does not rise go id by id.
template <class Ids, class Fail>
PackedIds pack_ids(const Ids& in, std::uint64_t limit, Fail&& fail) {
  using pack_detail::kBlock;
  using pack_detail::kRowSlack;
  const Ids ids = in;  // a local copy, so stores to the row cannot make the loop reload it
  const std::size_t n = ids.size();
  if (n == 0) return {};
  const auto lim = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 1u << 31));
  // Sized by the last id, the largest in the ascending buffers walks give; a larger id grows the
  // row, so it ends at (max id)/32 + 1 words.
  const std::int32_t last = ids[n - 1];
  std::size_t words = last > 0 ? static_cast<std::uint32_t>(last) / 32 + 1 : 1;
  std::vector<std::uint32_t> row(words + kRowSlack, 0);
  const auto reach = [&](std::uint32_t u) {
    if (u / 32 >= words) [[unlikely]] {
      words = std::size_t{u / 32} + 1;
      row.resize(words + kRowSlack, 0);
    }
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
    if (rising && pack_detail::block_rises_inside(ids, b, lim)) {
      reach(static_cast<std::uint32_t>(ids[b + kBlock - 1]));
      pack_detail::pack_rising(ids, b, row.data());
      prev = ids[b + kBlock - 1];
    } else {
      one_by_one(b, b + kBlock);
    }
  }
  one_by_one(b, n);
  row.resize(words);
  return {std::move(row), rising};
}

// Appends 32k + j, u32-le, for each set bit j of bits(k), k in [0, words) ascending: the ids of a
// packed row, or what it lacks given its inverted words. `count` bits are set in all; any other
// number is an internal failure, found before a store leaves the buffer (checked once per word,
// past a word's worth of room).
template <class Bits>
void append_bit_ids(Bytes& out, std::size_t words, std::size_t count, Bits&& bits) {
  constexpr std::size_t kSlack = 4 * 32;
  const std::size_t at = out.size();
  out.resize(at + 4 * count + kSlack);
  char* o = out.data() + at;
  const char* const end = o + 4 * count;
  for (std::size_t k = 0; k < words; ++k) {
    const auto base = static_cast<std::uint32_t>(32 * k);
    for (std::uint32_t w = bits(k); w; w &= w - 1)
      o = store_le(o, base + static_cast<std::uint32_t>(std::countr_zero(w)));
    if (o > end) [[unlikely]]
      fail_internal("a packed row holds more ids than counted");
  }
  if (o != end) fail_internal("a packed row holds fewer ids than counted");
  out.resize(at + 4 * count);
}

// Appends the ids of the row's set bits, ascending, to an IdBuffer: strictly ascending ids that
// were packed come back as they were. `count` is how many bits are set.
inline void append_row_ids(Bytes& out, std::span<const std::uint32_t> row, std::size_t count) {
  append_bit_ids(out, row.size(), count, [row](std::size_t k) { return row[k]; });
}

// Bit id%32 of word id/32 for every id; (max id)/32 + 1 words, none for no ids. Ids must be >= 0.
std::vector<std::uint32_t> ci_bits_of(std::span<const std::int32_t> ids);

}  // namespace veltra
