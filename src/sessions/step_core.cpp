#include "sessions/step_core.h"

#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "lexer/dense_dfa.h"
#include "sessions/sess_registry.h"

namespace veltra {

template <std::size_t N>
SessStep<N>::SessStep(KernelVerdictsImpl<N>& v)
    : v_(v.engine),
      tabs_(v.sess.tabs),
      memos_(v.engine.memos),
      eng_(v.engine.tab, v.engine.memos),
      rules_(v.engine.rules()),
      buf_(v.sess.registry.step_buffers) {}

template <std::size_t N>
bool SessStep<N>::extend(LexRun& run, std::size_t offset, BytesView bytes) const {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    run.state = dense_step(v_.tab.trans, run.state, static_cast<std::uint8_t>(bytes[i]));
    if (run.state == -1) return false;
    if (tabs_.accepting(run.state)) {
      run.accept_end = offset + i + 1;
      run.accept_state = run.state;
    }
  }
  return true;
}

template <std::size_t N>
LexRun SessStep<N>::run_of(BytesView remainder) const {
  LexRun run{v_.tab.dfa_start, LexRun::kNoAccept, -1, tabs_.accept_version};
  // A remainder is what a run left pending, and the transitions never change.
  if (!extend(run, 0, remainder)) fail_internal("a session remainder kills the lexer");
  return run;
}

template <std::size_t N>
std::size_t SessStep<N>::lex(BytesView text, std::size_t from, bool at_end,
                             std::vector<LexSpan>& spans, LexRun* pending) const {
  std::size_t g = from;
  while (g < text.size()) {
    LexRun run{v_.tab.dfa_start, LexRun::kNoAccept, -1, tabs_.accept_version};
    const bool alive = extend(run, 0, text.substr(g));
    if (alive && !at_end) {
      *pending = run;
      return g;
    }
    if (run.accept_end == LexRun::kNoAccept) return kDead;
    spans.push_back({g, g + run.accept_end, run.accept_state});
    g += run.accept_end;
  }
  return g;
}

template <std::size_t N>
bool SessStep<N>::step_core(SessScratch& sc, std::int64_t token, Bytes* displaced) {
  const auto eos = static_cast<std::int64_t>(sc.eos_id);
  if (sc.status == kComplete) return token == eos;
  if (token == eos) {
    if (sc.status == kActive) return false;
    sc.status = kComplete;
    return true;
  }
  const auto bytes = tabs_.token_bytes(token);
  if (!bytes || bytes->empty()) return false;

  LexRun run = sc.run;
  if (extend(run, sc.remainder.size(), *bytes)) {
    // Nothing completes: the remainder grows by the token's bytes, in place, and is cut back
    // if the tail test refuses it.
    const std::size_t old_size = sc.remainder.size();
    sc.remainder.append(*bytes);
    if (!tail_ok(sc.kidx, sc.remainder, run.state)) {
      sc.remainder.resize(old_size);
      return false;
    }
    const std::uint64_t hash = ExtendingHash::extend(sc.remainder_hash, *bytes);
    sc.status = derive_status(sc.kidx, sc.remainder, hash, run);
    sc.run = run;
    sc.remainder_hash = hash;
    return true;
  }
  // The remainder's lexeme ends at its last accept point; lexing goes on from there.
  if (run.accept_end == LexRun::kNoAccept) return false;
  buf_.text.assign(sc.remainder);
  buf_.text.append(*bytes);
  const BytesView text(buf_.text);
  buf_.spans.assign({{0, run.accept_end, run.accept_state}});
  const std::size_t pending = lex(text, run.accept_end, false, buf_.spans, &run);
  if (pending == kDead) return false;

  // The advances compose into one edit of the starting chain: drop its last old_pops states,
  // append pushes. A state pushed for one lexeme and popped for a later one never reaches it.
  std::uint32_t k = sc.kidx;
  std::size_t old_pops = 0;
  buf_.pushes.clear();
  for (const LexSpan& sp : buf_.spans) {
    const std::int32_t t = terminal_of(sp, text, k);
    if (t < 0) return false;
    if (v_.ignored_mask.test(static_cast<std::uint32_t>(t))) continue;
    const auto adv = eng_.advance_core(k, static_cast<std::uint32_t>(t));
    if (!adv) return false;
    for (std::uint32_t p = 0; p < adv->pops; ++p) {
      if (!buf_.pushes.empty())
        buf_.pushes.pop_back();
      else
        ++old_pops;
    }
    for (auto [state, symbol] : adv->frames) buf_.pushes.push_back(state);
    k = adv->kidx;
  }

  const BytesView rest = text.substr(pending);
  if (!tail_ok(k, rest, run.state)) return false;
  const std::uint64_t hash = ExtendingHash::of(rest);
  const std::uint8_t status = derive_status(k, rest, hash, run);

  // A successful advance never pops the bottom state, so the chain outlives every pop.
  if (old_pops >= sc.chain.size())
    fail_internal("session step pops " + std::to_string(old_pops) + " states of a chain of " +
                  std::to_string(sc.chain.size()));
  sc.chain.resize(sc.chain.size() - old_pops);
  sc.chain.insert(sc.chain.end(), buf_.pushes.begin(), buf_.pushes.end());
  if (displaced) *displaced = std::move(sc.remainder);
  sc.remainder.assign(rest);
  sc.run = run;
  sc.remainder_hash = hash;
  sc.kidx = k;
  sc.status = status;
  return true;
}

template <std::size_t N>
bool SessStep<N>::tail_ok(std::uint32_t k, BytesView remainder, std::int32_t state) {
  if (state == -1) return false;
  // A live ignored terminal passes whatever the parser allows.
  return rules_.partial_viable(remainder, at(v_.live, state), eng_.allowed_at(k) | v_.ignored_mask);
}

template <std::size_t N>
std::uint8_t SessStep<N>::derive_status(std::uint32_t k, BytesView remainder, std::uint64_t hash,
                                        const LexRun& run) {
  const VersionedStatus* memo = memos_.status.find(KidxRemainderView{k, remainder, hash});
  if (memo && memo->accept_version == tabs_.accept_version) return memo->status;
  std::uint8_t status;
  if (remainder.empty())
    status = !eng_.eos_at(k) ? kActive : eng_.allowed_at(k).any() ? kAccepting : kGrammarEnd;
  else
    status = status_of_lexemes(k, remainder, run);
  memos_.status.insert(KidxRemainder{k, Bytes(remainder), hash}, {tabs_.accept_version, status});
  return status;
}

template <std::size_t N>
std::uint8_t SessStep<N>::status_of_lexemes(std::uint32_t k, BytesView remainder,
                                            const LexRun& run) {
  // The remainder lexed as the end of the input: every lexeme must complete. Its first run is
  // `run`, which ends at the remainder's end.
  if (run.accept_end == LexRun::kNoAccept) return kActive;
  buf_.end_spans.clear();
  buf_.end_spans.push_back({0, run.accept_end, run.accept_state});
  if (lex(remainder, run.accept_end, true, buf_.end_spans, nullptr) == kDead) return kActive;
  for (const LexSpan& sp : buf_.end_spans) {
    const std::int32_t t = terminal_of(sp, remainder, k);
    if (t < 0) return kActive;
    if (v_.ignored_mask.test(static_cast<std::uint32_t>(t))) continue;
    const std::int64_t next = eng_.advanced(k, static_cast<std::uint32_t>(t));
    if (next < 0) return kActive;
    k = static_cast<std::uint32_t>(next);
  }
  return eng_.eos_at(k) ? kAccepting : kActive;
}

template class SessStep<1>;
template class SessStep<2>;
template class SessStep<4>;
template class SessStep<8>;

}  // namespace veltra
