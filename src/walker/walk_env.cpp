/*
 * Reads the walk's settings from the environment, each as a plain unsigned decimal, and returns
 * the given default when a value is unset, not valid UTF-8, empty after trimming, not all digits
 * after one optional '+', or past 64 bits. Trimming strips single-byte and multi-byte white space,
 * so the bytes are checked as UTF-8 first.
 */
#include "walker/walk_env.h"

#include <cstdlib>
#include <string_view>

namespace veltra {

namespace {

// Length of the Unicode white-space character at the start of s (UTF-8), or 0.
std::size_t space_at(std::string_view s) {
  static constexpr std::string_view kMulti[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                "\xe2\x81\x9f", "\xe3\x80\x80"};
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  // U+2000 to U+200A: E2 80 80 to E2 80 8A.
  if (s.size() >= 3 && s.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  for (auto m : kMulti)
    if (s.starts_with(m)) return m.size();
  return 0;
}

// Length of the white-space character ending s, or 0.
std::size_t space_before_end(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes and takes a length only when space_at consumes exactly that
  // suffix; a continuation byte starts no white space, so a multi-byte space is found only at its
  // full length.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (space_at(s.substr(s.size() - len)) == len) return len;
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte or a five-bit-prefix lead
    // gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), code points past
    // U+10FFFF and surrogates.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::uint64_t env_usize(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  std::string_view s(raw);
  if (!valid_utf8(s)) return fallback;
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Stops before v * 10 + d would wrap: 18446744073709551615 parses, 18446744073709551616 falls
    // back.
    if (v > (UINT64_MAX - d) / 10) return fallback;
    v = v * 10 + d;
  }
  return v;
}

WalkEnv read_walk_env() {
  return WalkEnv{env_usize("VELTRA_WALK_THREADS", 0), env_usize("VELTRA_WALK_PAR_MIN", 4096),
                 env_usize("VELTRA_WALK_NICE", 10)};
}

}  // namespace veltra
