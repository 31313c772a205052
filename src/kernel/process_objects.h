// Objects the kernel keeps for the life of the process, beside the module object (module.cpp). The
// first module initialisation makes them, with the interpreter lock held; later reads take no lock.
// They are not made on first use: a first use that calls into Python may release the interpreter
// lock while it holds a C++ initialisation guard, and a second thread would then wait on that
// guard holding the interpreter lock.
#pragma once

#include "kernel/py.h"

namespace veltra::py {

// collections.abc.Sequence
PyObject* sequence_abc();
// The internal-failure exception class: a BaseException subclass, never a module attribute.
PyObject* internal_failure_type();

}  // namespace veltra::py
