// Content id of a cache entry: unkeyed BLAKE2b-128 over key_repr, the encoding tag and payload.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace veltra {

using EntryId = std::array<std::uint8_t, 16>;

EntryId entry_id_128(BytesView key_repr, std::uint8_t tag, BytesView payload);

// 32 lowercase hex digits, two per byte in byte order.
std::string hex32(const EntryId& id);

}  // namespace veltra
