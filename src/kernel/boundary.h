// Where core errors become Python exceptions. Every entry point from the interpreter runs its body
// inside `guarded`, so no C++ exception ever crosses into C; only the forced unwind by which an
// exiting interpreter ends a thread goes on, through the interpreter's frames to the thread start.
#pragma once

#include <exception>
#include <new>

#include "common/errors.h"
#include "kernel/py.h"

namespace veltra::py {

void set_kernel_error(const KernelError& e);
// The standard-error report of an internal failure: thread, source location, message.
void report_internal_failure(const InternalFailure& f);
// Writes the report (thread, location, message) to stderr, then sets the internal-failure
// exception: a BaseException subclass, so `except Exception` does not swallow it.
void set_internal_failure(const InternalFailure& f);

// Not noexcept: a forced unwind reaching a noexcept frame would call std::terminate.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const ErrorSet&) {
  } catch (const KernelError& e) {
    set_kernel_error(e);
  } catch (const InternalFailure& f) {
    set_internal_failure(f);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_failure(InternalFailure(e.what()));
  } catch (...) {
    rethrow_forced_unwind();
    set_internal_failure(InternalFailure("veltra_core internal failure"));
  }
  return nullptr;
}

}  // namespace veltra::py
