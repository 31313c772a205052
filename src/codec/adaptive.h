// Adaptive encoding of a token-id set: the sorted list (tag 0), the sorted complement (tag 1) or a
// bitmap (tag 2), whichever the size formulas call smallest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/id_buffer.h"
#include "common/bytes.h"

namespace veltra {

struct AdaptiveIds {
  std::uint8_t tag;
  Bytes payload;
};

// Fails with "ci id {} outside vocab {}" for the first id outside [0, vocab_size).
AdaptiveIds adaptive_encode_ids(std::span<const std::int32_t> ids, std::uint64_t vocab_size);

// The same encoding of an IdBuffer read in place (its length error first), with the ids' packed
// row (ci_bits_of's), both from one pass over the ids.
struct EncodedBuffer {
  AdaptiveIds enc;
  PackedIds packed;
};
EncodedBuffer adaptive_encode_buffer(BytesView ci, std::uint64_t vocab_size);

}  // namespace veltra
