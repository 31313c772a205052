// Slice tables: the tokens made only of one byte class (the bytes that may stand inside a string,
// say) kept apart from the rest of the trie. When every such token is sure to be ci from the
// remainder's lexer state under the walk's mask, a walk visits only the rest trie and merges the
// slice ids into its ci. The slice proof: the states that class bytes lead to from that state
// (at most 64 of them) never die on a class byte, and in each some allowed or ignored terminal is
// live and no terminal of the lexicon is; a class token then completes no lexeme and ends where
// its partial lexeme is viable. The proof depends only on (state, mask), so it is memoized per
// walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/hashing.h"
#include "common/locks.h"
#include "common/term_mask.h"

namespace veltra {

struct SliceTables {
  std::vector<std::uint8_t> classes;  // the class's byte values, ascending
  std::vector<std::uint32_t> ids;     // strictly ascending
  std::vector<std::uint64_t> bits;    // the ids' bitmap when they are dense enough, else empty
  std::vector<std::uint64_t> rest;    // rest-trie node words
};

// Proof results per (start state, a_mask), emptied whole at 8192 entries. Walks on several
// threads share it: its own mutex, never held with another lock.
template <std::size_t N>
class SliceProofMemo {
 public:
  static constexpr std::size_t kCap = 8192;
  std::optional<bool> find(std::int32_t state, const TermMask<N>& mask);
  void insert(std::int32_t state, const TermMask<N>& mask, bool holds);
  std::size_t size();

 private:
  ForkSafeMutex mu_;
  HashMap<std::pair<std::int32_t, TermMask<N>>, bool> map_;
};

}  // namespace veltra
