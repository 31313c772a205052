// CdGroup: one group of a walk's result, whose tokens' fate depends on the parser.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"

namespace veltra {

struct CdEvent {
  std::vector<std::uint64_t> mask;  // candidate terminal words, as many as given
  std::uint32_t len = 0;            // the lexeme's length in bytes
  friend bool operator==(const CdEvent&, const CdEvent&) = default;
};

struct CdGroup {
  std::vector<CdEvent> events;  // one per completed lexeme, in path order
  std::vector<Bytes> segments;  // the lexemes, one per event
  Bytes partial;                // trailing partial lexeme, empty on a lexeme boundary
  std::vector<std::uint32_t> ids;
  friend bool operator==(const CdGroup&, const CdGroup&) = default;
};

}  // namespace veltra
