/*
 * Builds the immutable tables from the host's arguments and carries out VerdictEngine's stack
 * methods. verdict_tables checks the action and goto sizes against the declared counts before the
 * lexicon is read. Each stack method validates its arguments, takes memos_mu, and runs a
 * StackEngine built for that call over memos. reset_interning swaps in an empty Memos of the next
 * generation.
 */
#include "verdicts/verdicts.h"

#include <string>

#include "common/errors.h"
#include "lexer/dense_dfa.h"

namespace veltra {

namespace {

// a x b == len, with a product beyond 64 bits matching no length.
bool is_product(std::uint64_t a, std::uint64_t b, std::uint64_t len) {
  // The builtin returns true when the product wraps. For example, 2^33 states times 2^31 terminals
  // overflows, so the check fails instead of comparing a wrapped value with len.
  std::uint64_t p;
  return !__builtin_mul_overflow(a, b, &p) && p == len;
}

}  // namespace

// build_verdicts: the tables move in unchanged, masks and live rows are cut or padded to N
// words, and the four stores start empty.
template <std::size_t N>
VerdictEngine<N>::VerdictEngine(VerdictTables&& t, const VerdictsArgs& a)
    : tab(std::move(t)),
      live(masks_from_rows<N>(a.live)),
      ignored_mask(TermMask<N>::from_words(a.ignored_mask)),
      literal_mask(TermMask<N>::from_words(a.literal_mask)) {}

// args is not const because prods is moved out of it.
VerdictTables verdict_tables(VerdictsArgs& args, const std::function<Lexicon()>& read_lexicon) {
  VerdictTables t;
  t.action_kind.assign(args.action_kind.begin(), args.action_kind.end());
  t.action_arg = words_from_le<std::int32_t>(args.action_arg);
  // Ten states and five terminals need exactly 50 kind bytes and 50 decoded args.
  if (!is_product(args.n_states, args.n_terminals, t.action_kind.size()) ||
      t.action_arg.size() != t.action_kind.size())
    fail_value("action table shape mismatch");
  t.goto_table = words_from_le<std::int32_t>(args.goto_table);
  if (!is_product(args.n_states, args.n_nts, t.goto_table.size()))
    fail_value("goto table shape mismatch");
  t.trans = words_from_le<std::int32_t>(args.trans);
  t.lexicon = read_lexicon();
  t.prods = std::move(args.prods);
  t.n_states = args.n_states;
  t.n_terminals = args.n_terminals;
  t.n_nts = args.n_nts;
  t.end_id = args.end_id;
  t.dfa_start = args.dfa_start;
  return t;
}

template <std::size_t N>
void VerdictEngine<N>::check_state(std::uint32_t s) const {
  if (s >= tab.n_states)
    fail_value("LALR state " + std::to_string(s) + " is out of range (n_states is " +
               std::to_string(tab.n_states) + ")");
}

template <std::size_t N>
void VerdictEngine<N>::check_stack(std::span<const std::uint32_t> stack) const {
  if (stack.empty()) fail_value("empty stack");
  for (std::uint32_t s : stack) check_state(s);
}

template <std::size_t N>
void VerdictEngine<N>::check_kidx(std::uint32_t kidx) const {
  if (kidx >= memos.node_count()) fail_value("unknown kidx");
}

template <std::size_t N>
std::uint32_t VerdictEngine<N>::intern_chain(std::span<const std::uint32_t> stack) {
  check_stack(stack);
  MutexGuard g(memos_mu);
  return StackEngine<N>(tab, memos).intern_chain(stack);
}

template <std::size_t N>
std::uint32_t VerdictEngine<N>::intern_child(std::int64_t parent, std::uint32_t state) {
  check_state(state);
  MutexGuard g(memos_mu);
  // The range is read under the lock because node_count grows with every intern. -1 makes the node
  // a root.
  if (parent < -1 || parent >= static_cast<std::int64_t>(memos.node_count()))
    fail_value("unknown parent kidx");
  return StackEngine<N>(tab, memos).intern_node(parent, state);
}

template <std::size_t N>
std::uint64_t VerdictEngine<N>::intern_count() {
  MutexGuard g(memos_mu);
  return memos.node_count();
}

template <std::size_t N>
void VerdictEngine<N>::reset_interning() {
  Memos<N> fresh;
  {
    MutexGuard g(memos_mu);
    // The new Memos takes the next generation number; the swap leaves the old one in fresh.
    fresh.gen = memos.gen + 1;
    std::swap(memos, fresh);
  }
  // The old generation is freed here, after the lock is released.
}

template <std::size_t N>
TermMask<N> VerdictEngine<N>::allowed_mask(std::span<const std::uint32_t> stack) {
  check_stack(stack);
  MutexGuard g(memos_mu);
  StackEngine<N> eng(tab, memos);
  // The whole stack is interned, so its nodes and the computed mask stay in the arena for later
  // calls.
  return eng.allowed_at(eng.intern_chain(stack));
}

template <std::size_t N>
TermMask<N> VerdictEngine<N>::allowed_mask_at(std::uint32_t kidx) {
  MutexGuard g(memos_mu);
  // node_count is read under the lock, as check_kidx requires.
  check_kidx(kidx);
  return StackEngine<N>(tab, memos).allowed_at(kidx);
}

template <std::size_t N>
bool VerdictEngine<N>::eos_ok(std::span<const std::uint32_t> stack) {
  check_stack(stack);
  MutexGuard g(memos_mu);
  StackEngine<N> eng(tab, memos);
  return eng.eos_at(eng.intern_chain(stack));
}

template <std::size_t N>
bool VerdictEngine<N>::eos_ok_at(std::uint32_t kidx) {
  MutexGuard g(memos_mu);
  check_kidx(kidx);
  return StackEngine<N>(tab, memos).eos_at(kidx);
}

template <std::size_t N>
std::optional<Advance> VerdictEngine<N>::advance_frames(std::uint32_t kidx, std::uint32_t t) {
  MutexGuard g(memos_mu);
  check_kidx(kidx);
  // A terminal outside the tables cannot be fed: not viable, rather than a read past the row.
  if (t >= tab.n_terminals) return std::nullopt;
  // The result is not cached in adv; the caller gets the frames and pops.
  return StackEngine<N>(tab, memos).advance_core(kidx, t);
}

// Widths 1, 2, 4 and 8, matching the extern declarations in the header.
template struct VerdictEngine<1>;
template struct VerdictEngine<2>;
template struct VerdictEngine<4>;
template struct VerdictEngine<8>;

}  // namespace veltra
