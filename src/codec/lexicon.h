// The lexicon: per terminal, the admissible words, and the test of complete and partial lexemes.
//
// Each word's bytes are stored once. A partial lexeme p is a prefix of some word exactly when the
// first word not below p in sorted order starts with p, so the prefix test is a binary search
// instead of a set of every prefix (which would cost O(L^2) bytes for a word of length L).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hashing.h"

namespace veltra {

class LexWords {
 public:
  explicit LexWords(std::vector<Bytes> words);
  LexWords(LexWords&&) = default;
  LexWords& operator=(LexWords&&) = default;
  LexWords(const LexWords&) = delete;
  LexWords& operator=(const LexWords&) = delete;

  bool has_word(BytesView x) const { return words_.contains(x); }
  bool has_prefix(BytesView p) const;

 private:
  std::vector<Bytes> sorted_;  // unique, ascending; never changes after construction
  HashSet<BytesView> words_;   // views into sorted_ (moving the vector keeps its buffer)
};

class Lexicon {
 public:
  // No lexicon at all: every terminal admits everything.
  Lexicon() = default;
  // A present lexicon (possibly with no keys).
  static Lexicon present() {
    Lexicon l;
    l.terms_.emplace();
    return l;
  }

  // Sets the words of terminal t, replacing any earlier set. Only on a present lexicon.
  void set(std::uint32_t t, std::vector<Bytes> words);

  bool is_present() const { return terms_.has_value(); }
  const HashMap<std::uint32_t, LexWords>* terms() const { return terms_ ? &*terms_ : nullptr; }

  bool admits_word(std::uint32_t t, BytesView x) const;
  bool admits_partial(std::uint32_t t, BytesView p) const;

 private:
  std::optional<HashMap<std::uint32_t, LexWords>> terms_;
};

}  // namespace veltra
