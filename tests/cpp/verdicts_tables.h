// Hand-made LALR tables for the verdict engine tests: a table in a few lines of shifts, reduces
// and gotos, in the byte format the constructor takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "sessions/kernel_verdicts.h"

namespace veltra::testing {

class TableBuilder {
 public:
  TableBuilder(std::uint32_t n_states, std::uint32_t n_terminals, std::uint32_t n_nts)
      : n_states_(n_states),
        n_terminals_(n_terminals),
        n_nts_(n_nts),
        kind_(std::size_t{n_states} * n_terminals, 0),
        arg_(kind_.size(), 0),
        goto_(std::size_t{n_states} * n_nts, -1) {}

  TableBuilder& shift(std::uint32_t s, std::uint32_t t, std::int32_t to) {
    return act(s, t, 1, to);
  }
  TableBuilder& reduce(std::uint32_t s, std::uint32_t t, std::int32_t p) { return act(s, t, 2, p); }
  TableBuilder& accept(std::uint32_t s, std::uint32_t t) { return act(s, t, 3, 0); }
  TableBuilder& act(std::uint32_t s, std::uint32_t t, std::uint8_t kind, std::int32_t arg) {
    kind_.at(std::size_t{s} * n_terminals_ + t) = kind;
    arg_.at(std::size_t{s} * n_terminals_ + t) = arg;
    return *this;
  }
  // Production p: nonterminal `nt` (0-based; its symbol id is n_terminals + nt) of rhs_len states.
  std::int32_t prod(std::uint32_t nt, std::uint32_t rhs_len) {
    return raw_prod(n_terminals_ + nt, rhs_len);
  }
  // A production with any lhs symbol, well-formed or not.
  std::int32_t raw_prod(std::uint32_t lhs, std::uint32_t rhs_len) {
    prods_.push_back({lhs, rhs_len});
    return static_cast<std::int32_t>(prods_.size() - 1);
  }
  TableBuilder& go(std::uint32_t s, std::uint32_t nt, std::int32_t to) {
    goto_.at(std::size_t{s} * n_nts_ + nt) = to;
    return *this;
  }
  std::uint32_t symbol(std::uint32_t nt) const { return n_terminals_ + nt; }

  // Arguments borrowing this builder's bytes; the builder must outlive them.
  VerdictsArgs args(std::uint32_t end_id) {
    kind_bytes_.assign(kind_.begin(), kind_.end());
    arg_bytes_ = le(arg_);
    goto_bytes_ = le(goto_);
    VerdictsArgs a;
    a.action_kind = kind_bytes_;
    a.action_arg = arg_bytes_;
    a.n_states = n_states_;
    a.n_terminals = n_terminals_;
    a.goto_table = goto_bytes_;
    a.n_nts = n_nts_;
    a.prods = prods_;
    a.end_id = end_id;
    return a;
  }

  std::unique_ptr<VerdictsByWidth> build(std::uint32_t end_id) {
    return make_verdicts(args(end_id), [] { return Lexicon(); });
  }

  static Bytes le(const std::vector<std::int32_t>& v) {
    Bytes out;
    for (auto x : v) append_le(out, x);
    return out;
  }

 private:
  std::uint32_t n_states_, n_terminals_, n_nts_;
  std::vector<std::uint8_t> kind_;
  std::vector<std::int32_t> arg_, goto_;
  std::vector<Prod> prods_;
  Bytes kind_bytes_, arg_bytes_, goto_bytes_;
};

// A caller's row buffer over `words`, as the Python boundary hands one to a fill.
inline WordBuffer contiguous(std::vector<std::uint32_t>& words) {
  WordBuffer b;
  b.data = reinterpret_cast<char*>(words.data());
  b.items = words.size();
  b.contiguous = true;
  return b;
}

// The width-1 verdict engine inside a variant the test built with few terminals.
inline VerdictEngine<1>& w1(std::unique_ptr<VerdictsByWidth>& v) {
  return std::get<KernelVerdictsImpl<1>>(*v).engine;
}

}  // namespace veltra::testing
