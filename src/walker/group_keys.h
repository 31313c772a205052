// GroupKeys: the group keys of one walk, numbered in order of first appearance as the walk's groups
// are. The caller hashes a key part by part as it builds the key along the path (key_hash), so a
// lookup hashes only the key's last part; the keys' bytes share one arena, so a new key costs no
// allocation of its own.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"

namespace veltra {

// The hash of a key whose parts before `bytes` hash to h.
inline std::uint64_t key_hash(std::uint64_t h, BytesView bytes) {
  const auto mix = [](std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
  };
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = mix(h, w);
  }
  if (i < bytes.size()) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; i + k < bytes.size(); ++k)
      w |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
    h = mix(h, w ^ (std::uint64_t{bytes.size() - i} << 60));
  }
  return h;
}

class GroupKeys {
 public:
  GroupKeys() : slots_(64, kEmpty) {}

  // The number of `key` (hash `hash`), and whether it is new.
  std::pair<std::uint32_t, bool> find_or_add(BytesView key, std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    // Linear probing over a table at most half full; the high bits spread the buckets.
    for (std::size_t i = (hash ^ (hash >> 29)) & mask;; i = (i + 1) & mask) {
      const std::uint32_t k = slots_[i];
      if (k == kEmpty) {
        if (keys_.size() == kEmpty) fail_internal("more than 2^32 - 1 groups in one walk");
        const auto fresh = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back({hash, arena_.size(), key.size()});
        arena_.append(key);
        slots_[i] = fresh;
        if (2 * keys_.size() > slots_.size()) grow();
        return {fresh, true};
      }
      if (keys_[k].hash == hash && view(keys_[k]) == key) return {k, false};
    }
  }

  // Every key, by number.
  std::vector<Bytes> keys() const {
    std::vector<Bytes> out;
    out.reserve(keys_.size());
    for (const Key& k : keys_) out.emplace_back(view(k));
    return out;
  }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  struct Key {
    std::uint64_t hash;
    std::size_t off, len;  // in arena_
  };
  BytesView view(const Key& k) const { return BytesView(arena_).substr(k.off, k.len); }

  void grow() {
    slots_.assign(2 * slots_.size(), kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t k = 0; k < keys_.size(); ++k) {
      const std::uint64_t hash = keys_[k].hash;
      std::size_t i = (hash ^ (hash >> 29)) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = k;
    }
  }

  std::vector<std::uint32_t> slots_;  // key numbers, kEmpty where none
  std::vector<Key> keys_;
  Bytes arena_;
};

}  // namespace veltra
