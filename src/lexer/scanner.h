// The walker's lexer: dense tables or the lazy product scanner, fixed at construction. States are
// those the scanner handed out: the start state (dfa_start for Dense, 0 for Lazy) or a result of
// tr other than -1; anything else is an internal failure, never an out-of-bounds read.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "lexer/dense_dfa.h"
#include "lexer/lazy_scanner.h"

namespace veltra {

template <std::size_t N>
class Scanner {
 public:
  using Dense = DenseDfa<N>;
  using Lazy = LazyScanner<N>;

  explicit Scanner(Dense dense) : v_(std::make_unique<Dense>(std::move(dense))) {}
  // Builds the lazy scanner and interns its start state 0.
  explicit Scanner(LazyParts parts) : v_(std::make_unique<Lazy>(std::move(parts))) {}

  // All four are safe from any number of threads at once.
  std::int32_t tr(std::int32_t s, std::uint8_t b) const {
    return visit([&](const auto& a) { return a.tr(s, b); });
  }
  bool accepting(std::int32_t s) const {
    return visit([&](const auto& a) { return a.accepting(s); });
  }
  TermMask<N> accepts_all(std::int32_t s) const {
    return visit([&](const auto& a) { return a.accepts_all(s); });
  }
  TermMask<N> live(std::int32_t s) const {
    return visit([&](const auto& a) { return a.live(s); });
  }

  bool is_lazy() const { return v_.index() == 1; }

  // f(const Dense&) or f(const Lazy&): both offer tr, accepting, accepts_all and live, so a loop
  // written once over `const auto&` runs without a variant test per byte.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (const auto* d = std::get_if<0>(&v_))
      return std::forward<F>(f)(static_cast<const Dense&>(**d));
    return std::forward<F>(f)(static_cast<const Lazy&>(**std::get_if<1>(&v_)));
  }

 private:
  // The lazy scanner holds a mutex and atomics, so it stays put behind a pointer; the dense
  // tables sit behind one too, which keeps gcc's uninitialised-read analysis off the branch the
  // other variant never takes.
  std::variant<std::unique_ptr<Dense>, std::unique_ptr<Lazy>> v_;
};

}  // namespace veltra
