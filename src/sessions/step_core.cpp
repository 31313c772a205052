#include "sessions/step_core.h"

#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "lexer/dense_dfa.h"
#include "sessions/sess_registry.h"

namespace veltra {

template <std::size_t N>
SessStep<N>::SessStep(KernelVerdictsImpl<N>& v)
    : v_(v),
      tabs_(v.sess_tabs),
      memos_(v.memos),
      eng_(v.tab, v.memos),
      rules_(v.rules()),
      buf_(v.sess_registry.step_buffers) {}

template <std::size_t N>
std::size_t SessStep<N>::lex(BytesView text, bool at_end, std::vector<LexSpan>& spans,
                             std::int32_t* pending_state) const {
  std::size_t g = 0;
  while (g < text.size()) {
    std::int32_t s = v_.tab.dfa_start;
    std::size_t last = kDead;
    std::int32_t last_state = -1;
    std::size_t i = g;
    for (; i < text.size(); ++i) {
      s = dense_step(v_.tab.trans, s, static_cast<std::uint8_t>(text[i]));
      if (s == -1) break;
      if (tabs_.accepting(s)) {
        last = i + 1;
        last_state = s;
      }
    }
    if (i == text.size() && !at_end) {  // alive at the end: pending
      *pending_state = s;
      return g;
    }
    if (last == kDead) return kDead;
    spans.push_back({g, last, last_state});
    g = last;
  }
  return g;
}

template <std::size_t N>
bool SessStep<N>::step_core(SessScratch& sc, std::int64_t token) {
  const auto eos = static_cast<std::int64_t>(sc.eos_id);
  if (sc.status == kComplete) return token == eos;
  if (token == eos) {
    if (sc.status == kActive) return false;
    sc.status = kComplete;
    return true;
  }
  const auto bytes = tabs_.token_bytes(token);
  if (!bytes || bytes->empty()) return false;

  buf_.text.assign(sc.remainder);
  buf_.text.append(*bytes);
  buf_.spans.clear();
  std::int32_t rest_state = -1;
  const std::size_t pending = lex(buf_.text, false, buf_.spans, &rest_state);
  if (pending == kDead) return false;

  // The advances compose into one edit of the starting chain: drop its last old_pops states,
  // append pushes. A state pushed for one lexeme and popped for a later one never reaches it.
  std::uint32_t k = sc.kidx;
  std::size_t old_pops = 0;
  buf_.pushes.clear();
  const BytesView text(buf_.text);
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
  if (!tail_ok(k, rest, rest_state)) return false;
  const std::uint8_t status = derive_status(k, rest);

  // A successful advance never pops the bottom state, so the chain outlives every pop.
  if (old_pops >= sc.chain.size())
    fail_internal("session step pops " + std::to_string(old_pops) + " states of a chain of " +
                  std::to_string(sc.chain.size()));
  sc.chain.resize(sc.chain.size() - old_pops);
  sc.chain.insert(sc.chain.end(), buf_.pushes.begin(), buf_.pushes.end());
  sc.remainder.assign(rest);
  sc.kidx = k;
  sc.status = status;
  return true;
}

template <std::size_t N>
bool SessStep<N>::tail_ok(std::uint32_t k, BytesView remainder, std::int32_t state) {
  if (state == -1) return false;
  // A live ignored terminal passes whatever the parser allows.
  return rules_.partial_viable(remainder, at(v_.live, state),
                               eng_.allowed_at(k) | v_.ignored_mask);
}

template <std::size_t N>
std::uint8_t SessStep<N>::derive_status(std::uint32_t k, BytesView remainder) {
  if (const std::uint8_t* memo = memos_.status.find(KidxRemainderView{k, remainder})) return *memo;
  std::uint8_t status;
  if (remainder.empty())
    status = !eng_.eos_at(k) ? kActive : eng_.allowed_at(k).any() ? kAccepting : kGrammarEnd;
  else
    status = status_of_lexemes(k, remainder);
  memos_.status.insert(KidxRemainder{k, Bytes(remainder)}, status);
  return status;
}

template <std::size_t N>
std::uint8_t SessStep<N>::status_of_lexemes(std::uint32_t k, BytesView remainder) {
  // The remainder lexed as the end of the input: every lexeme must complete.
  buf_.end_spans.clear();
  if (lex(remainder, true, buf_.end_spans, nullptr) == kDead) return kActive;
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
