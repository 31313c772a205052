#include "codec/id_buffer.h"

#include <algorithm>
#include <bit>

#include "common/errors.h"

namespace veltra {

std::vector<std::int32_t> ids_from_le(BytesView bytes) {
  if (bytes.size() % 4 != 0) fail_value("ci byte buffer length must be a multiple of 4 (i32-le ids)");
  return words_from_le<std::int32_t>(bytes);
}

Bytes ids_to_le(std::span<const std::uint32_t> ids) {
  // A little-endian host holds the ids in that layout already: one copy.
  if constexpr (std::endian::native == std::endian::little)
    return Bytes(reinterpret_cast<const char*>(ids.data()), 4 * ids.size());
  Bytes out;
  out.reserve(4 * ids.size());
  for (auto id : ids) append_le<std::uint32_t>(out, id);
  return out;
}

BytesView ids_as_le(std::span<std::uint32_t> ids) {
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& id : ids) {
      const std::uint32_t v = id;
      auto* b = reinterpret_cast<unsigned char*>(&id);
      for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  return BytesView(reinterpret_cast<const char*>(ids.data()), 4 * ids.size());
}

std::vector<std::uint32_t> ci_bits_of(std::span<const std::int32_t> ids) {
  if (ids.empty()) return {};
  const auto top = static_cast<std::uint32_t>(*std::max_element(ids.begin(), ids.end()));
  std::vector<std::uint32_t> row(top / 32 + 1, 0);
  for (auto id : ids) {
    const auto u = static_cast<std::uint32_t>(id);
    row[u / 32] |= std::uint32_t{1} << (u % 32);
  }
  return row;
}

}  // namespace veltra
