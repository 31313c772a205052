// Error types of the core. Only src/kernel/ catches them and turns them into Python exceptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

namespace veltra {

// The Python exception kind a KernelError becomes at the boundary.
enum class ErrorKind : std::uint8_t { Value, Type, Overflow, Buffer };

// An error the caller caused: bad input, with the exact text the caller sees.
struct KernelError {
  ErrorKind kind;
  std::string text;
};

[[noreturn]] inline void fail_value(std::string text) {
  throw KernelError{ErrorKind::Value, std::move(text)};
}
[[noreturn]] inline void fail_buffer(std::string text) {
  throw KernelError{ErrorKind::Buffer, std::move(text)};
}
[[noreturn]] inline void fail_overflow() {
  throw KernelError{ErrorKind::Overflow, "out of range integral type conversion attempted"};
}

// A violated invariant: a table breaking its own rules, an index out of range, a broken lock,
// a state cap. It ends the call; any kernel lock it unwinds through stays broken.
class InternalFailure {
 public:
  explicit InternalFailure(std::string text,
                           std::source_location where = std::source_location::current());
  InternalFailure(const InternalFailure& other);
  InternalFailure& operator=(const InternalFailure&) = delete;
  ~InternalFailure();

  const std::string& text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string text_;
  std::source_location where_;
  // The count of the thread that made this object, decremented wherever it dies: a failure carried
  // to another thread in an exception_ptr leaves neither thread's count wrong.
  std::shared_ptr<std::atomic<int>> owner_;
};

[[noreturn]] inline void fail_internal(
    std::string text, std::source_location where = std::source_location::current()) {
  throw InternalFailure(std::move(text), where);
}

// True while an InternalFailure object made on this thread exists (thrown and not yet destroyed),
// so a lock guard unwinding during that time can tell an internal failure from an ordinary error.
// Allocates nothing, so a guard may ask while memory has run out.
bool internal_failure_in_flight();
// Makes this thread's count of live failures, the one allocation of the two calls: a lock guard
// makes it before it locks, so that a failure under the lock does not fail to count itself.
void count_internal_failures();

}  // namespace veltra
