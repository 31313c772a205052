#include "walker/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace veltra {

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

}  // namespace veltra
