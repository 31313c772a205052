// Token-id buffers (little-endian i32 ids in one byte string) and packed rows (u32 bitset words).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace veltra {

// Fails with a ValueError when the length is not a multiple of 4.
std::vector<std::int32_t> ids_from_le(BytesView bytes);

// The ids as one little-endian i32 buffer.
Bytes ids_to_le(std::span<const std::uint32_t> ids);

// The ids as that buffer in their own memory, swapped in place on a big-endian host: no copy.
BytesView ids_as_le(std::span<std::uint32_t> ids);

// Bit id%32 of word id/32 for every id; (max id)/32 + 1 words, none for no ids. Ids must be >= 0.
std::vector<std::uint32_t> ci_bits_of(std::span<const std::int32_t> ids);

}  // namespace veltra
