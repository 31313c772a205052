/*
 * Implements the error helpers and result builders of the kernel's interpreter view. Every builder
 * hands a fresh CPython object to Ref::take, so a NULL from the interpreter turns into an ErrorSet
 * throw with the Python exception already pending.
 */
#include "kernel/py.h"

namespace veltra::py {

void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw ErrorSet{};
}

void rethrow() {
  // A call can report failure without setting an error. A SystemError is set in that case, so the
  // boundary never returns NULL with nothing pending.
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "veltra_core: call failed without an error");
  throw ErrorSet{};
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::take(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) rethrow();
  return std::string(s, static_cast<std::size_t>(n));
}

Ref int_(std::int64_t v) {
  return Ref::take(PyLong_FromLongLong(v));
}
Ref uint_(std::uint64_t v) {
  return Ref::take(PyLong_FromUnsignedLongLong(v));
}
Ref bool_(bool v) {
  return Ref::borrow(v ? Py_True : Py_False);
}
Ref bytes_(std::string_view b) {
  return Ref::take(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}
Ref str_(std::string_view s) {
  return Ref::take(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref list_(Py_ssize_t n) {
  return Ref::take(PyList_New(n));
}
void list_set(const Ref& list, Py_ssize_t i, Ref item) {
  PyList_SetItem(list.get(), i, item.release());
}

}  // namespace veltra::py
