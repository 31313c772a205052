// The replaced global operator new and delete of alloc_failure.h, in a file of their own so that
// no caller's inlining pairs the malloc of one with the free of the other.
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace veltra::testing {
thread_local long allocations_until_failure = -1;
}  // namespace veltra::testing

void* operator new(std::size_t size) {
  long& left = veltra::testing::allocations_until_failure;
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
