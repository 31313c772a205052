// The trie walk's view of the scanner: the per-byte step and the per-state facts it asks for, with
// the bounds test inline and every failure raised by the scanner's own checked accessors, so a
// walk fails where and as the scanner would; and each state's exits, the loop parts on which it
// does not step to itself, which tell the walk which subtrees it may take whole.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/hashing.h"
#include "common/room.h"
#include "lexer/dense_dfa.h"
#include "lexer/lazy_scanner.h"
#include "walker/trie_index.h"

namespace veltra {

// How the scanner's states loop, computed when the walker is built: the loop parts of the bytes
// and, for dense tables, the exits of every state. A lazy scanner's states are built later; their
// exits are read from their caches during the walk.
struct LoopTable {
  LoopParts parts;
  std::vector<std::uint64_t> exits;  // per dense state; a state with an incomplete row: all
  Interiors interiors;               // dense tables only
  std::vector<std::int8_t> slot_of;  // per dense state, its interior slot or -1
};

template <std::size_t N>
class DenseStep {
 public:
  DenseStep(const DenseDfa<N>& d, const LoopTable& loops)
      : d_(d),
        trans_(d.trans()),
        accept_(d.accept()),
        live_(d.live_rows()),
        exits_(loops.exits),
        slot_of_(loops.slot_of) {}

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
  std::uint64_t exits(std::int32_t s) {
    return in(s, exits_.size()) ? exits_[static_cast<std::size_t>(s)] : ~std::uint64_t{0};
  }
  // The state's interior slot, -1 for none.
  int slot(std::int32_t s) const {
    return in(s, slot_of_.size()) ? slot_of_[static_cast<std::size_t>(s)] : -1;
  }

 private:
  static bool in(std::int32_t s, std::size_t n) {
    return static_cast<std::uint64_t>(std::int64_t{s}) < n;
  }
  const DenseDfa<N>& d_;
  std::span<const std::int32_t> trans_, accept_;
  std::span<const TermMask<N>> live_;
  std::span<const std::uint64_t> exits_;
  std::span<const std::int8_t> slot_of_;
};

template <std::size_t N>
class LazyStep {
 public:
  LazyStep(const LazyScanner<N>& l, const LoopTable&) : l_(l) {}

  std::int32_t tr(std::int32_t s, std::uint8_t b) const { return l_.tr(s, b); }
  bool accepting(std::int32_t s) const { return l_.accepting(s); }
  TermMask<N> live(std::int32_t s) const { return l_.live(s); }
  TermMask<N> accepts_all(std::int32_t s) const { return l_.accepts_all(s); }
  // An uncached transition counts as an exit: a walk that trusts only cached loops builds no
  // state. The loop parts of a lazy scanner are its byte classes, so class g is part min(g, 63).
  // Kept per walk for the last few states.
  std::uint64_t exits(std::int32_t s) {
    Seen& e = seen_[static_cast<std::uint32_t>(s) % seen_.size()];
    if (e.state != s) {
      e.state = s;
      e.exits = 0;
      const CacheRow& trans = l_.slot(s).trans;
      for (std::size_t g = 0; g < trans.size(); ++g)
        if (trans[g].load(std::memory_order_acquire) != s)
          e.exits |= std::uint64_t{1} << std::min<std::size_t>(g, 63);
    }
    return e.exits;
  }
  // Its states are built during walks, so no interiors are known ahead of them.
  int slot(std::int32_t) const { return -1; }

 private:
  struct Seen {
    std::int32_t state = kNotComputed;  // never a published state
    std::uint64_t exits = 0;
  };
  const LazyScanner<N>& l_;
  std::array<Seen, 8> seen_;
};

// Dense tables: the bytes refined, state by state (complete rows only), by whether they step that
// state to itself; then each state's exits.
template <std::size_t N>
LoopTable loop_table(const DenseDfa<N>& d) {
  LoopTable t;
  t.parts.fill(0);
  std::size_t n_parts = 1;
  const auto trans = d.trans();
  const std::size_t rows = trans.size() / 256;
  for (std::size_t s = 0; s < rows && n_parts < 256; ++s) {
    std::array<std::int16_t, 512> renumber;
    renumber.fill(-1);
    std::size_t next = 0;
    for (unsigned b = 0; b < 256; ++b) {
      const bool self = trans[256 * s + b] == static_cast<std::int64_t>(s);
      std::int16_t& id = renumber[2 * t.parts[b] + self];
      if (id < 0) id = static_cast<std::int16_t>(next++);
      t.parts[b] = static_cast<std::uint8_t>(id);
    }
    n_parts = next;
  }
  for (auto& p : t.parts) p = std::min<std::uint8_t>(p, 63);
  t.exits.resize(rows);
  for (std::size_t s = 0; s < rows; ++s)
    for (unsigned b = 0; b < 256; ++b)
      if (trans[256 * s + b] != static_cast<std::int64_t>(s))
        t.exits[s] |= std::uint64_t{1} << t.parts[b];

  // Interiors: the states of complete rows grouped by live terminals; a group of two or more
  // with a looping state gets slots, in the order of its first state, while 64 slots last.
  const std::size_t states = std::min(rows, d.live_rows().size());
  HashMap<TermMask<N>, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group(states);
  for (std::size_t s = 0; s < states; ++s) {
    make_room(group_of);
    const auto [it, fresh] = group_of.try_emplace(d.live_rows()[s], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(s);
    group[s] = it->second;
  }
  t.slot_of.assign(rows, -1);
  std::size_t slots = 0;
  for (const auto& g : groups) {
    const bool loops = std::any_of(g.begin(), g.end(), [&](std::size_t s) {
      for (unsigned b = 0; b < 256; ++b)
        if (trans[256 * s + b] == static_cast<std::int64_t>(s)) return true;
      return false;
    });
    if (g.size() < 2 || !loops || slots + g.size() > 64) continue;
    for (std::size_t s : g) t.slot_of[s] = static_cast<std::int8_t>(slots++);
  }
  t.interiors.next.resize(slots);
  for (std::size_t s = 0; s < states; ++s) {
    if (t.slot_of[s] < 0) continue;
    auto& next = t.interiors.next[static_cast<std::size_t>(t.slot_of[s])];
    for (unsigned b = 0; b < 256; ++b) {
      const std::int32_t to = trans[256 * s + b];
      const bool same = to >= 0 && static_cast<std::size_t>(to) < states &&
                        group[static_cast<std::size_t>(to)] == group[s];
      next[b] = same ? t.slot_of[static_cast<std::size_t>(to)] : std::int8_t{-1};
    }
  }
  return t;
}

template <std::size_t N>
LoopTable loop_table(const LazyScanner<N>& l) {
  LoopTable t;
  for (unsigned b = 0; b < 256; ++b)
    t.parts[b] = static_cast<std::uint8_t>(
        std::min<std::uint32_t>(l.byte_class(static_cast<std::uint8_t>(b)), 63));
  return t;
}

template <std::size_t N>
DenseStep<N> step_of(const DenseDfa<N>& d, const LoopTable& loops) {
  return DenseStep<N>(d, loops);
}
template <std::size_t N>
LazyStep<N> step_of(const LazyScanner<N>& l, const LoopTable& loops) {
  return LazyStep<N>(l, loops);
}

}  // namespace veltra
