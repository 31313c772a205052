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

 private:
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
  explicit BreakableGuard(Breakable<Mutex>& b) : b_(b), lock_(b.m_) {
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
  Breakable<Mutex>& b_;
  L lock_;
  int unwinding_at_entry_ = std::uncaught_exceptions();
};

using MutexGuard = BreakableGuard<std::mutex, std::unique_lock<std::mutex>>;
using WriteGuard = BreakableGuard<std::shared_mutex, std::unique_lock<std::shared_mutex>>;
using ReadGuard = BreakableGuard<std::shared_mutex, std::shared_lock<std::shared_mutex>>;

}  // namespace veltra
