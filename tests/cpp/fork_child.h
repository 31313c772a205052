// Cases run in a forked child, for faults that freeze the process they happen in.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/locks.h"
#include "walker/walk_pool.h"

namespace veltra {

// This compiler's ASan runtime can deadlock a forked child on its own allocator lock when another
// thread allocates during the fork.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkUnderAsan = true;
#else
inline constexpr bool kForkUnderAsan = false;
#endif
inline constexpr const char* kForkUnderAsanText =
    "this compiler's ASan runtime can deadlock a forked child on its own allocator lock";

// The exit code of f run in a forked child; -1 when the child died, hanging ones included. The
// fork handlers are those module initialisation installs.
inline int in_child(const std::function<int()>& f) {
  install_lock_fork_handlers();
  install_walk_pool_fork_handler();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a hang ends as a death by SIGALRM
    _exit(f());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks 60 times while another thread keeps calling `busy`; every child must run `child` to exit
// code 0: none may find a lock held for ever.
inline void fork_while(const std::function<void()>& busy, const std::function<int()>& child) {
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop.load()) busy();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int failed_at = -1;
  for (int i = 0; i < 60 && failed_at < 0; ++i)
    if (in_child(child) != 0) failed_at = i;
  stop = true;
  t.join();
  EXPECT_EQ(failed_at, -1);
}

}  // namespace veltra
