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

// A memo map that is emptied whole, never entry by entry, when an insert finds it at its bound.
template <class K, class V, std::size_t Cap>
class CappedMap {
 public:
  static constexpr std::size_t cap = Cap;

  const V* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void insert(K key, V value) {
    if (map_.size() >= Cap) map_.clear();
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  std::size_t size() const { return map_.size(); }

 private:
  HashMap<K, V> map_;
};

using KidxPair = std::pair<std::uint32_t, std::uint32_t>;  // (handle or kidx, kidx or terminal)
using KidxRemainder = std::pair<std::uint32_t, Bytes>;     // (kidx, remainder bytes)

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
  CappedMap<KidxRemainder, std::uint32_t, 1'000'000> bindings;  // (kidx, remainder) -> handle
  CappedMap<KidxRemainder, std::uint8_t, 1'000'000> status;     // (kidx, remainder) -> status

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
