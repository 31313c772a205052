// Bindings of a session's (node, remainder) pair to a registered entry, the warm fill through
// them, the walk inputs of a miss, and the session counters.
#include "common/locks.h"
#include "sessions/sessions.h"

namespace veltra {

// Binds the session's node, remainder and remainder hash to a handle, so fills of any session with
// that same key use the entry. check_handle runs before LockedSession takes a lock, so an unknown
// handle fails with none held.
template <std::size_t N>
void session_bind(KernelVerdictsImpl<N>& v, std::uint64_t sid, std::uint64_t handle) {
  v.engine.check_handle(handle);
  LockedSession<N> at(v, sid);
  // Handles are below 2^32: check_handle passed. Last write wins.
  v.engine.memos.bindings.insert(KidxRemainder{at.k, at.s.remainder, at.s.remainder_hash},
                                 static_cast<std::uint32_t>(handle));
  ++v.sess.registry.counters.binds;
}

template <std::size_t N>
std::int64_t session_fill(KernelVerdictsImpl<N>& v, std::uint64_t sid, const WordBuffer& out) {
  // Returns the bound handle after writing its row into out, or -1 with nothing written when the
  // key has no binding.
  LockedSession<N> at(v, sid);
  const std::uint32_t* bound =
      v.engine.memos.bindings.find(KidxRemainderView{at.k, at.s.remainder, at.s.remainder_hash});
  if (!bound) {
    ++v.sess.registry.counters.fills_miss;
    return -1;
  }
  const std::uint32_t h = *bound;
  // End of sequence is offered only where it is acceptable: kActive forbids it, and kComplete has
  // already taken it.
  const bool eos_ok = at.s.status == kAccepting || at.s.status == kGrammarEnd;
  v.engine.fill_bits_memo(h, at.k, eos_ok ? std::int64_t{at.s.eos_id} : -1, out);
  ++v.sess.registry.counters.fills_hit;  // not reached when the write failed
  return h;
}

template <std::size_t N>
WalkInputs<N> session_walk_inputs(KernelVerdictsImpl<N>& v, std::uint64_t sid) {
  LockedSession<N> at(v, sid);
  return WalkInputs<N>{at.eng.allowed_at(at.k), at.s.remainder};
}

template <std::size_t N>
void clear_bindings(KernelVerdictsImpl<N>& v) {
  // Drops every binding and leaves the sessions alone; each fill misses until session_bind runs
  // again.
  MutexGuard memos(v.engine.memos_mu);
  v.engine.memos.bindings.clear();
}

template <std::size_t N>
SessStats session_stats(KernelVerdictsImpl<N>& v) {
  MutexGuard reg(v.sess.registry_mu);
  // The counters and session count are read under the registry lock; the binding count, zero here,
  // is filled in once the Memos lock, taken second as the lock order requires, is held.
  SessStats st{v.sess.registry.counters, v.sess.registry.sessions.size(), 0};
  MutexGuard memos(v.engine.memos_mu);
  st.bindings = v.engine.memos.bindings.size();
  return st;
}

#define VELTRA_INSTANTIATE(N)                                                                      \
  template void session_bind<N>(KernelVerdictsImpl<N>&, std::uint64_t, std::uint64_t);             \
  template std::int64_t session_fill<N>(KernelVerdictsImpl<N>&, std::uint64_t, const WordBuffer&); \
  template WalkInputs<N> session_walk_inputs<N>(KernelVerdictsImpl<N>&, std::uint64_t);            \
  template void clear_bindings<N>(KernelVerdictsImpl<N>&);                                         \
  template SessStats session_stats<N>(KernelVerdictsImpl<N>&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
