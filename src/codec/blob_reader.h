// A bounds-checked cursor over a byte string; a read past the end fails and moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/errors.h"

namespace veltra {

inline constexpr const char* kTruncatedBlob = "truncated v7 blob";

class BlobReader {
 public:
  explicit BlobReader(BytesView bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  BytesView take(std::uint64_t n) {
    if (n > remaining()) fail_value(kTruncatedBlob);
    BytesView v = bytes_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() { return load_le<std::uint16_t>(take(2).data()); }
  std::uint32_t u32() { return load_le<std::uint32_t>(take(4).data()); }
  std::uint64_t u64() { return load_le<std::uint64_t>(take(8).data()); }

  // A capacity for `count` records of at least `min_size` bytes each that the rest can hold: a
  // huge announced count then costs nothing before the reads run out.
  std::size_t bounded_capacity(std::uint64_t count, std::uint64_t min_size) const {
    const std::uint64_t fit = remaining() / (min_size ? min_size : 1);
    return static_cast<std::size_t>(count < fit ? count : fit);
  }

 private:
  BytesView bytes_;
  std::size_t pos_;
};

}  // namespace veltra
