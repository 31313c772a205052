/*
 * Implements the scalar, bytes and sequence checks behind the converters: range-checked integers,
 * sequence validation with a bounded capacity hint, and the shared TypeError and ValueError texts.
 */
#include "kernel/convert.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kernel/process_objects.h"

namespace veltra::py {

namespace {

template <class T>
T ranged(PyObject* obj) {
  // PyLong_AsLongLong itself rejects non-integers and values beyond long long, and the range check
  // below narrows the result to T.
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) throw ErrorSet{};
  // For T = uint8_t, 300 fails this check and -1 does too, while 255 passes.
  if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
      v > static_cast<long long>(std::numeric_limits<T>::max()))
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<T>(v);
}

}  // namespace

void raise_cast(PyObject* obj, const char* target) {
  raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be cast as '" + target + "'");
}

void raise_str_refused() {
  raise(PyExc_TypeError, "a str is not accepted as a sequence");
}

void raise_tuple_length(std::size_t expected, Py_ssize_t given) {
  raise(PyExc_ValueError, "expected tuple of length " + std::to_string(expected) +
                              ", but got tuple of length " + std::to_string(given));
}

void require_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise_str_refused();
  if (PyList_Check(obj) || PyTuple_Check(obj)) return;
  // Anything other than a list or a tuple goes through an isinstance check against
  // collections.abc.Sequence, and a failure of that check itself propagates.
  const int is = PyObject_IsInstance(obj, sequence_abc());
  if (is < 0) throw ErrorSet{};
  if (!is) raise_cast(obj, "Sequence");
}

std::size_t capacity_hint(PyObject* obj) {
  constexpr Py_ssize_t kMaxHint = 4096;
  if (PyList_Check(obj)) return static_cast<std::size_t>(PyList_Size(obj));
  if (PyTuple_Check(obj)) return static_cast<std::size_t>(PyTuple_Size(obj));
  const Py_ssize_t n = PyObject_Size(obj);
  // A failing or absent __len__ gives -1, so its error is cleared and the clamp turns it into 0,
  // while a claimed length of 10^9 is cut to 4096.
  if (n < 0) PyErr_Clear();
  return static_cast<std::size_t>(std::clamp<Py_ssize_t>(n, 0, kMaxHint));
}

std::uint64_t as_u64(PyObject* obj) {
  // Through __index__ first: 3.11's unsigned conversion does not call it.
  Ref index = Ref::take(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // An all-ones result is a real value unless an error is also pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorSet{};
  return v;
}

std::int64_t as_i64(PyObject* obj) {
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) throw ErrorSet{};
  return v;
}

std::uint32_t as_u32(PyObject* obj) {
  return ranged<std::uint32_t>(obj);
}
std::uint16_t as_u16(PyObject* obj) {
  return ranged<std::uint16_t>(obj);
}
std::int32_t as_i32(PyObject* obj) {
  return ranged<std::int32_t>(obj);
}

BytesView as_exact_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) raise_cast(obj, "bytes");
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) throw ErrorSet{};
  return BytesView(data, static_cast<std::size_t>(n));
}

Bytes as_byte_string(PyObject* obj) {
  // Copies through the borrowed view, so a bytes subclass is taken in one piece as well.
  if (PyBytes_Check(obj)) return Bytes(as_exact_bytes(obj));
  if (PyByteArray_Check(obj))
    return Bytes(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
  Bytes out;
  for_each_item(
      obj, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) { out.push_back(static_cast<char>(ranged<std::uint8_t>(item))); });
  return out;
}

PyObject* as_dict(PyObject* obj) {
  // Only the type is checked here; the dict is returned still borrowed.
  if (!PyDict_Check(obj)) raise_cast(obj, "dict");
  return obj;
}

}  // namespace veltra::py
