// The LALR(1) tables of a verdict engine, copied from the host once and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/lexicon.h"
#include "common/checked.h"
#include "common/errors.h"

namespace veltra {

// Action kinds of `action_kind`; any other value acts as an error.
enum ActionKind : std::uint8_t { kActError = 0, kActShift = 1, kActReduce = 2, kActAccept = 3 };

struct Prod {
  std::uint32_t lhs;      // a nonterminal id: n_terminals <= lhs < n_terminals + n_nts
  std::uint32_t rhs_len;  // stack states a reduction pops
  friend bool operator==(const Prod&, const Prod&) = default;
};

struct Action {
  std::uint8_t kind;
  std::int32_t arg;  // next state for a shift, production index for a reduce
};

struct VerdictTables {
  std::vector<std::uint8_t> action_kind;  // n_states x n_terminals
  std::vector<std::int32_t> action_arg;   // same shape
  std::vector<std::int32_t> goto_table;   // n_states x n_nts; negative = no transition
  std::vector<Prod> prods;
  std::vector<std::int32_t> trans;  // lexer DFA, rows of 256; -1 dead
  std::uint64_t n_states = 0;
  std::uint64_t n_terminals = 0;
  std::uint64_t n_nts = 0;
  std::uint32_t end_id = 0;
  std::int32_t dfa_start = 0;
  Lexicon lexicon;

  // States from the host are refused before they reach a table; a state out of range here can
  // only come from a shift or goto entry that breaks the tables' own invariants.
  Action action(std::uint32_t s, std::uint64_t t) const {
    const std::uint64_t i = cell(s, t, n_terminals, "terminal");
    return {at(action_kind, i), at(action_arg, i)};
  }

  const Prod& prod(std::int32_t p) const { return at(prods, p); }

  std::int32_t goto_of(std::uint32_t s, std::uint32_t lhs) const {
    if (lhs < n_terminals)
      fail_internal("production lhs " + std::to_string(lhs) + " is a terminal");
    return at(goto_table, cell(s, lhs - n_terminals, n_nts, "nonterminal column"));
  }

 private:
  // Row s, column c of an n_states x width table. Both are checked first so that the product
  // can neither overflow nor land in a neighbouring row.
  std::uint64_t cell(std::uint32_t s, std::uint64_t c, std::uint64_t width,
                     const char* what) const {
    if (s >= n_states) fail_index(s, n_states, std::source_location::current());
    if (c >= width)
      fail_internal(std::string(what) + " " + std::to_string(c) + " is not below " +
                    std::to_string(width));
    return std::uint64_t{s} * width + c;
  }
};

}  // namespace veltra
