// Allocations that fail on demand: this test binary replaces the global operator new.
#pragma once

namespace veltra::testing {

// While a test sets it to n >= 0, this thread's allocations fail from the n-th on (0: the next).
extern thread_local long allocations_until_failure;

}  // namespace veltra::testing
