// The replaced global operator new and delete of alloc_failure.h, in a file of their own so that
// no caller's inlining pairs the malloc of one with the free of the other.
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {
// Read only here: a thread_local reached from other files goes through a wrapper, which the
// sanitizers' build of this compiler can see return null during an unwind.
thread_local long allocations_until_failure = -1;
}  // namespace

void veltra::testing::fail_allocations_from(long n) {
  allocations_until_failure = n;
}

void* operator new(std::size_t size) {
  long& left = allocations_until_failure;
  if (left >= 0 && left-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
