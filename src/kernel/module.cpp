// Module initialisation: single-phase, no per-module state, owned by the first interpreter.
#include <atomic>

#include "common/locks.h"
#include "kernel/functions.h"
#include "kernel/kernel_class.h"
#include "kernel/process_objects.h"
#include "kernel/py.h"
#include "walker/walk_pool.h"

namespace veltra::py {

namespace {

constexpr long kKernelVersion = 8;

std::atomic<std::int64_t> g_owner_interpreter{-1};
// Each set once, kept for the life of the process.
PyObject* g_module = nullptr;
PyObject* g_sequence_abc = nullptr;
PyObject* g_internal_failure = nullptr;

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "veltra_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Appends `name` to __all__ (creating it when missing), then sets the attribute (stolen).
bool add_name(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return false;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ of veltra_core is not a list");
  } else if (PyObject* n = PyUnicode_FromString(name)) {
    const int appended = PyList_Append(all, n);
    Py_DECREF(n);
    if (appended == 0 && PyObject_SetAttrString(module, name, value) == 0) {
      Py_DECREF(all);
      Py_DECREF(value);
      return true;
    }
  }
  Py_DECREF(all);
  Py_DECREF(value);
  return false;
}

PyObject* function_object(PyObject* module, PyMethodDef* def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return nullptr;
  PyObject* fn = PyCFunction_NewEx(def, nullptr, name);
  Py_DECREF(name);
  return fn;
}

bool run_body(PyObject* m) {
  PyObject* walker = walker_class();
  Py_XINCREF(walker);
  if (!add_name(m, "KernelWalker", walker)) return false;
  PyObject* verdicts = verdicts_class();
  Py_XINCREF(verdicts);
  if (!add_name(m, "KernelVerdicts", verdicts)) return false;
  if (!add_name(m, kEncodeMaskDef.ml_name, function_object(m, &kEncodeMaskDef))) return false;
  if (!add_name(m, kEntryIdHexDef.ml_name, function_object(m, &kEntryIdHexDef))) return false;
  return add_name(m, "__kernel_version__", PyLong_FromLong(kKernelVersion));
}

// Makes whichever process-wide object is still missing; false with the Python error set.
bool make_process_objects() {
  if (!g_sequence_abc) {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return false;
    g_sequence_abc = PyObject_GetAttrString(abc, "Sequence");
    Py_DECREF(abc);
    if (!g_sequence_abc) return false;
  }
  if (!g_internal_failure) {
    g_internal_failure =
        PyErr_NewException("veltra_core.InternalFailure", PyExc_BaseException, nullptr);
    if (!g_internal_failure) return false;
  }
  return true;
}

}  // namespace

PyObject* sequence_abc() {
  return g_sequence_abc;
}
PyObject* internal_failure_type() {
  return g_internal_failure;
}

}  // namespace veltra::py

PyMODINIT_FUNC PyInit_veltra_core() {
  using namespace veltra::py;
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  std::int64_t expected = -1;
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "veltra_core does not support sub-interpreters: it can be initialised only "
                    "once per process, in its first interpreter "
                    "(see https://github.com/python/cpython/issues/99113)");
    return nullptr;
  }
  // Here, with the interpreter lock held, before any walk can run: a fork handler registered by a
  // walk's first use could miss a fork in progress, or find what it resets half-built.
  veltra::install_lock_fork_handlers();
  veltra::install_walk_pool_fork_handler();
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  if (!make_process_objects()) return nullptr;
  PyObject* m = PyModule_Create(&g_def);
  if (!m) return nullptr;
  if (!run_body(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  Py_INCREF(m);
  g_module = m;
  return m;
}
