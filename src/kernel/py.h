// The kernel's view of the interpreter: limited-API headers, an owning reference, and the marker
// exception that means "a Python exception is already set".
#pragma once

#if !defined(Py_LIMITED_API) || Py_LIMITED_API != 0x030B0000
#error "the module is built against the stable ABI of CPython 3.11"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace veltra::py {

// Thrown after a Python exception has been set; the boundary then returns NULL.
struct ErrorSet {};

// Sets `type` with `text` and throws ErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& text);
// Throws ErrorSet if a Python exception is pending (after a call that reported failure).
[[noreturn]] void rethrow();

// An owned reference: released on scope exit unless handed on with release().
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference; NULL means the call that made it failed.
  static Ref take(PyObject* o) {
    if (!o) rethrow();
    return Ref(o);
  }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// The type's __name__, for error texts.
std::string type_name(PyObject* obj);

// Result builders; each returns a new reference or throws ErrorSet.
Ref int_(std::int64_t v);
Ref uint_(std::uint64_t v);
Ref bool_(bool v);
Ref bytes_(std::string_view b);
Ref str_(std::string_view s);
Ref list_(Py_ssize_t n);
// Puts `item` at index i of a new list or tuple (stealing it).
void list_set(const Ref& list, Py_ssize_t i, Ref item);
template <class... R>
Ref tuple_(R&&... items) {
  Ref t = Ref::take(PyTuple_New(sizeof...(R)));
  Py_ssize_t i = 0;
  (PyTuple_SetItem(t.get(), i++, items.release()), ...);
  return t;
}
// A list of ints from any range of integers.
template <class Range>
Ref int_list(const Range& values) {
  Ref l = list_(static_cast<Py_ssize_t>(std::size(values)));
  Py_ssize_t i = 0;
  for (auto v : values) {
    if constexpr (std::is_signed_v<decltype(v)>)
      list_set(l, i++, int_(v));
    else
      list_set(l, i++, uint_(v));
  }
  return l;
}

// Keeps the cyclic collector from running while a result of many new, acyclic objects is built:
// a collection then could free none of them, only traverse them. The interpreter lock is held
// throughout and no Python code runs meanwhile, so no other thread sees the collector paused.
class GcPaused {
 public:
  GcPaused() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPaused(const GcPaused&) = delete;
  GcPaused& operator=(const GcPaused&) = delete;

 private:
  bool was_enabled_;
};

// First thing in a catch (...) handler: rethrows the forced unwind by which an exiting interpreter
// ends a thread that takes the interpreter lock back, so that it runs on through every frame to
// the thread's start. It is told apart as an exception that is no C++ object (no exception_ptr
// can hold it), not by a handler of its type, whose reference to that missing object the
// undefined-behaviour checks refuse.
inline void rethrow_forced_unwind() {
  if (!std::current_exception()) throw;
}

// Runs work() with the interpreter lock released; nothing inside may touch a Python object. The
// lock is taken back in plain code, not in a destructor or a handler, where the forced unwind
// would meet a frame it cannot pass. A failure of work() is carried across and rethrown once the
// lock is held again.
template <class F>
void with_gil_released(F&& work) {
  PyThreadState* const state = PyEval_SaveThread();
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    rethrow_forced_unwind();
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace veltra::py
