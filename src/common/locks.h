// Locks that stay broken once an internal failure has unwound through a guard holding them: the
// state they protect may be half-updated, so every later taker fails instead of reading it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/errors.h"

namespace veltra {

inline constexpr const char* kBrokenLockText =
    "veltra_core lock is broken by an earlier internal failure";

template <class Mutex>
class Breakable {
 public:
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 protected:
  template <class M, class L>
  friend class BreakableGuard;
  Mutex m_;
  std::atomic<bool> broken_{false};
};

using BreakableMutex = Breakable<std::mutex>;
using BreakableSharedMutex = Breakable<std::shared_mutex>;

// L is std::unique_lock (exclusive) or std::shared_lock (shared).
template <class Mutex, class L>
class BreakableGuard {
 public:
  explicit BreakableGuard(Breakable<Mutex>& b) : b_(b), lock_(counted(b.m_)) {
    if (b_.broken()) {
      lock_.unlock();
      fail_internal(kBrokenLockText);
    }
  }
  ~BreakableGuard() {
    if (std::uncaught_exceptions() > unwinding_at_entry_ && internal_failure_in_flight())
      b_.broken_.store(true, std::memory_order_release);
  }
  BreakableGuard(const BreakableGuard&) = delete;
  BreakableGuard& operator=(const BreakableGuard&) = delete;

 private:
  static L counted(Mutex& m) {
    count_internal_failures();
    return L(m);
  }

  Breakable<Mutex>& b_;
  L lock_;
  int unwinding_at_entry_ = std::uncaught_exceptions();
};

// A breakable mutex that walks take without the interpreter lock, listed while it lives in a
// process-wide registry. A fork first takes every listed mutex and releases them in both processes
// once the copy is made, so a child never inherits one held by a thread it does not have, nor the
// half-written state behind it; what was built before the fork stays usable in the child. Taking
// them all cannot deadlock: a thread holding one waits for nothing else (the interpreter lock
// included) and never takes a second.
class ForkSafeMutex : public Breakable<std::mutex> {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

 private:
  friend struct ForkSafeRegistry;
  ForkSafeMutex* prev_ = nullptr;
  ForkSafeMutex* next_ = nullptr;
};

// Registers the registry's fork handlers; later calls do nothing. Module initialisation calls it,
// with the interpreter lock held, before any walk can run.
void install_lock_fork_handlers();

using MutexGuard = BreakableGuard<std::mutex, std::unique_lock<std::mutex>>;
using WriteGuard = BreakableGuard<std::shared_mutex, std::unique_lock<std::shared_mutex>>;
using ReadGuard = BreakableGuard<std::shared_mutex, std::shared_lock<std::shared_mutex>>;

}  // namespace veltra
