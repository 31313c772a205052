/*
 * Answers, for an interned parser stack and a terminal, whether the terminal is viable, whether
 * input may end, and which node it leads to, by walking the LALR tables against the arena.
 * intern_node appends to four parallel stores (arena, allowed, eos, intern), so one kidx indexes
 * all of them. allowed_at and eos_at fill the per-node slots that interning leaves unset, both
 * through simulate_arena. advanced caches advance_core's end node per (kidx, terminal) in adv.
 */
#include "verdicts/stack_engine.h"

#include <limits>

#include "common/checked.h"
#include "common/errors.h"
#include "common/room.h"

namespace veltra {

template <std::size_t N>
const StackNode& StackEngine<N>::node(std::uint32_t k) const {
  return at(m_.arena, k);
}

template <std::size_t N>
std::uint32_t StackEngine<N>::intern_node(std::int64_t parent, std::uint32_t state) {
  if (!m_.intern.empty()) {
    auto it = m_.intern.find({parent, state});
    if (it != m_.intern.end()) return it->second;
  }
  // A kidx is 32 bits; past that a new node would alias an old one.
  if (m_.arena.size() > std::numeric_limits<std::uint32_t>::max())
    fail_value("too many interned stack nodes; call reset_interning");
  // The new index is the arena's old size; with three nodes interned, the new node is kidx 3.
  const auto k = static_cast<std::uint32_t>(m_.arena.size());
  // Room in all four first: the node goes into each or, on a failed allocation, into none.
  make_room(m_.arena);
  make_room(m_.allowed);
  make_room(m_.eos);
  make_room(m_.intern);
  m_.arena.push_back({parent, state});
  // An empty optional means the allowed mask is not yet computed; allowed_at fills it.
  m_.allowed.emplace_back();
  // 255 means not yet computed; eos_at replaces it with 1 or 0.
  m_.eos.push_back(255);
  m_.intern.emplace(std::pair{parent, state}, k);
  return k;
}

template <std::size_t N>
std::uint32_t StackEngine<N>::intern_chain(std::span<const std::uint32_t> states) {
  // -1 is the root's parent. For states {4, 7} this interns (-1, 4) as node a, then (a, 7), and
  // returns the top node.
  std::int64_t k = -1;
  for (std::uint32_t s : states) k = intern_node(k, s);
  return static_cast<std::uint32_t>(k);
}

template <std::size_t N>
bool StackEngine<N>::simulate_arena(std::uint32_t k, std::uint32_t t) {
  gotos_.clear();
  std::uint32_t a = k;
  // The simulated stack is the arena path ending at a, with gotos_ above it.
  auto top = [&] { return gotos_.empty() ? node(a).state : gotos_.back(); };
  for (std::uint32_t r = 0;;) {
    const Action act = tab_.action(top(), t);
    if (act.kind != kActReduce) return act.kind == kActShift || act.kind == kActAccept;
    const Prod& p = tab_.prod(act.arg);
    // Pops take gotos_ first because it sits above the arena part; only then does a move to its
    // parent, so the arena is never written.
    for (std::uint32_t i = 0; i < p.rhs_len; ++i) {
      if (!gotos_.empty()) {
        gotos_.pop_back();
        continue;
      }
      const std::int64_t parent = node(a).parent;
      if (parent < 0) return false;  // the bottom state was popped
      a = static_cast<std::uint32_t>(parent);
    }
    const std::int32_t g = tab_.goto_of(top(), p.lhs);
    if (g < 0) return false;
    gotos_.push_back(static_cast<std::uint32_t>(g));
    // Hitting the cap counts as not viable.
    if (++r == kMaxReductions) return false;
  }
}

template <std::size_t N>
TermMask<N> StackEngine<N>::allowed_at(std::uint32_t k) {
  if (const auto& memo = at(m_.allowed, k)) return *memo;
  const std::uint32_t s = node(k).state;
  TermMask<N> mask;
  for (std::uint32_t t = 0; t < tab_.n_terminals; ++t) {
    // end_id is left to eos_at. A terminal whose action in the top state is an error needs no
    // simulation.
    if (t == tab_.end_id || tab_.action(s, t).kind == kActError) continue;
    if (simulate_arena(k, t)) mask.set(t);
  }
  at(m_.allowed, k) = mask;
  return mask;
}

template <std::size_t N>
bool StackEngine<N>::eos_at(std::uint32_t k) {
  if (at(m_.eos, k) == 255) {
    const bool ok = simulate_arena(k, tab_.end_id);
    at(m_.eos, k) = ok ? 1 : 0;
  }
  return at(m_.eos, k) == 1;
}

template <std::size_t N>
std::optional<Advance> StackEngine<N>::advance_core(std::uint32_t k, std::uint32_t t) {
  // Starts at node k, with no pops and no frames.
  Advance adv{k, 0, {}};
  std::uint32_t& a = adv.kidx;
  for (std::uint32_t r = 0;;) {
    const Action act = tab_.action(node(a).state, t);
    switch (act.kind) {
      case kActReduce: {
        ++r;
        const Prod& p = tab_.prod(act.arg);
        for (std::uint32_t i = 0; i < p.rhs_len; ++i) {
          const std::int64_t parent = node(a).parent;
          // A state pushed during this advance leaves frames; any other came from the start.
          if (!adv.frames.empty())
            adv.frames.pop_back();
          else
            ++adv.pops;
          if (parent < 0) return std::nullopt;
          a = static_cast<std::uint32_t>(parent);
        }
        const std::int32_t g = tab_.goto_of(node(a).state, p.lhs);
        if (g < 0) return std::nullopt;
        // Unlike simulate_arena, the goto state is interned, so a always names a real arena node.
        a = intern_node(a, static_cast<std::uint32_t>(g));
        adv.frames.emplace_back(static_cast<std::uint32_t>(g), p.lhs);
        // r is raised before the check, so at most kMaxReductions reductions run.
        if (r == kMaxReductions) return std::nullopt;
        break;
      }
      case kActShift: {
        const auto next = static_cast<std::uint32_t>(act.arg);
        a = intern_node(a, next);
        adv.frames.emplace_back(next, t);
        return adv;
      }
      case kActAccept:
        // Accept pushes no frame and leaves kidx where it stands.
        return adv;
      default:
        return std::nullopt;
    }
  }
}

template <std::size_t N>
std::int64_t StackEngine<N>::advanced(std::uint32_t k, std::uint32_t t) {
  const KidxPair key{k, t};
  // A cached -1 is returned as well, so a non-viable pair is simulated only once.
  if (auto it = m_.adv.find(key); it != m_.adv.end()) return it->second;
  const std::optional<Advance> a = advance_core(k, t);
  const std::int64_t next = a ? std::int64_t{a->kidx} : -1;
  // Any nodes that advance_core interned stay in the arena even if this allocation fails.
  make_room(m_.adv);
  m_.adv.emplace(key, next);
  return next;
}

// Widths 1, 2, 4 and 8, matching the extern declarations.
template class StackEngine<1>;
template class StackEngine<2>;
template class StackEngine<4>;
template class StackEngine<8>;

}  // namespace veltra
