// Sessions from creation to free: accept and validate run step_core on a scratch copy, accept
// logs the edit for rollback, and every method finds the session's node through refresh_kidx.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/locks.h"
#include "sessions/sessions.h"
#include "sessions/step_core.h"

namespace veltra {

namespace {

// A scratch of the session at node k, its remainder's run first lexed again when the accept
// table it was lexed with has been replaced. With `lend` the scratch takes the session's
// remainder instead of a copy, which a LentRemainder gives back unless the step commits: a long
// remainder is then not copied per token.
template <std::size_t N>
SessScratch scratch_of(Session& s, std::uint32_t k, const SessStep<N>& step,
                       const SessTabs<N>& tabs, bool lend) {
  if (s.run.accept_version != tabs.accept_version) s.run = step.run_of(s.remainder);
  SessScratch sc{s.chain, {}, s.run, s.remainder_hash, k, s.eos_id, s.status};
  if (lend)
    sc.remainder = std::move(s.remainder);
  else
    sc.remainder = s.remainder;
  return sc;
}

// A live session ready to step: the registry, the Memos and then the SessTabs read lock held,
// and a scratch of the session at its current node (see scratch_of for `lend`).
template <std::size_t N>
struct Stepping {
  Stepping(KernelVerdictsImpl<N>& v, std::uint64_t sid, bool lend)
      : at(v, sid),
        s(at.s),
        tabs(v.sess.tabs_mu),
        step(v),
        sc(scratch_of(s, at.k, step, v.sess.tabs, lend)) {}

  LockedSession<N> at;
  Session& s;
  ReadGuard tabs;
  SessStep<N> step;
  SessScratch sc;
};

// The session's remainder, lent to a step's scratch (Stepping with `lend`) and given back on
// every exit but a commit, exceptions included: a step leaves the old remainder as the scratch's
// first size() bytes, unless it displaced it into `displaced` (which an empty one leaves empty).
class LentRemainder {
 public:
  LentRemainder(Session& s, SessScratch& sc) : s_(s), sc_(sc), size_(sc.remainder.size()) {}
  ~LentRemainder() {
    if (committed_) return;
    if (displaced.empty()) {
      sc_.remainder.resize(std::min(size_, sc_.remainder.size()));
      s_.remainder = std::move(sc_.remainder);
    } else {
      s_.remainder = std::move(displaced);
    }
  }
  LentRemainder(const LentRemainder&) = delete;
  LentRemainder& operator=(const LentRemainder&) = delete;

  std::size_t size() const { return size_; }
  // From here the session takes the scratch's remainder, and an undo entry the displaced one.
  void commit() { committed_ = true; }

  Bytes displaced;

 private:
  Session& s_;
  SessScratch& sc_;
  std::size_t size_;
  bool committed_ = false;
};

// The undo entry of the step from `s` to `next`, taken before `s` changes, for an old remainder
// of `old_size` bytes; a remainder the step displaced is moved in once the entry is logged.
SessUndo undo_of(const Session& s, const SessScratch& next, std::size_t old_size) {
  const auto [old_end, new_end] =
      std::mismatch(s.chain.begin(), s.chain.end(), next.chain.begin(), next.chain.end());
  SessUndo u;
  u.popped.assign(old_end, s.chain.end());
  u.n_pushed = static_cast<std::uint32_t>(next.chain.end() - new_end);
  u.remainder_len = old_size;
  u.run = s.run;
  u.remainder_hash = s.remainder_hash;
  u.prev_token = s.prev_token;
  u.n_generated = s.n_generated;
  u.status = s.status;
  return u;
}

// The chain's largest length while the last m entries of the log are undone, or an internal
// failure when one of them does not fit.
std::size_t undone_chain_room(const Session& s, std::uint64_t m) {
  std::size_t len = s.chain.size(), room = len;
  for (auto it = s.log.rbegin(); it != s.log.rbegin() + static_cast<std::ptrdiff_t>(m); ++it) {
    if (it->n_pushed > len) fail_internal("session undo entry does not fit its session");
    len = len - it->n_pushed + it->popped.size();
    room = std::max(room, len);
  }
  return room;
}

// Nothing after the reserve allocates, so an entry is undone whole or not at all.
void undo(Session& s, SessUndo& u) {
  const bool cut = u.remainder.empty();
  if (u.n_pushed > s.chain.size() || (cut && u.remainder_len > s.remainder.size()))
    fail_internal("session undo entry does not fit its session");
  s.chain.reserve(s.chain.size() - u.n_pushed + u.popped.size());
  s.chain.resize(s.chain.size() - u.n_pushed);
  s.chain.insert(s.chain.end(), u.popped.begin(), u.popped.end());
  if (cut)
    s.remainder.resize(u.remainder_len);
  else
    s.remainder = std::move(u.remainder);
  s.run = u.run;
  s.remainder_hash = u.remainder_hash;
  s.status = u.status;
  s.prev_token = u.prev_token;
  s.n_generated = u.n_generated;
}

}  // namespace

template <std::size_t N>
std::uint64_t session_new(KernelVerdictsImpl<N>& v, std::span<const std::uint32_t> chain,
                          std::uint32_t eos_id) {
  // Refused before any lock: a state outside the tables would fail inside them and break the
  // registry and Memos locks for good.
  v.engine.check_stack(chain);
  Session s;
  s.chain.assign(chain.begin(), chain.end());
  s.eos_id = eos_id;

  ReadGuard tabs(v.sess.tabs_mu);
  if (!v.sess.tabs.is_set())
    fail_value("session tables not set (set_token_bytes / set_dfa_accept first)");
  MutexGuard reg(v.sess.registry_mu);
  MutexGuard memos(v.engine.memos_mu);
  SessStep<N> step(v);
  const std::uint32_t k = refresh_kidx(v.engine.memos, step.engine(), s);
  s.run = step.run_of({});
  s.status = step.derive_status(k, {}, s.remainder_hash, s.run);
  const std::uint64_t sid = v.sess.registry.next_sid;
  v.sess.registry.sessions.insert(sid, std::move(s));
  ++v.sess.registry.next_sid;  // only once the session is in: a failed insert uses up no id
  return sid;
}

template <std::size_t N>
std::uint32_t session_accept(KernelVerdictsImpl<N>& v, std::uint64_t sid, std::int64_t token) {
  // The scratch takes the session's remainder, and `lent` gives it back unless the step commits.
  Stepping<N> st(v, sid, true);
  Session& s = st.s;
  SessScratch& sc = st.sc;
  LentRemainder lent(s, sc);
  if (!st.step.step_core(sc, token, &lent.displaced)) {
    ++v.sess.registry.counters.rejects;
    return 0;
  }
  // Everything that may allocate comes before the commit, which then cannot fail half-way.
  const bool unbound =
      !v.engine.memos.bindings.find(KidxRemainderView{sc.kidx, sc.remainder, sc.remainder_hash});
  s.log.push_back(undo_of(s, sc, lent.size()));
  if (!lent.displaced.empty()) s.log.back().remainder = std::move(lent.displaced);
  lent.commit();
  s.chain = std::move(sc.chain);
  s.remainder = std::move(sc.remainder);
  s.run = sc.run;
  s.remainder_hash = sc.remainder_hash;
  s.kidx = sc.kidx;
  s.gen = v.engine.memos.gen;
  s.status = sc.status;
  s.prev_token = token;
  if (token != static_cast<std::int64_t>(s.eos_id)) ++s.n_generated;
  ++v.sess.registry.counters.accepts;

  return kAcceptOk | (s.status == kComplete ? kAcceptComplete : 0) | (unbound ? kAcceptUnbound : 0);
}

template <std::size_t N>
std::uint64_t session_validate(KernelVerdictsImpl<N>& v, std::uint64_t sid,
                               std::span<const std::int64_t> tokens) {
  Stepping<N> st(v, sid, false);
  std::uint64_t count = 0;
  for (std::int64_t t : tokens) {
    if (!st.step.step_core(st.sc, t)) break;
    ++count;
  }
  return count;
}

template <std::size_t N>
void session_rollback(KernelVerdictsImpl<N>& v, std::uint64_t sid, std::uint64_t n) {
  MutexGuard reg(v.sess.registry_mu);
  Session& s = find_session(v.sess.registry, sid);
  const std::uint64_t m = std::min<std::uint64_t>(n, s.log.size());
  // The restored chain is re-interned on next use; interning is deterministic, so it gets the
  // node it had, unless reset_interning ran in between. Dropped first, so that a rollback that
  // fails part-way leaves no node cached for a chain it changed.
  // Room for every undo first, so that the rollback allocates nothing once it has begun: it
  // undoes all m entries or, out of memory, none.
  s.chain.reserve(undone_chain_room(s, m));
  if (m > 0) s.kidx = -1;
  for (std::uint64_t i = 0; i < m; ++i) {
    undo(s, s.log.back());
    s.log.pop_back();
  }
}

template <std::size_t N>
void session_reset(KernelVerdictsImpl<N>& v, std::uint64_t sid) {
  session_rollback(v, sid, std::numeric_limits<std::uint64_t>::max());
}

template <std::size_t N>
bool session_free(KernelVerdictsImpl<N>& v, std::uint64_t sid) {
  std::optional<Session> gone;
  {
    MutexGuard reg(v.sess.registry_mu);
    gone = v.sess.registry.sessions.take(sid);
  }
  return gone.has_value();  // the session and its log are freed here, after the lock
}

template <std::size_t N>
SessState session_state(KernelVerdictsImpl<N>& v, std::uint64_t sid) {
  LockedSession<N> at(v, sid);
  return SessState{at.k, at.s.remainder, at.s.status, at.s.n_generated, at.s.prev_token};
}

#define VELTRA_INSTANTIATE(N)                                                                    \
  template std::uint64_t session_new<N>(KernelVerdictsImpl<N>&, std::span<const std::uint32_t>,  \
                                        std::uint32_t);                                          \
  template std::uint32_t session_accept<N>(KernelVerdictsImpl<N>&, std::uint64_t, std::int64_t); \
  template std::uint64_t session_validate<N>(KernelVerdictsImpl<N>&, std::uint64_t,              \
                                             std::span<const std::int64_t>);                     \
  template void session_rollback<N>(KernelVerdictsImpl<N>&, std::uint64_t, std::uint64_t);       \
  template void session_reset<N>(KernelVerdictsImpl<N>&, std::uint64_t);                         \
  template bool session_free<N>(KernelVerdictsImpl<N>&, std::uint64_t);                          \
  template SessState session_state<N>(KernelVerdictsImpl<N>&, std::uint64_t);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
