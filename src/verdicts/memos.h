// Interned parser stacks and the memo tables keyed by them.
//
// A stack is a chain of nodes (parent, state) in an append-only arena, named by its index, the
// kidx. Equal stacks share one node and equal prefixes share their nodes, so every answer that
// depends only on the stack can be kept per node. Everything here is guarded by one mutex, the
// one next to `memos` in VerdictEngine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hashing.h"
#include "common/room.h"
#include "common/term_mask.h"

namespace veltra {

struct StackNode {
  std::int64_t parent;  // kidx of the node below, -1 for the bottom state
  std::uint32_t state;  // LALR state on top of the stack this node ends
};

using KidxPair = std::pair<std::uint32_t, std::uint32_t>;  // (handle or kidx, kidx or terminal)

// A (kidx, remainder) key with the remainder's ExtendingHash. A session keeps that hash as its
// remainder grows, so that a lookup never hashes a long remainder whole; the other constructors
// compute it.
struct KidxRemainder {
  KidxRemainder(std::uint32_t k, Bytes r)
      : kidx(k), remainder(std::move(r)), hash(ExtendingHash::of(remainder)) {}
  KidxRemainder(std::uint32_t k, Bytes r, std::uint64_t h)
      : kidx(k), remainder(std::move(r)), hash(h) {}
  std::uint32_t kidx;
  Bytes remainder;
  std::uint64_t hash;  // ExtendingHash of remainder
};
// A probe of a KidxRemainder map that borrows the remainder instead of copying it.
struct KidxRemainderView {
  KidxRemainderView(std::uint32_t k, BytesView r)
      : kidx(k), remainder(r), hash(ExtendingHash::of(r)) {}
  KidxRemainderView(std::uint32_t k, BytesView r, std::uint64_t h)
      : kidx(k), remainder(r), hash(h) {}
  KidxRemainderView(const KidxRemainder& key)  // NOLINT: every key is its own probe
      : kidx(key.kidx), remainder(key.remainder), hash(key.hash) {}
  std::uint32_t kidx;
  BytesView remainder;
  std::uint64_t hash;
};

struct KidxRemainderHash {
  using is_transparent = void;
  std::size_t operator()(const KidxRemainderView& k) const {
    return absl::HashOf(k.kidx, k.hash, k.remainder.size());
  }
};
struct KidxRemainderEq {
  using is_transparent = void;
  bool operator()(const KidxRemainderView& a, const KidxRemainderView& b) const {
    return a.kidx == b.kidx && a.hash == b.hash && a.remainder == b.remainder;
  }
};

// The bytes a key holds outside the map's own slots: a remainder's, for the maps keyed by one.
inline std::size_t held_bytes(const KidxPair&) {
  return 0;
}
inline std::size_t held_bytes(const KidxRemainder& k) {
  return k.remainder.size();
}

// A memo map that is emptied whole, never entry by entry, when an insert finds it at its bound:
// Cap entries, or keys that would hold more than ByteCap bytes with the new one. A key of more
// than ByteCap bytes is then the only key kept, so the keys never hold more than ByteCap bytes
// or one key's.
template <class K, class V, std::size_t Cap, std::size_t ByteCap = static_cast<std::size_t>(-1),
          class... HashEq>
class CappedMap {
 public:
  static constexpr std::size_t cap = Cap;
  static constexpr std::size_t byte_cap = ByteCap;

  const V* find(const K& key) const { return find<K>(key); }
  // Any key the map's hash and equality take (a KidxRemainderView for a remainder map).
  template <class Q>
  const V* find(const Q& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The stored value, valid until the next insert or clear.
  const V& insert(K key, V value) {
    const std::size_t bytes = held_bytes(key);
    // A key already in holds its bytes already. held_ exceeds ByteCap only with one key in.
    const bool over_bytes = held_ > ByteCap || bytes > ByteCap - held_;
    if (map_.size() >= Cap || (over_bytes && !map_.contains(key))) {
      empty_for_insert(map_);
      held_ = 0;
    }
    make_room(map_);
    auto [it, fresh] = map_.try_emplace(std::move(key), std::move(value));
    if (fresh)
      held_ += bytes;
    else
      it->second = std::move(value);
    return it->second;
  }
  // Allocates nothing, and frees the slots of all but a small map.
  void clear() {
    map_.clear();
    held_ = 0;
  }
  std::size_t size() const { return map_.size(); }
  // The bytes its keys hold (held_bytes).
  std::size_t held() const { return held_; }

 private:
  absl::flat_hash_map<K, V, HashEq...> map_;
  std::size_t held_ = 0;
};

// The bindings and the status memo keep one key per (node, remainder) pair, and inside a long
// lexeme every step makes a new pair holding the whole remainder, so their bytes grow with the
// square of the lexeme's length; the entry bound alone would let a 30 KB string take gigabytes.
// 8 MiB of remainder bytes per map: far more than a million short remainders need, so the bound
// only bites inside long lexemes, where a dropped entry is only a miss, and the two maps stay a
// small part of a process.
inline constexpr std::size_t kRemainderBytesCap = std::size_t{8} << 20;
template <class V>
using RemainderMap =
    CappedMap<KidxRemainder, V, 1'000'000, kRemainderBytesCap, KidxRemainderHash, KidxRemainderEq>;

// A status memo's value: the status and the accept table it was derived under, which an upload
// of another one stales.
struct VersionedStatus {
  std::uint64_t accept_version;
  std::uint8_t status;
};

template <std::size_t N>
struct Memos {
  // arena, allowed and eos always have one entry per node.
  std::vector<StackNode> arena;
  std::vector<std::optional<TermMask<N>>> allowed;
  std::vector<std::uint8_t> eos;  // 255 unknown, 0 false, 1 true

  HashMap<std::pair<std::int64_t, std::uint32_t>, std::uint32_t> intern;  // (parent, state) -> kidx
  HashMap<KidxPair, std::int64_t> adv;  // (kidx, terminal) -> kidx advanced to, -1 not viable

  CappedMap<KidxPair, Bytes, 1'000'000> passing;              // (handle, kidx) -> passing ids
  CappedMap<KidxPair, std::vector<std::uint32_t>, 4096> row;  // (handle, kidx) -> packed row
  RemainderMap<std::uint32_t> bindings;                       // (kidx, remainder) -> handle
  RemainderMap<VersionedStatus> status;                       // (kidx, remainder) -> status

  std::uint64_t gen = 0;  // bumped by every reset_interning

  std::uint64_t node_count() const { return arena.size(); }
};

// What feeding one terminal does to a stack: the starting stack minus its top `pops` states,
// followed by the states of `frames`, is the stack of node `kidx`.
struct Advance {
  std::uint32_t kidx;
  std::uint32_t pops;
  // (state, symbol) in push order: the production's lhs for a goto, the terminal for the shift.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;
  friend bool operator==(const Advance&, const Advance&) = default;
};

}  // namespace veltra
