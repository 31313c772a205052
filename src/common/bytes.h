// Byte strings of the core are std::string (owning) and std::string_view (borrowed); these read and
// write the little-endian integers that every wire format here uses.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

using Bytes = std::string;
using BytesView = std::string_view;

template <class T>
inline T load_le(const char* p) {
  static_assert(std::is_integral_v<T>);
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<T>(v);
}

// Writes value at p and returns the position after it.
template <class T>
inline char* store_le(char* p, T value) {
  static_assert(std::is_integral_v<T>);
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return p + sizeof(T);
}

// `out`: Bytes, or any buffer with append(const char*, std::size_t).
template <class T, class Out>
inline void append_le(Out& out, T value) {
  char buf[sizeof(T)];
  store_le(buf, value);
  out.append(buf, sizeof(T));
}

// The first floor(len / sizeof(T)) little-endian values of `bytes`; trailing bytes are dropped.
template <class T>
inline std::vector<T> words_from_le(BytesView bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = load_le<T>(bytes.data() + k * sizeof(T));
  return out;
}

}  // namespace veltra
