// Allocations that fail on demand: this test binary replaces the global operator new.
#pragma once

#include <new>

namespace veltra::testing {

// From now on this thread's allocations fail from the n-th on (0: the next); n < 0: none fail.
void fail_allocations_from(long n);

// Runs `step` with its first allocation failing, then again with its second failing, and so on
// until it runs through; after the n-th failure calls `failed(n)`. Returns the failures.
template <class Step, class Failed>
long fail_each_allocation(Step&& step, Failed&& failed) {
  struct FailingFrom {
    explicit FailingFrom(long n) { fail_allocations_from(n); }
    ~FailingFrom() { fail_allocations_from(-1); }
  };
  for (long n = 0;; ++n) {
    try {
      FailingFrom failing(n);
      step();
      return n;
    } catch (const std::bad_alloc&) {
      failed(n);
    }
  }
}

}  // namespace veltra::testing
