// The Python class KernelWalker.
#include "kernel/binder.h"
#include "kernel/boundary.h"
#include "kernel/kernel_class.h"

namespace veltra::py {

namespace {

// Replaced by the walker core when it lands.
struct WalkerCore {};
using WalkerObject = KernelObject<WalkerCore>;

constexpr Signature kNew{"KernelWalker.__new__()",
                         {"nodes", "trans", "accept", "n_terminals", "accepts_all", "live",
                          "dfa_start", "ignored_mask", "literal_mask", "lexicon", "aliases",
                          "slices", "lazy_scanner"},
                         9};

PyObject* walker_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    bind(kNew, args, kwargs);
    raise(PyExc_NotImplementedError, "KernelWalker is not built yet");
  });
}

PyMethodDef kMethods[] = {{nullptr, nullptr, 0, nullptr}};

PyGetSetDef kGetSet[] = {
    {"width", kernel_width<WalkerCore>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* walker_class() {
  static PyObject* cls = make_class(
      "KernelWalker", "builtins.KernelWalker",
      "KernelWalker(nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, "
      "ignored_mask, literal_mask, lexicon=None, aliases=None, slices=None, lazy_scanner=None)"
      "\n--\n\n",
      sizeof(WalkerObject), walker_new, kernel_dealloc<WalkerCore>, kMethods, kGetSet);
  return cls;
}

}  // namespace veltra::py
