/*
 * Translates the core's error types into pending Python exceptions and reports internal failures
 * on stderr before raising the process-wide internal-failure class.
 */
#include "kernel/boundary.h"

#include <unistd.h>

#include <cstdio>

#include "kernel/process_objects.h"

namespace veltra::py {

void set_kernel_error(const KernelError& e) {
  // ValueError is the starting value, and each listed kind replaces it.
  PyObject* type = PyExc_ValueError;
  switch (e.kind) {
    case ErrorKind::Value:
      type = PyExc_ValueError;
      break;
    case ErrorKind::Type:
      type = PyExc_TypeError;
      break;
    case ErrorKind::Overflow:
      type = PyExc_OverflowError;
      break;
    case ErrorKind::Buffer:
      type = PyExc_BufferError;
      break;
  }
  PyErr_SetString(type, e.text.c_str());
}

namespace {
const char* failure_text(const InternalFailure& f) {
  // An empty message falls back to a fixed text, so neither the report nor the exception is ever
  // blank.
  return f.text().empty() ? "veltra_core internal failure" : f.text().c_str();
}
}  // namespace

void report_internal_failure(const InternalFailure& f) {
  const auto& w = f.where();
  // gettid gives the kernel thread id, which tells apart reports coming from worker threads.
  std::fprintf(stderr, "veltra_core: internal failure on thread %ld at %s:%u (%s): %s\n",
               static_cast<long>(gettid()), w.file_name(), static_cast<unsigned>(w.line()),
               w.function_name(), failure_text(f));
  std::fflush(stderr);
}

void set_internal_failure(const InternalFailure& f) {
  report_internal_failure(f);
  PyErr_SetString(internal_failure_type(), failure_text(f));
}

}  // namespace veltra::py
