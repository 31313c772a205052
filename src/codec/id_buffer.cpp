/*
 * Converts between little-endian i32 id byte buffers and id vectors, and rejects any buffer whose
 * length is not a multiple of 4. ids_to_le copies the ids. ids_as_le reinterprets the caller's own
 * memory, swapping bytes in place on a big-endian host. ci_bits_of packs ids into a bitset row
 * through pack_ids.
 */
#include "codec/id_buffer.h"

#include "common/errors.h"

namespace veltra {

namespace {
void check_id_buffer(BytesView bytes) {
  if (bytes.size() % 4 != 0)
    fail_value("ci byte buffer length must be a multiple of 4 (i32-le ids)");
}
}  // namespace

std::vector<std::int32_t> ids_from_le(BytesView bytes) {
  check_id_buffer(bytes);
  return words_from_le<std::int32_t>(bytes);
}

LeIds::LeIds(BytesView bytes) : bytes_(bytes) {
  check_id_buffer(bytes);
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
      // Writes byte k of v at address k, so the memory reads as little-endian; 0x01020304 becomes
      // bytes 04 03 02 01.
      for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  return BytesView(reinterpret_cast<const char*>(ids.data()), 4 * ids.size());
}

std::vector<std::uint32_t> ci_bits_of(std::span<const std::int32_t> ids) {
  // A limit of 2^31 admits every non-negative i32; only a negative id, cast to u32 at 2^31 or
  // more, reaches the failing callback.
  return pack_ids(ids, std::uint64_t{1} << 31,
                  [](std::int32_t) { fail_internal("a negative id has no bit"); })
      .row;
}

}  // namespace veltra
