// The decoding sessions of a verdict engine and their counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/hashing.h"
#include "common/room.h"

namespace veltra {

// Session status values. derive_status gives the first three; only an accepted end-of-sequence
// token sets COMPLETE.
enum SessStatus : std::uint8_t {
  kActive = 0,      // the end of sequence is not acceptable here
  kAccepting = 1,   // it is, and terminals are still allowed (or a lexeme is pending)
  kGrammarEnd = 2,  // it is, the remainder is empty and no terminal is allowed
  kComplete = 3,    // an end-of-sequence token was accepted
};

// What lexing a remainder from dfa_start has established: the state after it and its last accept
// point. A step resumes the remainder's run from here, so it lexes only the new token's bytes
// (and, when a lexeme completes, the bytes after its accept point again); the status of the
// remainder starts from it too. It depends on the accept table (SessTabs::accept_version), not
// on the token bytes.
struct LexRun {
  static constexpr std::uint64_t kNoAccept = static_cast<std::uint64_t>(-1);
  std::int32_t state = -1;               // after the whole remainder; a remainder never dies
  std::uint64_t accept_end = kNoAccept;  // just after the last accepting byte; kNoAccept: none
  std::int32_t accept_state = -1;        // the state there
  std::uint64_t accept_version = 0;      // the accept table it was lexed with
};

// What one accepted token changed, so that a rollback can restore the session exactly. Only the
// edit of the chain is kept (the states after the common prefix of old and new chain), never the
// whole chain.
struct SessUndo {
  std::vector<std::uint32_t> popped;  // old chain past the common prefix, in chain order
  // The old remainder. Inside a long lexeme (a string) every token extends the remainder; a copy
  // per token would make the log grow with the square of the lexeme's length, so when the new
  // remainder extends the old one only the old length is kept, and the rollback cuts the
  // remainder it finds back to it. Otherwise the old bytes are kept, never empty (an empty
  // remainder is a prefix of every other), so empty bytes mean "cut to remainder_len".
  Bytes remainder;
  std::uint64_t remainder_len = 0;
  LexRun run;                        // the old remainder's run
  std::uint64_t remainder_hash = 0;  // and its ExtendingHash
  std::int64_t prev_token = -1;
  std::uint32_t n_pushed = 0;  // new chain length minus the common prefix
  std::uint32_t n_generated = 0;
  std::uint8_t status = kActive;
};

struct Session {
  std::vector<std::uint32_t> chain;  // raw parser stack, root first; never empty
  Bytes remainder;                   // the pending, not yet completed lexeme
  LexRun run;                        // the remainder's run
  std::uint64_t remainder_hash = 0;  // the remainder's ExtendingHash (0: empty)
  std::vector<SessUndo> log;         // one entry per accepted token, oldest first
  std::int64_t kidx = -1;            // cached node of `chain`; negative: none cached
  std::uint64_t gen = 0;             // Memos generation the cached node belongs to
  std::int64_t prev_token = -1;
  std::uint32_t n_generated = 0;  // accepted tokens other than eos_id
  std::uint32_t eos_id = 0;
  std::uint8_t status = kActive;
};

struct SessCounters {
  std::uint64_t fills_hit = 0;
  std::uint64_t fills_miss = 0;
  std::uint64_t accepts = 0;
  std::uint64_t rejects = 0;
  std::uint64_t binds = 0;
};

// A completed lexeme of the step core's text.
struct SessLexSpan {
  std::size_t start, end;  // end exclusive
  std::int32_t state;      // DFA state after the lexeme's last byte
};

// The step core's working buffers, kept across steps so that an accept does not allocate them
// anew for every token.
struct SessStepBuffers {
  Bytes text;
  std::vector<SessLexSpan> spans, end_spans;
  std::vector<std::uint32_t> pushes;
};

// Guarded by SessionState::registry_mu.
struct SessRegistry {
  ErasingTable<HashMap<std::uint64_t, Session>> sessions;  // session_free erases
  SessStepBuffers step_buffers;  // lent to the SessStep of the step in progress
  std::uint64_t next_sid = 1;    // ids are never given out twice
  SessCounters counters;         // only ever grow
};

}  // namespace veltra
