#include "kernel/word_buffer_arg.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/errors.h"

namespace veltra::py {

namespace {

static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>);

// Unsigned 32-bit items in native or little-endian order; no format at all means unsigned bytes.
bool is_u32_format(const char* f) {
  if (!f) return false;
  for (const char* ok : {"I", "@I", "=I", "<I", "=L", "<L"})
    if (std::strcmp(f, ok) == 0) return true;
  return false;
}

bool is_c_contiguous(const Py_buffer& v) {
  Py_ssize_t expect = v.itemsize;
  for (int d = v.ndim; d-- > 0;) {
    if (v.shape[d] > 1 && v.strides[d] != expect) return false;
    expect *= v.shape[d];
  }
  return expect == v.len;
}

void check(const Py_buffer& v) {
  // A zero-dimensional buffer has no shape to fill a row along.
  if (!v.shape || v.ndim == 0) fail_buffer("shape is null");
  if (!v.strides) fail_buffer("strides is null");
  if (v.itemsize != 4 || !is_u32_format(v.format) || v.suboffsets)
    fail_buffer("buffer contents are not compatible with u32");
  if (reinterpret_cast<std::uintptr_t>(v.buf) % 4 != 0)
    fail_buffer("buffer contents are insufficiently aligned for u32");
}

}  // namespace

AcquiredBuffer::AcquiredBuffer(PyObject* obj) {
  // Shape, strides and format, but no sub-offsets: an indirect buffer's items are not where its
  // strides say, and the exporter refuses such a request itself.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) throw ErrorSet{};
  try {
    check(view_);
  } catch (...) {
    PyBuffer_Release(&view_);
    throw;
  }
  words_.data = static_cast<char*>(view_.buf);
  words_.items = static_cast<std::size_t>(view_.len / view_.itemsize);
  words_.readonly = view_.readonly != 0;
  words_.contiguous = is_c_contiguous(view_);
  words_.shape = {view_.shape, static_cast<std::size_t>(view_.ndim)};
  words_.strides = {view_.strides, static_cast<std::size_t>(view_.ndim)};
}

AcquiredBuffer::~AcquiredBuffer() {
  PyBuffer_Release(&view_);
}

}  // namespace veltra::py
