// The reduce-then-shift simulation behind every verdict on a parser stack.
//
// A parser stack is a node of the Memos arena: (parent node, LALR state), interned so that equal
// stacks are one node and equal prefixes share their nodes; its index is the kidx. What a stack
// allows next depends only on the stack, so it is computed once per node and kept beside it:
// `allowed_at` (the terminals viable there, found by simulating each terminal of the top state's
// row), `eos_at` (whether the input may end there) and `advanced` (the node a terminal leads to).
//
// Simulating terminal t from node k: while the action of (top state, t) is a reduce, pop the
// production's length, push the goto of its left-hand side, and go on; a shift or an accept means
// t is viable, an error or a pop below the root means it is not. At most kMaxReductions
// reductions, so that tables with a reduce cycle end.
//
// Invariants: `simulate_arena` keeps the states that gotos push on a local stack and interns
// nothing, so probing every terminal of a node leaves the arena as it was; `advance_core` interns
// every state it pushes, because its caller keeps the node. The arena only grows until
// reset_interning replaces the whole Memos; a kidx is valid for its generation.
//
// A StackEngine exists only for the span in which its caller holds the Memos mutex: it is built
// from the locked Memos and takes no lock itself. Every table read is checked; a state outside
// the tables is an internal failure, never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/term_mask.h"
#include "verdicts/memos.h"
#include "verdicts/tables.h"

namespace veltra {

// Reductions allowed before a shift or accept; keeps any table's simulation finite.
inline constexpr std::uint32_t kMaxReductions = 10'000;

template <std::size_t N>
class StackEngine {
 public:
  StackEngine(const VerdictTables& tab, Memos<N>& memos) : tab_(tab), m_(memos) {}

  // The parent is not checked: callers pass -1 or a kidx of the current arena.
  std::uint32_t intern_node(std::int64_t parent, std::uint32_t state);
  // Root first; `states` is not empty.
  std::uint32_t intern_chain(std::span<const std::uint32_t> states);

  // Whether the parser at node k, fed terminal t, reaches a shift or an accept.
  bool simulate_arena(std::uint32_t k, std::uint32_t t);
  // Terminals viable at node k, end_id never among them; computed once per node.
  TermMask<N> allowed_at(std::uint32_t k);
  // Whether the input may end at node k; computed once per node.
  bool eos_at(std::uint32_t k);
  // The reductions and the shift (or accept) of t at node k; none when t is not viable. Nodes
  // interned on the way stay when the result is none.
  std::optional<Advance> advance_core(std::uint32_t k, std::uint32_t t);
  // The node advance_core(k, t) reaches, or -1 when t is not viable; computed once per (k, t)
  // and kept in adv.
  std::int64_t advanced(std::uint32_t k, std::uint32_t t);

 private:
  const StackNode& node(std::uint32_t k) const;

  const VerdictTables& tab_;
  Memos<N>& m_;
  std::vector<std::uint32_t> gotos_;  // simulate_arena's local stack, reused across terminals
};

extern template class StackEngine<1>;
extern template class StackEngine<2>;
extern template class StackEngine<4>;
extern template class StackEngine<8>;

}  // namespace veltra
