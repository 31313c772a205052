// The walk pool: dedicated worker threads shared by every parallel walk of the process, and the
// one process-wide slot that holds it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra {

class WalkPool {
 public:
  // Starts n workers; each runs start_hook(index) once first, if given. Throws when a thread cannot
  // be started, after stopping the ones already running.
  WalkPool(std::size_t n, std::function<void(std::size_t)> start_hook);
  // Stops the workers once they are idle.
  ~WalkPool();
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Calls f(i) once for every i below n on the workers while the calling thread (never a worker)
  // waits. Returns only when no call runs any more; then rethrows the first failure, if any. After
  // a failure no further index is started.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f);

 private:
  struct Job {
    const std::function<void(std::size_t)>* f;
    std::size_t n;
    std::size_t next = 0;
    std::size_t running = 0;
    std::exception_ptr error;
    std::condition_variable done;
    bool exhausted() const { return next >= n || error; }
  };

  void stop_and_join();
  void work(std::size_t index, const std::function<void(std::size_t)>& start_hook);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;  // jobs with indices left to hand out, oldest first
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Registers the fork handler of the pool slot; later calls do nothing. Module initialisation calls
// it, with the interpreter lock held, before any walk can run.
void install_walk_pool_fork_handler();

// The shared pool for `requested` workers (at least 2), built or rebuilt when the wanted size
// (the smaller of it and the processor count) changes or the process forked; none when fewer
// than two processors are available or the build fails. `nice` is used only by a build.
std::shared_ptr<WalkPool> walk_pool(std::uint64_t requested, std::uint64_t nice);

}  // namespace veltra
