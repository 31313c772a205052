// The Python class KernelVerdicts.
#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/kernel_class.h"

namespace veltra::py {

namespace {

// Replaced by the verdict core when it lands.
struct VerdictsCore {};
using VerdictsObject = KernelObject<VerdictsCore>;

constexpr Signature kNew{"KernelVerdicts.__new__()",
                         {"action_kind", "action_arg", "n_states", "n_terminals", "goto", "n_nts",
                          "prods", "end_id", "ignored_mask", "literal_mask", "trans", "live",
                          "dfa_start", "lexicon"},
                         13};

PyObject* verdicts_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    bind(kNew, args, kwargs);
    raise(PyExc_NotImplementedError, "KernelVerdicts is not built yet");
  });
}

PyMethodDef kMethods[] = {{nullptr, nullptr, 0, nullptr}};

PyGetSetDef kGetSet[] = {
    {"width", kernel_width<VerdictsCore>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* verdicts_class() {
  static PyObject* cls = make_class(
      "KernelVerdicts", "builtins.KernelVerdicts",
      "KernelVerdicts(action_kind, action_arg, n_states, n_terminals, goto, n_nts, prods, end_id, "
      "ignored_mask, literal_mask, trans, live, dfa_start, lexicon=None)\n--\n\n",
      sizeof(VerdictsObject), verdicts_new, kernel_dealloc<VerdictsCore>, kMethods, kGetSet);
  return cls;
}

}  // namespace veltra::py
