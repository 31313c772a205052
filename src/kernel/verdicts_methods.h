// What the method files of KernelVerdicts share: dispatch to the width-specialised core, the mask
// result, and the session methods (verdicts_sessions.cpp) for the class's method table.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "common/term_mask.h"
#include "kernel/kernel_class.h"
#include "kernel/py.h"
#include "sessions/kernel_verdicts.h"

namespace veltra::py {

// Runs f on the width-specialised core of `self`: its engine and its sessions.
template <class F>
decltype(auto) visit_core(PyObject* self, F&& f) {
  return std::visit(std::forward<F>(f), core_of<VerdictsByWidth>(self));
}
// Runs f on the verdict engine of that core.
template <class F>
decltype(auto) visit_engine(PyObject* self, F&& f) {
  return visit_core(self, [&](auto& core) -> decltype(auto) { return f(core.engine); });
}

template <std::size_t N>
Ref mask_list(const TermMask<N>& m) {
  return int_list(m.w);
}

// Function types of the two method kinds; `FastMethod f;` declares a method f.
using FastMethod = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
using NoArgsMethod = PyObject*(PyObject* self, PyObject*);

FastMethod set_token_bytes, set_dfa_accept, session_new, session_free, session_accept,
    session_validate, session_rollback, session_reset, session_state, session_bind, session_fill,
    session_walk_inputs;
NoArgsMethod clear_bindings, session_stats;

}  // namespace veltra::py
