// The session tables a verdict engine steps tokens with, replaced whole by an upload: the bytes
// of every vocabulary token, and per lexer DFA state whether it accepts and its candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/checked.h"
#include "common/term_mask.h"

namespace veltra {

// Guarded by SessionState::tabs_mu: the uploads write it under the write lock, every
// session step reads it under the read lock.
template <std::size_t N>
struct SessTabs {
  std::vector<std::int32_t> accept;      // per DFA state: winning terminal, -1 not accepting
  std::vector<TermMask<N>> accepts_all;  // per DFA state: candidates of a lexeme ending there
  Bytes blob;                            // every token's bytes, in token-id order
  std::vector<std::int32_t> offsets;     // n_tokens + 1 entries, from 0 to blob.size()
  std::uint64_t accept_version = 0;      // bumped by every accept upload (stales a LexRun)

  // Both pairs uploaded. An upload leaves `offsets` non-empty and `accept` empty only on an
  // engine without DFA states.
  bool is_set() const { return !accept.empty() && !offsets.empty(); }

  // The bytes of token t, or none for an id outside the table.
  std::optional<BytesView> token_bytes(std::int64_t t) const {
    if (offsets.empty() || t < 0 || static_cast<std::uint64_t>(t) >= offsets.size() - 1)
      return std::nullopt;
    const std::int32_t begin = at(offsets, t), end = at(offsets, t + 1);
    return BytesView(blob).substr(static_cast<std::size_t>(begin),
                                  static_cast<std::size_t>(end - begin));
  }
  bool accepting(std::int32_t s) const { return at(accept, s) != -1; }
  const TermMask<N>& candidates(std::int32_t s) const { return at(accepts_all, s); }
};

}  // namespace veltra
