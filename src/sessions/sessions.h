// The session operations of a verdict engine: the table uploads, the lifecycle and undo, and the
// bindings, fills and statistics. Each takes its locks in the order written at KernelVerdictsImpl
// and releases them before returning; none touches a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/locks.h"
#include "common/term_mask.h"
#include "sessions/kernel_verdicts.h"
#include "verdicts/stack_engine.h"
#include "verdicts/word_buffer.h"

namespace veltra {

// ---- uploads: sess.tabs_mu (write) alone, and only for the replacement
template <std::size_t N>
void set_token_bytes(KernelVerdictsImpl<N>& v, BytesView blob, BytesView offsets);
template <std::size_t N>
void set_dfa_accept(KernelVerdictsImpl<N>& v, BytesView accept,
                    const std::vector<std::vector<std::uint64_t>>& accepts_all);

// ---- lifecycle and undo
// Result bits of session_accept; 0 is a rejection.
inline constexpr std::uint32_t kAcceptOk = 1;
inline constexpr std::uint32_t kAcceptComplete = 2;
inline constexpr std::uint32_t kAcceptUnbound = 4;

struct SessState {
  std::uint32_t kidx;
  Bytes remainder;
  std::uint8_t status;
  std::uint32_t n_generated;
  std::int64_t prev_token;
};

template <std::size_t N>
std::uint64_t session_new(KernelVerdictsImpl<N>& v, std::span<const std::uint32_t> chain,
                          std::uint32_t eos_id);
template <std::size_t N>
std::uint32_t session_accept(KernelVerdictsImpl<N>& v, std::uint64_t sid, std::int64_t token);
template <std::size_t N>
std::uint64_t session_validate(KernelVerdictsImpl<N>& v, std::uint64_t sid,
                               std::span<const std::int64_t> tokens);
template <std::size_t N>
void session_rollback(KernelVerdictsImpl<N>& v, std::uint64_t sid, std::uint64_t n);
template <std::size_t N>
void session_reset(KernelVerdictsImpl<N>& v, std::uint64_t sid);
template <std::size_t N>
bool session_free(KernelVerdictsImpl<N>& v, std::uint64_t sid);
template <std::size_t N>
SessState session_state(KernelVerdictsImpl<N>& v, std::uint64_t sid);

// ---- bindings, fills and statistics
template <std::size_t N>
struct WalkInputs {
  TermMask<N> allowed;
  Bytes remainder;
};

struct SessStats {
  SessCounters counters;
  std::uint64_t sessions;
  std::uint64_t bindings;
};

template <std::size_t N>
void session_bind(KernelVerdictsImpl<N>& v, std::uint64_t sid, std::uint64_t handle);
// The bound handle, or -1 when the session's pair is unbound (the buffer is then untouched).
template <std::size_t N>
std::int64_t session_fill(KernelVerdictsImpl<N>& v, std::uint64_t sid, const WordBuffer& out);
template <std::size_t N>
WalkInputs<N> session_walk_inputs(KernelVerdictsImpl<N>& v, std::uint64_t sid);
template <std::size_t N>
void clear_bindings(KernelVerdictsImpl<N>& v);
template <std::size_t N>
SessStats session_stats(KernelVerdictsImpl<N>& v);

// ---- shared by the operations above
// The live session `sid`, else ValueError "unknown session". Caller holds sess.registry_mu.
inline Session& find_session(SessRegistry& reg, std::uint64_t sid) {
  Session* s = reg.sessions.find(sid);
  if (!s) fail_value("unknown session");
  return *s;
}
// The session's node in the current generation, re-interned from its chain when the cache is
// stale (after reset_interning or a rollback). Caller holds memos_mu.
template <std::size_t N>
std::uint32_t refresh_kidx(Memos<N>& memos, StackEngine<N>& eng, Session& s) {
  if (s.gen == memos.gen && s.kidx >= 0) return static_cast<std::uint32_t>(s.kidx);
  const std::uint32_t k = eng.intern_chain(s.chain);
  s.kidx = k;
  s.gen = memos.gen;
  return k;
}

// A live session at its current node, with the registry and the Memos locked (in that order)
// for as long as this lives.
template <std::size_t N>
struct LockedSession {
  LockedSession(KernelVerdictsImpl<N>& v, std::uint64_t sid)
      : reg(v.sess.registry_mu),
        s(find_session(v.sess.registry, sid)),
        memos(v.engine.memos_mu),
        eng(v.engine.tab, v.engine.memos),
        k(refresh_kidx(v.engine.memos, eng, s)) {}

  MutexGuard reg;
  Session& s;
  MutexGuard memos;
  StackEngine<N> eng;
  std::uint32_t k;
};

}  // namespace veltra
