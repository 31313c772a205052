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

// Packs `ids` (a span of i32 or LeIds) in one pass: ids that ok() accepts, which must exclude
// negative ones, are packed; the first one it refuses, in input order, goes to fail(), which must
// not return and is best kept out of line (the loop then keeps everything in registers).
// A packed row, and whether its ids came strictly ascending: then the row alone gives them back.
struct PackedIds {
  std::vector<std::uint32_t> row;
  bool rising = true;
};

template <class Ids, class Ok, class Fail>
PackedIds pack_ids(const Ids& in, Ok&& ok, Fail&& fail) {
  const Ids ids = in;  // a local copy, so stores to the row cannot make the loop reload it
  const std::size_t n = ids.size();
  if (n == 0) return {};
  // Sized by the last id, the largest in the ascending buffers walks give; a larger id grows the
  // row, so it ends at (max id)/32 + 1 words.
  const std::int32_t last = ids[n - 1];
  std::vector<std::uint32_t> row(last > 0 ? static_cast<std::uint32_t>(last) / 32 + 1 : 1, 0);
  // The bits of one word gather in a register until bits of another word come: ascending ids
  // then cost no memory round trip each.
  std::uint32_t word = 0, bits = 0;
  std::int64_t prev = -1;  // the last id packed
  bool rising = true;
  const auto put = [&](std::uint32_t w, std::uint32_t mask) {
    if (w != word) {
      row[word] |= bits;
      bits = 0;
      word = w;
      if (word >= row.size()) [[unlikely]]
        row.resize(std::size_t{word} + 1, 0);
    }
    bits |= mask;
  };
  // Eight ids at a time: when consecutive (most of a large ci) and accepted at both ends, they are
  // set in one step (the test is a fixed loop, which the compiler makes vector compares); else
  // each goes alone, so the first id refused is still the first to fail.
  constexpr std::uint32_t kRun = 8;
  const auto one = [&](std::int32_t id) {
    if (!ok(id)) [[unlikely]]
      fail(id);
    const auto u = static_cast<std::uint32_t>(id);
    rising &= std::int64_t{u} > prev;
    prev = u;
    put(u / 32, std::uint32_t{1} << (u % 32));
  };
  std::size_t i = 0;
  for (; i + kRun <= n; i += kRun) {
    const std::int32_t id = ids[i];
    const auto u = static_cast<std::uint32_t>(id);
    std::uint32_t off = 0;
    for (std::uint32_t k = 0; k < kRun; ++k)
      off |= static_cast<std::uint32_t>(ids[i + k]) ^ (u + k);
    const auto end = static_cast<std::int32_t>(u + kRun - 1);
    if (off == 0 && end > id && ok(id) && ok(end)) {
      rising &= std::int64_t{u} > prev;
      prev = end;
      const std::uint64_t m = std::uint64_t{0xff} << (u % 32);
      put(u / 32, static_cast<std::uint32_t>(m));
      if (m >> 32) put(u / 32 + 1, static_cast<std::uint32_t>(m >> 32));
    } else {
      for (std::uint32_t k = 0; k < kRun; ++k) one(ids[i + k]);
    }
  }
  for (; i < n; ++i) one(ids[i]);
  row[word] |= bits;
  return {std::move(row), rising};
}

// Appends the ids of the row's set bits, ascending, to an IdBuffer: strictly ascending ids that
// were packed come back as they were. `count` is how many bits are set.
void append_row_ids(Bytes& out, std::span<const std::uint32_t> row, std::size_t count);

// Bit id%32 of word id/32 for every id; (max id)/32 + 1 words, none for no ids. Ids must be >= 0.
std::vector<std::uint32_t> ci_bits_of(std::span<const std::int32_t> ids);

}  // namespace veltra
