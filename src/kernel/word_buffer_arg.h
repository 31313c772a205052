// The output buffer of a row fill, acquired through the buffer protocol and held for the call.
#pragma once

#include "kernel/py.h"
#include "verdicts/word_buffer.h"

namespace veltra::py {

class AcquiredBuffer {
 public:
  // Requests full shape, stride and format information, read-only allowed, and checks in order:
  // an exporter at all (the interpreter's own TypeError), shape, strides, u32 items, alignment.
  // Writability is left to the write.
  explicit AcquiredBuffer(PyObject* obj);
  ~AcquiredBuffer();
  AcquiredBuffer(const AcquiredBuffer&) = delete;
  AcquiredBuffer& operator=(const AcquiredBuffer&) = delete;

  const WordBuffer& words() const { return words_; }

 private:
  Py_buffer view_{};
  WordBuffer words_;
};

}  // namespace veltra::py
