/*
 * Builds a heap type from its slot list, and on failure replaces the pending error with a
 * RuntimeError that names the class and chains the original error as its cause.
 */
#include "kernel/kernel_class.h"

#include <string>

namespace veltra::py {

PyObject* make_class(const char* class_name, const char* spec_name, const char* doc,
                     std::size_t basicsize, newfunc tp_new, destructor tp_dealloc,
                     PyMethodDef* methods, PyGetSetDef* getset) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  // The zero itemsize makes these fixed-size objects whose layout is given by basicsize.
  PyType_Spec spec = {spec_name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type) return type;
  // The error is fetched and normalised so it can become the cause of the RuntimeError.
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  const std::string text = std::string("An error occurred while initializing class ") + class_name;
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  // Setting the RuntimeError and fetching it again gives an exception instance to attach the cause
  // to.
  PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v) PyException_SetCause(v2, v);  // steals v
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_Restore(t2, v2, tb2);
  return nullptr;
}

}  // namespace veltra::py
