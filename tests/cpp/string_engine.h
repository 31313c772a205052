// A small engine with sessions for the tests that step, bind and fill: one string terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "sessions/sessions.h"
#include "verdicts_tables.h"

namespace veltra::testing {

using Stack = std::vector<std::uint32_t>;

// What the parser of a StringEngine takes: one STRING, any number of them, or any number of
// triples of them (X: STRING STRING STRING, reduced on the next terminal: the chain shrinks).
enum class Strings { kOne, kMany, kTriples };

inline TableBuilder strings_parser(Strings p) {
  if (p != Strings::kTriples) {
    TableBuilder b(2, 2, 0);
    b.shift(0, 0, 1).accept(1, 1);
    if (p == Strings::kMany) b.shift(1, 0, 1);
    return b;
  }
  TableBuilder b(5, 2, 1);
  const std::int32_t x = b.prod(0, 3);
  b.shift(0, 0, 1).shift(1, 0, 2).shift(2, 0, 3).reduce(3, 0, x).reduce(3, 1, x);
  b.go(0, 0, 4).go(4, 0, 4).shift(4, 0, 1).accept(4, 1);
  return b;
}

// One terminal STRING = '"' a* '"' (0) and the end (1). Tokens: 0 '"', 1 "aaaa".
struct StringEngine {
  std::unique_ptr<VerdictsByWidth> v;
  KernelVerdictsImpl<1>* impl;

  explicit StringEngine(Strings parser = Strings::kOne) {
    TableBuilder b = strings_parser(parser);
    std::vector<std::int32_t> trans(3 * 256, -1);
    trans[0 * 256 + '"'] = 1;
    trans[1 * 256 + 'a'] = 1;
    trans[1 * 256 + '"'] = 2;
    const Bytes trans_bytes = TableBuilder::le(trans);
    VerdictsArgs a = b.args(1);
    a.trans = trans_bytes;
    a.live = {{1}, {1}, {1}};
    v = make_verdicts(std::move(a), [] { return Lexicon(); });
    impl = &std::get<KernelVerdictsImpl<1>>(*v);
    set_dfa_accept(*impl, TableBuilder::le({-1, -1, 0}), {{}, {}, {1}});
    set_token_bytes(*impl, "\"aaaa", TableBuilder::le({0, 1, 5}));
  }
  Session& session(std::uint64_t sid) { return *impl->sess.registry.sessions.find(sid); }
  // session_fill into a one-word row: the entry handle, or -1 for an unbound pair.
  std::int64_t fill(std::uint64_t sid) {
    std::vector<std::uint32_t> row(1);
    return session_fill(*impl, sid, contiguous(row));
  }
};

// Everything of a session that a call may change, and the engine's session counters.
inline auto observed(StringEngine& e, std::uint64_t sid) {
  const Session& s = e.session(sid);
  const auto& c = e.impl->sess.registry.counters;
  std::vector<std::tuple<std::vector<std::uint32_t>, Bytes, std::uint64_t, std::uint32_t,
                         std::uint64_t, std::int64_t, std::uint32_t, std::uint8_t>>
      log;
  for (const SessUndo& u : s.log)
    log.emplace_back(u.popped, u.remainder, u.remainder_len, u.n_pushed, u.remainder_hash,
                     u.prev_token, u.n_generated, u.status);
  return std::make_tuple(s.chain, s.remainder, s.remainder_hash,
                         std::make_tuple(s.run.state, s.run.accept_end, s.run.accept_state),
                         s.status, s.n_generated, s.prev_token, log, c.accepts, c.rejects);
}

}  // namespace veltra::testing
