#include "walker/walk_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "walker/processors.h"

namespace veltra {

WalkPool::WalkPool(std::size_t n, std::function<void(std::size_t)> start_hook) {
  workers_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i)
      workers_.emplace_back([this, i, start_hook] { work(i, start_hook); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

WalkPool::~WalkPool() {
  stop_and_join();
}

void WalkPool::stop_and_join() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void WalkPool::work(std::size_t index, const std::function<void(std::size_t)>& start_hook) {
  if (start_hook) start_hook(index);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and idle
    Job* job = jobs_.front();
    if (job->exhausted()) {
      jobs_.pop_front();
      continue;
    }
    const std::size_t i = job->next++;
    ++job->running;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*job->f)(i);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !job->error) job->error = failure;
    if (--job->running == 0 && job->exhausted()) job->done.notify_all();
  }
}

void WalkPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  Job job;
  job.f = &f;
  job.n = n;
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back(&job);
  wake_.notify_all();
  job.done.wait(lock, [&] { return job.running == 0 && job.exhausted(); });
  if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
  lock.unlock();
  if (job.error) std::rethrow_exception(job.error);
}

namespace {

struct PoolSlot {
  std::mutex mu;
  std::size_t threads = 0;
  pid_t pid = 0;
  std::shared_ptr<WalkPool> pool;
};

// Constant-initialised, so that no first use exists for a fork to catch half-done, and never
// destroyed: idle workers live until the process ends.
union SlotStorage {
  constexpr SlotStorage() : slot() {}
  ~SlotStorage() {}
  PoolSlot slot;
};
constinit SlotStorage g_slot;

PoolSlot& slot() {
  return g_slot.slot;
}

// Run by each worker as it starts: sets the nice value of that thread alone. A refused change
// leaves the worker at its inherited priority.
struct WorkerStartHook {
  int nice;  // 1 to 19
  void operator()(std::size_t) const {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  }
};

}  // namespace

void install_walk_pool_fork_handler() {
  static constinit std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // A fork while another thread holds the slot's mutex would leave the child's locked: give the
  // child a fresh one, and abandon the parent's pool, whose threads do not exist there, without
  // touching it.
  pthread_atfork(nullptr, nullptr, [] {
    PoolSlot& s = slot();
    new (&s.mu) std::mutex;
    new (&s.pool) std::shared_ptr<WalkPool>;
  });
}

std::shared_ptr<WalkPool> walk_pool(std::uint64_t requested, std::uint64_t nice) {
  const auto n = available_processors();
  if (!n || *n < 2) return nullptr;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*n, requested));
  const pid_t pid = getpid();
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.pool && s.pid != pid) new std::shared_ptr<WalkPool>(std::move(s.pool));  // abandoned
  if (s.pool && s.threads == want) return s.pool;
  std::function<void(std::size_t)> hook;
  if (nice != 0) hook = WorkerStartHook{static_cast<int>(std::min<std::uint64_t>(nice, 19))};
  std::shared_ptr<WalkPool> fresh;
  try {
    fresh = std::make_shared<WalkPool>(want, std::move(hook));
  } catch (...) {
    return nullptr;
  }
  s.threads = want;
  s.pid = pid;
  s.pool = fresh;
  return fresh;
}

}  // namespace veltra
