// Trie node words: one u64 per node in pre-order; bits 0-7 the edge byte, 8-31 the token id plus
// one (0: no token), 32-63 the subtree size (the node itself included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace veltra {

inline std::uint8_t node_byte(std::uint64_t w) {
  return static_cast<std::uint8_t>(w & 0xff);
}
inline std::uint64_t node_size(std::uint64_t w) {
  return w >> 32;
}
// The token ending at the node, if any.
inline std::optional<std::uint32_t> node_token(std::uint64_t w) {
  const auto t = static_cast<std::uint32_t>((w >> 8) & 0xffffff);
  if (t == 0) return std::nullopt;
  return t - 1;
}

[[noreturn]] void fail_empty_subtree(std::size_t h);

// The subtree size of node word w at position h. A size of 0, which validate_trie refuses, is an
// internal failure: no walk or range split may loop on it.
inline std::size_t subtree_size(std::uint64_t w, std::size_t h) {
  const auto size = static_cast<std::size_t>(node_size(w));
  if (size == 0) [[unlikely]]
    fail_empty_subtree(h);
  return size;
}

// Refuses (ValueError) a forest where a subtree is empty or runs past its parent or the list, so
// no walk or range split can loop or leave the list. `what` names the trie in the message.
void validate_trie(std::span<const std::uint64_t> nodes, const char* what);

}  // namespace veltra
