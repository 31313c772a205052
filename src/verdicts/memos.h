// Interned parser stacks and the memo tables keyed by them.
//
// A stack is a chain of nodes (parent, state) in an append-only arena, named by its index, the
// kidx. Equal stacks share one node and equal prefixes share their nodes, so every answer that
// depends only on the stack can be kept per node. Everything here is guarded by one mutex, the
// one next to `memos` in KernelVerdictsImpl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hashing.h"
#include "common/term_mask.h"

namespace veltra {

struct StackNode {
  std::int64_t parent;  // kidx of the node below, -1 for the bottom state
  std::uint32_t state;  // LALR state on top of the stack this node ends
};

using KidxPair = std::pair<std::uint32_t, std::uint32_t>;  // (handle or kidx, kidx or terminal)
using KidxRemainder = std::pair<std::uint32_t, Bytes>;     // (kidx, remainder bytes)
// A probe of a KidxRemainder map that borrows the remainder instead of copying it.
using KidxRemainderView = std::pair<std::uint32_t, BytesView>;

struct KidxRemainderHash {
  using is_transparent = void;
  std::size_t operator()(const KidxRemainderView& k) const {
    return absl::Hash<KidxRemainderView>{}(k);
  }
  std::size_t operator()(const KidxRemainder& k) const { return (*this)(KidxRemainderView(k)); }
};
struct KidxRemainderEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && BytesView(a.second) == BytesView(b.second);
  }
};

// A memo map that is emptied whole, never entry by entry, when an insert finds it at its bound.
template <class K, class V, std::size_t Cap, class... HashEq>
class CappedMap {
 public:
  static constexpr std::size_t cap = Cap;

  const V* find(const K& key) const { return find<K>(key); }
  // Any key the map's hash and equality take (a KidxRemainderView for a remainder map).
  template <class Q>
  const V* find(const Q& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The stored value, valid until the next insert or clear.
  const V& insert(K key, V value) {
    if (map_.size() >= Cap) clear();
    return map_.insert_or_assign(std::move(key), std::move(value)).first->second;
  }
  // Empties the map and keeps room for as many entries, so refilling it rehashes nothing.
  void clear() {
    const std::size_t n = map_.size();
    map_.clear();
    map_.reserve(n);
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<K, V, HashEq...> map_;
};

template <class V>
using RemainderMap = CappedMap<KidxRemainder, V, 1'000'000, KidxRemainderHash, KidxRemainderEq>;

template <std::size_t N>
struct Memos {
  // arena, allowed and eos always have one entry per node.
  std::vector<StackNode> arena;
  std::vector<std::optional<TermMask<N>>> allowed;
  std::vector<std::uint8_t> eos;  // 255 unknown, 0 false, 1 true

  HashMap<std::pair<std::int64_t, std::uint32_t>, std::uint32_t> intern;  // (parent, state) -> kidx
  HashMap<KidxPair, std::int64_t> adv;  // (kidx, terminal) -> kidx advanced to, -1 not viable

  CappedMap<KidxPair, Bytes, 1'000'000> passing;                // (handle, kidx) -> passing ids
  CappedMap<KidxPair, std::vector<std::uint32_t>, 4096> row;    // (handle, kidx) -> packed row
  RemainderMap<std::uint32_t> bindings;  // (kidx, remainder) -> handle
  RemainderMap<std::uint8_t> status;     // (kidx, remainder) -> status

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
