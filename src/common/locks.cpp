#include "common/locks.h"

#include <pthread.h>

namespace veltra {

namespace {

// Constant-initialised, so usable from the first constructor and in the fork handlers; the
// mutex's destructor is trivial, so nothing here is torn down at exit either.
constinit std::mutex g_registry_mu;
constinit ForkSafeMutex* g_registry_head = nullptr;

}  // namespace

// The fork handlers. Lock order: the registry mutex, then every listed mutex in list order.
struct ForkSafeRegistry {
  static void take_all() {
    g_registry_mu.lock();
    for (ForkSafeMutex* m = g_registry_head; m; m = m->next_) m->m_.lock();
  }
  // In the parent and in the child: the child's only thread is the copy of the one that forked.
  static void release_all() {
    for (ForkSafeMutex* m = g_registry_head; m; m = m->next_) m->m_.unlock();
    g_registry_mu.unlock();
  }
};

ForkSafeMutex::ForkSafeMutex() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  next_ = g_registry_head;
  if (next_) next_->prev_ = this;
  g_registry_head = this;
}

ForkSafeMutex::~ForkSafeMutex() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  (prev_ ? prev_->next_ : g_registry_head) = next_;
  if (next_) next_->prev_ = prev_;
}

void install_lock_fork_handlers() {
  static constinit std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  pthread_atfork(&ForkSafeRegistry::take_all, &ForkSafeRegistry::release_all,
                 &ForkSafeRegistry::release_all);
}

}  // namespace veltra
