// KernelVerdictsImpl<N>: what a KernelVerdicts holds at width N, its verdict engine and the state
// of its decoding sessions side by side.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <variant>

#include "codec/lexicon.h"
#include "sessions/session_state.h"
#include "verdicts/verdicts.h"

namespace veltra {

// Lock order, over the engine's locks and the sessions'. Every method converts its arguments
// before its first lock and releases in reverse.
//   the engine's own methods:           as at VerdictEngine
//   uploads:                            sess.tabs_mu (write) alone
//   session_rollback, _reset, _free:    sess.registry_mu alone
//   session_state, session_walk_inputs: sess.registry_mu, engine.memos_mu
//   session_bind:                       check_handle, then sess.registry_mu, engine.memos_mu
//   session_fill:                       sess.registry_mu, engine.memos_mu, engine.entry_store_mu
//                                       (read) in the row fill
//   session_stats:                      sess.registry_mu, engine.memos_mu
//   clear_bindings:                     engine.memos_mu alone
//   session_new:                        sess.tabs_mu (read), sess.registry_mu, engine.memos_mu
//   session_accept, session_validate:   sess.registry_mu, engine.memos_mu, sess.tabs_mu (read)
// The last two disagree on sess.tabs_mu, which is safe only because both run with the
// interpreter lock held from start to end, so they never wait on each other.
template <std::size_t N>
struct KernelVerdictsImpl {
  static constexpr std::size_t width = N;

  KernelVerdictsImpl(VerdictTables&& t, const VerdictsArgs& a) : engine(std::move(t), a) {}

  VerdictEngine<N> engine;
  SessionState<N> sess;
};

using VerdictsByWidth = std::variant<KernelVerdictsImpl<1>, KernelVerdictsImpl<2>,
                                     KernelVerdictsImpl<4>, KernelVerdictsImpl<8>>;

// The constructor's checks in order (verdict_tables, then the width), then the engine of the
// width n_terminals needs. Builds nothing on failure.
std::unique_ptr<VerdictsByWidth> make_verdicts(VerdictsArgs args,
                                               const std::function<Lexicon()>& read_lexicon);

}  // namespace veltra
