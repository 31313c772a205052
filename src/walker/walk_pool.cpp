#include "walker/walk_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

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

WalkPool::~WalkPool() { stop_and_join(); }

namespace {

// How long idle workers and a waiting caller spin before they sleep.
constexpr auto kSpin = std::chrono::microseconds(500);

// Spins until done() or kSpin has passed; true when done() held. The spinner yields its processor
// every few microseconds to any thread that has work for it, so a pool as large as the machine
// does not starve its own workers.
template <class F>
bool spin_until(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned k = 0;; ++k) {
    if (done()) return true;
    if (k % 64 == 63) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sched_yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

void WalkPool::stop_and_join() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    posted_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void WalkPool::work(std::size_t index, const std::function<void(std::size_t)>& start_hook) {
  if (start_hook) start_hook(index);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stop_) {
      std::uint64_t seen = posted_.load(std::memory_order_relaxed);
      lock.unlock();
      const bool posted =
          spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; });
      lock.lock();
      if (!posted && jobs_.empty() && !stop_) {
        seen = posted_.load(std::memory_order_relaxed);
        ++sleepers_;
        wake_.wait(lock, [&] {
          return stop_ || !jobs_.empty() || posted_.load(std::memory_order_relaxed) != seen;
        });
        --sleepers_;
      }
      continue;
    }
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
    if (--job->running == 0 && job->exhausted()) {
      job->finished.store(true, std::memory_order_release);
      job->done.notify_all();
    }
  }
}

void WalkPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  Job job;
  job.f = &f;
  job.n = n;
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back(&job);
  posted_.fetch_add(1, std::memory_order_release);
  if (sleepers_ > 0) wake_.notify_all();
  lock.unlock();
  spin_until([&] { return job.finished.load(std::memory_order_acquire); });
  lock.lock();
  job.done.wait(lock, [&] { return job.running == 0 && job.exhausted(); });
  if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
  lock.unlock();
  if (job.error) std::rethrow_exception(job.error);
}

namespace {

// The CPU limit of one cgroup directory, if it sets one.
std::optional<std::size_t> quota_in(const std::string& dir, bool v2) {
  std::uint64_t quota = 0, period = 0;
  if (v2) {
    std::ifstream f(dir + "/cpu.max");
    std::string q;
    if (!(f >> q >> period) || q == "max") return std::nullopt;
    try {
      quota = std::stoull(q);
    } catch (...) {
      return std::nullopt;
    }
  } else {
    std::ifstream fq(dir + "/cpu.cfs_quota_us"), fp(dir + "/cpu.cfs_period_us");
    long long q = -1;
    if (!(fq >> q) || !(fp >> period) || q <= 0) return std::nullopt;
    quota = static_cast<std::uint64_t>(q);
  }
  if (period == 0) return std::nullopt;
  return std::max<std::uint64_t>(quota / period, 1);
}

// The tightest quota on the way from the process's cgroup up to the root.
std::optional<std::size_t> cgroup_limit() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  std::optional<std::size_t> limit;
  auto tighten = [&](const std::string& mount, std::string path, bool v2) {
    for (;;) {
      if (auto q = quota_in(mount + path, v2)) limit = limit ? std::min(*limit, *q) : *q;
      if (path.empty() || path == "/") return;
      path.resize(path.rfind('/'));
    }
  };
  while (std::getline(f, line)) {
    // hierarchy-id:controllers:path
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      tighten("/sys/fs/cgroup", path, true);
    } else {
      std::stringstream ss(controllers);
      for (std::string c; std::getline(ss, c, ',');)
        if (c == "cpu") {
          tighten("/sys/fs/cgroup/cpu", path, false);
          tighten("/sys/fs/cgroup/cpu,cpuacct", path, false);
        }
    }
  }
  return limit;
}

struct PoolSlot {
  std::mutex mu;
  std::size_t threads = 0;
  pid_t pid = 0;
  std::shared_ptr<WalkPool> pool;
};

PoolSlot& slot() {
  static PoolSlot* s = [] {
    auto* p = new PoolSlot;  // never destroyed: idle workers live until the process ends
    // A fork while another thread builds a pool would leave the child's mutex locked: give the
    // child a fresh one, and abandon the parent's pool, whose threads do not exist there.
    pthread_atfork(nullptr, nullptr, [] {
      PoolSlot& c = slot();
      new (&c.mu) std::mutex;
      new std::shared_ptr<WalkPool>(std::move(c.pool));
    });
    return p;
  }();
  return *s;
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

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
  // The cgroup files are read once per process: they change only with the container's setup.
  // No lock: a fork while another thread held one would leave it held in the child.
  static std::atomic<std::uint64_t> cached{0};  // pid << 32 | (limit + 1, or 0 for none)
  const auto pid = static_cast<std::uint32_t>(getpid());
  std::uint64_t c = cached.load(std::memory_order_acquire);
  if (c >> 32 != pid) {
    const auto limit = cgroup_limit();
    c = std::uint64_t{pid} << 32 |
        (limit ? std::min<std::uint64_t>(*limit, 0xfffffffe) + 1 : std::uint64_t{0});
    cached.store(c, std::memory_order_release);
  }
  if (const std::uint64_t limit = c & 0xffffffff)
    n = std::min<std::size_t>(n, static_cast<std::size_t>(limit - 1));
  if (n == 0) return std::nullopt;
  return n;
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
