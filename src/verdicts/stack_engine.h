// The reduce-then-shift simulation behind every verdict on a parser stack.
//
// A StackEngine exists only for the span in which its caller holds the Memos mutex: it is built
// from the locked Memos and takes no lock itself. `simulate_arena` keeps the states that gotos
// push on a local stack and interns nothing, so probing every terminal of a node leaves the arena
// as it was; `advance_core` interns every state it pushes, because its caller keeps the node.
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
