// The shape both Python classes share: an object holding one heap-allocated core and its width,
// created from a type spec named under "builtins", with a read-only `width`.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/py.h"

namespace veltra::py {

template <class Core>
struct KernelObject {
  PyObject_HEAD Core* core;
  std::uint64_t width;
};

template <class Core>
void kernel_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<KernelObject<Core>*>(self);
  delete obj->core;
  obj->core = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

template <class Core>
PyObject* kernel_width(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<KernelObject<Core>*>(self)->width);
}

// Allocates an instance of `type` owning `core`.
template <class Core>
PyObject* kernel_alloc(PyTypeObject* type, std::unique_ptr<Core> core, std::uint64_t width) {
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = tp_alloc(type, 0);
  if (!self) throw ErrorSet{};
  auto* obj = reinterpret_cast<KernelObject<Core>*>(self);
  obj->core = core.release();
  obj->width = width;
  return self;
}

template <class Core>
Core& core_of(PyObject* self) {
  return *reinterpret_cast<KernelObject<Core>*>(self)->core;
}

// Builds the class object from its spec parts once per process; failures come back as
// RuntimeError "An error occurred while initializing class <name>" with the cause attached.
PyObject* make_class(const char* class_name, const char* spec_name, const char* doc,
                     std::size_t basicsize, newfunc tp_new, destructor tp_dealloc,
                     PyMethodDef* methods, PyGetSetDef* getset);

// The class object of Core, created on first use with the read-only `width`; a failed build is
// tried again by the next call. The strings must be literals: the type keeps pointing at them.
template <class Core>
PyObject* kernel_class(const char* class_name, const char* spec_name, const char* doc,
                       newfunc tp_new, PyMethodDef* methods) {
  static PyGetSetDef getset[] = {
      {"width", kernel_width<Core>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyObject* cls = nullptr;
  if (!cls)
    cls = make_class(class_name, spec_name, doc, sizeof(KernelObject<Core>), tp_new,
                     kernel_dealloc<Core>, methods, getset);
  return cls;
}

// The two class objects, created on first use.
PyObject* walker_class();
PyObject* verdicts_class();

}  // namespace veltra::py
