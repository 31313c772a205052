// The trie walk's view of the scanner: the per-byte step and the per-state facts it asks for, with
// the bounds test inline and every failure raised by the scanner's own checked accessors, so a
// walk fails where and as the scanner would.
#pragma once

#include <cstdint>

#include "lexer/dense_dfa.h"
#include "lexer/lazy_scanner.h"

namespace veltra {

template <std::size_t N>
class DenseStep {
 public:
  explicit DenseStep(const DenseDfa<N>& d)
      : d_(d), trans_(d.trans()), accept_(d.accept()), live_(d.live_rows()) {}

  std::int32_t tr(std::int32_t s, std::uint8_t b) const {
    const auto i = static_cast<std::uint64_t>(std::int64_t{s} * 256 + b);
    return i < trans_.size() ? trans_[i] : d_.tr(s, b);
  }
  bool accepting(std::int32_t s) const {
    return in(s, accept_.size()) ? accept_[static_cast<std::size_t>(s)] != -1 : d_.accepting(s);
  }
  TermMask<N> live(std::int32_t s) const {
    return in(s, live_.size()) ? live_[static_cast<std::size_t>(s)] : d_.live(s);
  }
  TermMask<N> accepts_all(std::int32_t s) const { return d_.accepts_all(s); }

 private:
  static bool in(std::int32_t s, std::size_t n) {
    return static_cast<std::uint64_t>(std::int64_t{s}) < n;
  }
  const DenseDfa<N>& d_;
  std::span<const std::int32_t> trans_, accept_;
  std::span<const TermMask<N>> live_;
};

template <std::size_t N>
class LazyStep {
 public:
  explicit LazyStep(const LazyScanner<N>& l) : l_(l) {}

  std::int32_t tr(std::int32_t s, std::uint8_t b) const { return l_.tr(s, b); }
  bool accepting(std::int32_t s) const { return l_.accepting(s); }
  TermMask<N> live(std::int32_t s) const { return l_.live(s); }
  TermMask<N> accepts_all(std::int32_t s) const { return l_.accepts_all(s); }

 private:
  const LazyScanner<N>& l_;
};

template <std::size_t N>
DenseStep<N> step_of(const DenseDfa<N>& d) {
  return DenseStep<N>(d);
}
template <std::size_t N>
LazyStep<N> step_of(const LazyScanner<N>& l) {
  return LazyStep<N>(l);
}

}  // namespace veltra
