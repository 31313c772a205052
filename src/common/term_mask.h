// Terminal bitsets of a fixed width N (64-bit words), and the rule that picks N.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"

namespace veltra {

template <std::size_t N>
struct TermMask {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8);
  std::array<std::uint64_t, N> w{};

  // Word k is words[k] where the list has it, else 0; words past N are dropped.
  static TermMask from_words(std::span<const std::uint64_t> words) {
    TermMask m;
    for (std::size_t k = 0; k < N && k < words.size(); ++k) m.w[k] = words[k];
    return m;
  }
  std::vector<std::uint64_t> words() const { return {w.begin(), w.end()}; }

  bool test(std::uint64_t t) const { return t < 64 * N && ((w[t / 64] >> (t % 64)) & 1u); }
  void set(std::uint64_t t) { w[t / 64] |= std::uint64_t{1} << (t % 64); }
  bool any() const {
    for (auto x : w)
      if (x) return true;
    return false;
  }
  // The lowest set bit, or -1 when empty.
  std::int32_t lowest() const {
    for (std::size_t k = 0; k < N; ++k)
      if (w[k]) return static_cast<std::int32_t>(64 * k + std::countr_zero(w[k]));
    return -1;
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t k = 0; k < N; ++k)
      for (std::uint64_t x = w[k]; x; x &= x - 1)
        f(static_cast<std::uint32_t>(64 * k + std::countr_zero(x)));
  }

  // Ascending, stopping at the first terminal for which f returns true.
  template <class F>
  void for_each_until(F&& f) const {
    for (std::size_t k = 0; k < N; ++k)
      for (std::uint64_t x = w[k]; x; x &= x - 1)
        if (f(static_cast<std::uint32_t>(64 * k + std::countr_zero(x)))) return;
  }

  friend TermMask operator&(TermMask a, const TermMask& b) {
    for (std::size_t k = 0; k < N; ++k) a.w[k] &= b.w[k];
    return a;
  }
  friend TermMask operator|(TermMask a, const TermMask& b) {
    for (std::size_t k = 0; k < N; ++k) a.w[k] |= b.w[k];
    return a;
  }
  TermMask and_not(const TermMask& b) const {
    TermMask r = *this;
    for (std::size_t k = 0; k < N; ++k) r.w[k] &= ~b.w[k];
    return r;
  }
  friend bool operator==(const TermMask&, const TermMask&) = default;

  template <class H>
  friend H AbslHashValue(H h, const TermMask& m) {
    return H::combine(std::move(h), m.w);
  }
};

// Words per terminal set for a terminal count: 1, 2, 4 or 8.
inline std::size_t pick_width(std::uint64_t n_terminals) {
  const std::uint64_t w = n_terminals / 64 + (n_terminals % 64 != 0);
  if (w <= 1) return 1;
  if (w == 2) return 2;
  if (w <= 4) return 4;
  if (w <= 8) return 8;
  fail_value(std::to_string(n_terminals) + " terminals exceeds the 512-terminal kernel bound");
}

// Expands M(N) for every width, for explicit instantiations of members defined in a .cpp file.
#define VELTRA_EACH_WIDTH(M) M(1) M(2) M(4) M(8)

// Calls f(std::integral_constant<size_t, N>{}) for the runtime width n (1, 2, 4 or 8).
template <class F>
decltype(auto) with_width(std::size_t n, F&& f) {
  switch (n) {
    case 1:
      return f(std::integral_constant<std::size_t, 1>{});
    case 2:
      return f(std::integral_constant<std::size_t, 2>{});
    case 4:
      return f(std::integral_constant<std::size_t, 4>{});
    case 8:
      return f(std::integral_constant<std::size_t, 8>{});
  }
  fail_internal("width " + std::to_string(n) + " is not 1, 2, 4 or 8");
}

}  // namespace veltra
