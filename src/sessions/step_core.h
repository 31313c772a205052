// One token through a session: its bytes lexed after the pending remainder, every completed
// lexeme fed to the parser, the new remainder tested, the new status derived.
//
// A SessStep exists only while its caller holds the registry lock, the Memos lock and the tables
// read lock (the StackEngine pattern): it reads the session tables and the engine's immutable
// tables, extends the Memos, works in the registry's step buffers, and takes no lock itself. A
// step works on a SessScratch and writes it only when the token is accepted, so a rejection
// leaves the scratch as it was (the Memos keep what the step interned and memoized).
//
// Long lexemes (a string of tens of KB) must not make every step lex the whole remainder again:
// the scratch carries the remainder's LexRun, the step resumes it over the token's bytes, and the
// status and the tail test start from the run it ends with. Only a lexeme that completes sends
// the lexer back, to its accept point. Lexing from the run and lexing the whole text from its
// start are the same computation, since the DFA is deterministic and the run holds all it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/term_mask.h"
#include "lexer/terminal_choice.h"
#include "sessions/kernel_verdicts.h"
#include "verdicts/stack_engine.h"

namespace veltra {

// The working copy of a session that step_core steps.
struct SessScratch {
  std::vector<std::uint32_t> chain;  // LALR states, root first; the stack of `kidx`
  Bytes remainder;
  LexRun run;                        // the remainder's run
  std::uint64_t remainder_hash = 0;  // and its ExtendingHash
  std::uint32_t kidx = 0;
  std::uint32_t eos_id = 0;
  std::uint8_t status = 0;
};

template <std::size_t N>
class SessStep {
 public:
  explicit SessStep(KernelVerdictsImpl<N>& v);

  StackEngine<N>& engine() { return eng_; }

  // True when the token is accepted: the scratch then holds the successor state. When the new
  // remainder does not extend the old one, the old one is moved to *displaced if given.
  bool step_core(SessScratch& sc, std::int64_t token, Bytes* displaced = nullptr);
  // ACTIVE, ACCEPTING or GRAMMAR_END of a (node, remainder) pair, memoized in Memos::status;
  // `hash` is the remainder's ExtendingHash and `run` its run.
  std::uint8_t derive_status(std::uint32_t k, BytesView remainder, std::uint64_t hash,
                             const LexRun& run);
  // The run of a remainder lexed from dfa_start under the current accept table.
  LexRun run_of(BytesView remainder) const;
  // Whether the remainder can still become a terminal the parser at k takes or skips; `state`
  // is the lexer's state after the remainder (from dfa_start), -1 when it died.
  bool tail_ok(std::uint32_t k, BytesView remainder, std::int32_t state);
  // The terminal choice with the node's allowed terminals; -1 for none.
  std::int32_t pick_viable_sess(const TermMask<N>& cand, BytesView lexeme,
                                const TermMask<N>& allowed) const {
    return rules_.pick_viable(cand, lexeme, allowed);
  }

 private:
  using LexSpan = SessLexSpan;
  static constexpr std::size_t kDead = static_cast<std::size_t>(-1);

  // Maximal munch with backtracking from position `from`, appending completed lexemes to
  // `spans`. A run that dies completes its lexeme up to the last accepting position; a run that
  // reaches the end of the text does so too when `at_end`, else it stays pending and becomes
  // *pending (its accept point relative to its start). Returns the start of the pending lexeme
  // (the text's length when none is left), or kDead when a run ends without having accepted.
  std::size_t lex(BytesView text, std::size_t from, bool at_end, std::vector<LexSpan>& spans,
                  LexRun* pending) const;
  // Feeds `bytes` to `run`, which covers the first `offset` bytes of its text; false when the
  // lexer dies, `run` then holding the last accept point.
  bool extend(LexRun& run, std::size_t offset, BytesView bytes) const;
  // The terminal the lexeme `sp` of `text` is taken as at node k; -1 for none.
  std::int32_t terminal_of(const LexSpan& sp, BytesView text, std::uint32_t k) {
    return pick_viable_sess(tabs_.candidates(sp.state), text.substr(sp.start, sp.end - sp.start),
                            eng_.allowed_at(k));
  }
  // derive_status of a non-empty remainder, without the memo.
  std::uint8_t status_of_lexemes(std::uint32_t k, BytesView remainder, const LexRun& run);

  const VerdictEngine<N>& v_;
  const SessTabs<N>& tabs_;
  Memos<N>& memos_;
  StackEngine<N> eng_;
  TerminalRules<N> rules_;
  SessStepBuffers& buf_;
};

extern template class SessStep<1>;
extern template class SessStep<2>;
extern template class SessStep<4>;
extern template class SessStep<8>;

}  // namespace veltra
