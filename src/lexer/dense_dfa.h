// The dense lexer tables the host builds: S states, each with 256 transitions, an accept entry
// and two terminal sets. Nothing is validated when they are handed over; every read is checked.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/checked.h"
#include "common/term_mask.h"

namespace veltra {

// Entry state*256 + byte of `trans`: the next state, or -1 (dead). The index is formed in 64 bits
// from the sign-extended state, so a negative or huge state fails rather than wrapping onto
// another state's row.
inline std::int32_t dense_step(std::span<const std::int32_t> trans, std::int32_t s,
                               std::uint8_t b) {
  return at(trans, std::int64_t{s} * 256 + b);
}

// The state after running `bytes` from `s`, or -1 as soon as the lexer dies.
inline std::int32_t dense_run(std::span<const std::int32_t> trans, std::int32_t s,
                              BytesView bytes) {
  for (const char c : bytes) {
    s = dense_step(trans, s, static_cast<std::uint8_t>(c));
    if (s == -1) break;
  }
  return s;
}

// Each row cut or zero-padded to N words.
template <std::size_t N>
std::vector<TermMask<N>> masks_from_rows(std::span<const std::vector<std::uint64_t>> rows) {
  std::vector<TermMask<N>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(TermMask<N>::from_words(row));
  return out;
}

template <std::size_t N>
class DenseDfa {
 public:
  DenseDfa(std::vector<std::int32_t> trans, std::vector<std::int32_t> accept,
           std::span<const std::vector<std::uint64_t>> accepts_all,
           std::span<const std::vector<std::uint64_t>> live)
      : trans_(std::move(trans)),
        accept_(std::move(accept)),
        accepts_all_(masks_from_rows<N>(accepts_all)),
        live_(masks_from_rows<N>(live)) {}

  std::int32_t tr(std::int32_t s, std::uint8_t b) const { return dense_step(trans_, s, b); }
  // Any entry but -1 accepts; the terminal number itself is never used.
  bool accepting(std::int32_t s) const { return at(accept_, s) != -1; }
  TermMask<N> accepts_all(std::int32_t s) const { return at(accepts_all_, s); }
  TermMask<N> live(std::int32_t s) const { return at(live_, s); }

  // The tables themselves, for callers that test the bounds once and index many times.
  std::span<const std::int32_t> trans() const { return trans_; }
  std::span<const std::int32_t> accept() const { return accept_; }
  std::span<const TermMask<N>> live_rows() const { return live_; }

 private:
  std::vector<std::int32_t> trans_;
  std::vector<std::int32_t> accept_;
  std::vector<TermMask<N>> accepts_all_;
  std::vector<TermMask<N>> live_;
};

}  // namespace veltra
