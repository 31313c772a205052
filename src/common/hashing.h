// Hash containers of the kernel: Abseil's, seeded per process.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace veltra {

template <class K, class V>
using HashMap = absl::flat_hash_map<K, V>;
template <class K>
using HashSet = absl::flat_hash_set<K>;

// Byte-string keyed containers look up by string_view without copying the probe.
template <class V>
using BytesMap = absl::flat_hash_map<std::string, V>;

// A hash of a byte string that extends with appended bytes, so that a string growing a few bytes
// at a time (a session's remainder inside a long lexeme) is never hashed whole again: the
// polynomial of its bytes, each plus one so that leading zero bytes count, at a base drawn once
// per process, modulo the prime 2^61 - 1. Two different strings of length at most n take the
// same value with probability at most n / 2^61 over the base.
class ExtendingHash {
 public:
  static std::uint64_t of(std::string_view s) { return extend(0, s); }
  static std::uint64_t extend(std::uint64_t h, std::string_view more) {
    const std::uint64_t b = base();
    for (const char c : more) h = mod(mul(h, b) + static_cast<unsigned char>(c) + 1);
    return h;
  }

 private:
  static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

  // Below 2^62 for both operands below 2^61: one fold and one subtraction reduce it.
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return (static_cast<std::uint64_t>(m) & kPrime) + static_cast<std::uint64_t>(m >> 61);
  }
  static std::uint64_t mod(std::uint64_t x) {
    x = (x & kPrime) + (x >> 61);
    return x >= kPrime ? x - kPrime : x;
  }
  static std::uint64_t base() {
    static const std::uint64_t b = [] {
      std::random_device rd;
      const std::uint64_t r = (std::uint64_t{rd()} << 32) ^ rd();
      return (std::uint64_t{1} << 32) + r % (kPrime - (std::uint64_t{1} << 33));
    }();
    return b;
  }
};

}  // namespace veltra
