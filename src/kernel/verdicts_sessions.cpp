// The session methods of KernelVerdicts: bind, convert, call the core (which takes and releases
// every kernel lock), build the result after the locks are gone.
#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/convert.h"
#include "kernel/verdicts_methods.h"
#include "kernel/word_buffer_arg.h"
#include "sessions/sessions.h"

namespace veltra::py {

namespace {

// Each Signature holds the name used in error texts, the parameter names that keyword arguments
// are matched to, and a count. Here each count equals its number of names, while the constructors'
// counts fall short by exactly their parameters that have defaults.
constexpr Signature kSetTokenBytes{"KernelVerdicts.set_token_bytes()", {"blob", "offsets"}, 2};
constexpr Signature kSetDfaAccept{"KernelVerdicts.set_dfa_accept()", {"accept", "accepts_all"}, 2};
constexpr Signature kSessionNew{"KernelVerdicts.session_new()", {"chain", "eos_id"}, 2};
constexpr Signature kSessionFree{"KernelVerdicts.session_free()", {"sid"}, 1};
constexpr Signature kSessionAccept{"KernelVerdicts.session_accept()", {"sid", "token"}, 2};
constexpr Signature kSessionValidate{"KernelVerdicts.session_validate()", {"sid", "tokens"}, 2};
constexpr Signature kSessionRollback{"KernelVerdicts.session_rollback()", {"sid", "n"}, 2};
constexpr Signature kSessionReset{"KernelVerdicts.session_reset()", {"sid"}, 1};
constexpr Signature kSessionState{"KernelVerdicts.session_state()", {"sid"}, 1};
constexpr Signature kSessionBind{"KernelVerdicts.session_bind()", {"sid", "handle"}, 2};
constexpr Signature kSessionFill{"KernelVerdicts.session_fill()", {"sid", "out"}, 2};
constexpr Signature kSessionWalkInputs{"KernelVerdicts.session_walk_inputs()", {"sid"}, 1};

// A method whose only argument is the session id.
template <class F>
PyObject* on_sid(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kw, F&& f) {
  // Inside guarded, an ErrorSet thrown by binding, conversion or result building leaves the method
  // with the Python exception already set.
  return guarded([&] {
    // convert yields one value per converter, so even the single sid comes back as a one-element
    // tuple and is unpacked.
    auto [sid] = bind(sig, args, nargs, kw).convert(as_u64);
    // f is instantiated for each width alternative of the core. Every instantiation must return
    // PyObject* so that std::visit has one result type.
    return visit_core(self, [&](auto& v) { return f(v, sid); });
  });
}

}  // namespace

PyObject* set_token_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    // Both buffers go through as_exact_bytes. The offsets are documented as n_tokens + 1
    // little-endian i32 values, so a table of 3 tokens takes 16 bytes of offsets.
    auto [blob, offsets] =
        bind(kSetTokenBytes, args, nargs, kw).convert(as_exact_bytes, as_exact_bytes);
    visit_core(self, [&](auto& v) { veltra::set_token_bytes(v, blob, offsets); });
    Py_RETURN_NONE;
  });
}

PyObject* set_dfa_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [accept, accepts_all] =
        bind(kSetDfaAccept, args, nargs, kw).convert(as_exact_bytes, seq_of(seq_of(as_u64)));
    visit_core(self, [&](auto& v) { veltra::set_dfa_accept(v, accept, accepts_all); });
    Py_RETURN_NONE;
  });
}

PyObject* session_new(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [chain, eos_id] = bind(kSessionNew, args, nargs, kw).convert(seq_of(as_u32), as_u32);
    // From here the session exists in the core, so a later failure has to remove it again.
    const std::uint64_t sid =
        visit_core(self, [&](auto& v) { return veltra::session_new(v, chain, eos_id); });
    try {
      return uint_(sid).release();
    } catch (const ErrorSet&) {  // no caller would know the session: it goes again
      visit_core(self, [&](auto& v) { veltra::session_free(v, sid); });
      throw;
    }
  });
}

PyObject* session_free(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return on_sid(kSessionFree, self, args, nargs, kw, [](auto& v, std::uint64_t sid) {
    // removed reports whether sid named a session that was there to free. It reaches Python as
    // True or False.
    const bool removed = veltra::session_free(v, sid);
    return bool_(removed).release();
  });
}

PyObject* session_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    // token is converted as a signed 64-bit integer, so a negative id passes conversion and is
    // judged by the core.
    auto [sid, token] = bind(kSessionAccept, args, nargs, kw).convert(as_u64, as_i64);
    const std::uint32_t result =
        visit_core(self, [&](auto& v) { return veltra::session_accept(v, sid, token); });
    // The result packs flags: 0 is a rejection that changed nothing, and 5, say, is bits 0 and 2,
    // an accepted token whose new state has no fill binding yet.
    return uint_(result).release();
  });
}

PyObject* session_validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [sid, tokens] = bind(kSessionValidate, args, nargs, kw).convert(as_u64, seq_of(as_i64));
    // count is the accepted prefix length. For tokens [a, b, c] where c is the first rejected, it
    // is 2, and the session itself does not move.
    const std::uint64_t count =
        visit_core(self, [&](auto& v) { return veltra::session_validate(v, sid, tokens); });
    return uint_(count).release();
  });
}

PyObject* session_rollback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [sid, n] = bind(kSessionRollback, args, nargs, kw).convert(as_u64, as_u64);
    visit_core(self, [&](auto& v) { veltra::session_rollback(v, sid, n); });
    Py_RETURN_NONE;
  });
}

PyObject* session_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return on_sid(kSessionReset, self, args, nargs, kw, [](auto& v, std::uint64_t sid) {
    veltra::session_reset(v, sid);
    Py_RETURN_NONE;
  });
}

PyObject* session_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return on_sid(kSessionState, self, args, nargs, kw, [](auto& v, std::uint64_t sid) {
    // If one of the five builders throws, the Refs already made release themselves as the
    // temporaries end, so no half-built tuple leaks. prev_token alone goes through int_, as the
    // only signed field.
    const SessState st = veltra::session_state(v, sid);
    return tuple_(uint_(st.kidx), bytes_(st.remainder), uint_(st.status), uint_(st.n_generated),
                  int_(st.prev_token))
        .release();
  });
}

PyObject* session_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [sid, handle] = bind(kSessionBind, args, nargs, kw).convert(as_u64, as_u64);
    visit_core(self, [&](auto& v) { veltra::session_bind(v, sid, handle); });
    Py_RETURN_NONE;
  });
}

PyObject* session_fill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    auto [sid, out] = bind(kSessionFill, args, nargs, kw).convert(as_u64, as_object);
    // Acquired before the session is looked up, released after the core has let its locks go.
    const AcquiredBuffer buf(out);
    // h is the bound entry's handle, or -1 with out untouched when the current pair has no
    // binding, hence the signed int.
    const std::int64_t h =
        visit_core(self, [&](auto& v) { return veltra::session_fill(v, sid, buf.words()); });
    return int_(h).release();
  });
}

PyObject* session_walk_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  return on_sid(kSessionWalkInputs, self, args, nargs, kw, [](auto& v, std::uint64_t sid) {
    // in.allowed is a TermMask of the core's width, turned into its list of words. It is paired
    // with the remainder bytes.
    const auto in = veltra::session_walk_inputs(v, sid);
    return tuple_(mask_list(in.allowed), bytes_(in.remainder)).release();
  });
}

PyObject* clear_bindings(PyObject* self, PyObject*) {
  return guarded([&] {
    visit_core(self, [](auto& v) { veltra::clear_bindings(v); });
    Py_RETURN_NONE;
  });
}

PyObject* session_stats(PyObject* self, PyObject*) {
  return guarded([&] {
    const SessStats st = visit_core(self, [](auto& v) { return veltra::session_stats(v); });
    Ref dict = Ref::take(PyDict_New());
    const std::pair<const char*, std::uint64_t> items[] = {{"fills_hit", st.counters.fills_hit},
                                                           {"fills_miss", st.counters.fills_miss},
                                                           {"accepts", st.counters.accepts},
                                                           {"rejects", st.counters.rejects},
                                                           {"binds", st.counters.binds},
                                                           {"sessions", st.sessions},
                                                           {"bindings", st.bindings}};
    // PyDict_SetItemString does not steal its value, so the temporary Ref from uint_ drops its own
    // reference at the end of the statement and the dict keeps one. On failure, the Ref holding
    // the dict frees it.
    for (auto [key, value] : items)
      if (PyDict_SetItemString(dict.get(), key, uint_(value).get()) < 0) rethrow();
    return dict.release();
  });
}

}  // namespace veltra::py
