// The walk pool, its process-wide slot, the environment reader and the range split and merge of
// the parallel walk.
#include "walker/walk_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fork_child.h"
#include "group_tables.h"
#include "walker/processors.h"
#include "walker/trie.h"
#include "walker/walk_env.h"
#include "walker/walk_ranges.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;

// ---- env_usize

constexpr const char* kVar = "VELTRA_TEST_ENV_USIZE";
// Every rejected input must give back this fallback, and no accepted case parses to 77, so a case
// whose want is kDefault is exactly one that env_usize refuses.
constexpr std::uint64_t kDefault = 77;

// The name becomes the test-name suffix, value is written to the variable verbatim, and want is
// what env_usize must return for it.
struct EnvCase {
  const char* name;
  std::string value;
  std::uint64_t want;
};

class EnvUsize : public ::testing::TestWithParam<EnvCase> {};

// The variable is set with overwrite on, read, then unset so the next case and the unset test
// start from an absent variable; a failed setenv assert returns before the unsetenv.
TEST_P(EnvUsize, ReadsPlainUnsignedDecimalsElseTheDefault) {
  ASSERT_EQ(setenv(kVar, GetParam().value.c_str(), 1), 0);
  EXPECT_EQ(env_usize(kVar, kDefault), GetParam().want) << "value \"" << GetParam().value << "\"";
  unsetenv(kVar);
}

// The readable cases show the rule: white space may surround the number, one plus sign may lead
// it, leading zeros are ignored, and values up to 2^64-1 are accepted; a minus (even on zero),
// inner spaces, letters, hex, a lone sign, or a value of 2^64 or more gives the default. The
// byte-escaped cases extend the same accept-or-default split to non-ASCII input, as their names
// say.
const EnvCase kEnvCases[] = {
    {"plain", "12", 12},
    {"zero", "0", 0},
    {"spaces_and_plus", " +12 ", 12},
    {"leading_zeros", "007", 7},
    {"plus_zero", "+0", 0},
    {"ascii_white_space", "\t\n\v\f\r 5\r\n", 5},
    {"max", "18446744073709551615", UINT64_MAX},
    {"max_with_zeros", "0018446744073709551615", UINT64_MAX},
    {"two_to_64", "18446744073709551616", kDefault},
    {"far_above", "99999999999999999999999", kDefault},
    {"minus", "-5", kDefault},
    {"minus_zero", "-0", kDefault},
    {"lone_plus", "+", kDefault},
    {"lone_minus", "-", kDefault},
    {"plus_in_spaces", "  +  ", kDefault},
    {"two_plus", "++1", kDefault},
    {"plus_then_space", "+ 1", kDefault},
    {"underscore", "1_0", kDefault},
    {"trailing_letter", "12a", kDefault},
    {"hex", "0x10", kDefault},
    {"inner_space", "1 2", kDefault},
    {"trailing_plus", "1+", kDefault},
    {"empty", "", kDefault},
    {"only_spaces", " \t ", kDefault},
    {"ideographic_space",
     "\xe3\x80\x80"
     "42\xe3\x80\x80",
     42},
    {"next_line",
     "\xc2\x85"
     "9\xc2\x85",
     9},
    {"no_break_space",
     "\xc2\xa0"
     "3",
     3},
    {"ogham_space", "3\xe1\x9a\x80", 3},
    {"en_quad_and_hair_space",
     "\xe2\x80\x80"
     "8\xe2\x80\x8a",
     8},
    {"line_and_paragraph_separators",
     "\xe2\x80\xa8"
     "4\xe2\x80\xa9",
     4},
    {"narrow_and_math_spaces",
     "\xe2\x80\xaf"
     "6\xe2\x81\x9f",
     6},
    {"mixed_spaces",
     " \xe3\x80\x80\t\xc2\x85"
     "11"
     "\xc2\xa0 \xe2\x80\x85",
     11},
    {"zero_width_space_is_not_white",
     "\xe2\x80\x8b"
     "1",
     kDefault},
    {"byte_order_mark_is_not_white",
     "\xef\xbb\xbf"
     "1",
     kDefault},
    {"inner_unicode_space",
     "1\xe3\x80\x80"
     "2",
     kDefault},
    {"non_ascii_digits", "\xd9\xa1\xd9\xa2", kDefault},
    {"fullwidth_digit", "\xef\xbc\x91", kDefault},
    {"invalid_utf8_byte",
     "\xff"
     "12",
     kDefault},
    {"lone_continuation", "12\x80", kDefault},
    {"truncated_sequence", "12\xe3\x80", kDefault},
    {"overlong_space",
     "\xc0\xa0"
     "12",
     kDefault},
    {"encoded_surrogate", "12\xed\xa0\x80", kDefault},
    {"above_unicode",
     "\xf4\x90\x80\x80"
     "1",
     kDefault},
};

// The case name is used as the parameter suffix, so each name must be unique and a valid test
// identifier.
INSTANTIATE_TEST_SUITE_P(Walk, EnvUsize, ::testing::ValuesIn(kEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With the variable absent, whatever default is passed comes back, including zero.
TEST(EnvUsizeUnset, GivesTheDefault) {
  unsetenv(kVar);
  EXPECT_EQ(env_usize(kVar, kDefault), kDefault);
  EXPECT_EQ(env_usize(kVar, 0), 0u);
}

// Sets (or unsets, for nullptr) a variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved only if the variable was set; otherwise old_ stays empty and the
  // destructor unsets rather than restores.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The first block gives the defaults (threads 0, par_min 4096, nice 10). The second shows a
// trimmed value accepted for par_min and a rejected value for nice falling back to its own
// default.
TEST(EnvUsizeWalkEnv, ReadsEachVariableWithItsDefault) {
  {
    ScopedEnv t("VELTRA_WALK_THREADS", nullptr), p("VELTRA_WALK_PAR_MIN", nullptr),
        n("VELTRA_WALK_NICE", nullptr);
    const WalkEnv env = read_walk_env();
    EXPECT_EQ(env.threads, 0u);
    EXPECT_EQ(env.par_min, 4096u);
    EXPECT_EQ(env.nice, 10u);
  }
  {
    ScopedEnv t("VELTRA_WALK_THREADS", "3"), p("VELTRA_WALK_PAR_MIN", " 5 "),
        n("VELTRA_WALK_NICE", "x");
    const WalkEnv env = read_walk_env();
    EXPECT_EQ(env.threads, 3u);
    EXPECT_EQ(env.par_min, 5u);
    EXPECT_EQ(env.nice, 10u);
  }
}

// ---- WalkPool

std::size_t task_count() {
  // Each entry under /proc/self/task is one thread of this process, so the count includes the
  // test's own threads as well as any pool workers.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is `want`, or after 5 s: a joined thread may linger in /proc a moment.
std::size_t settled_task_count(std::size_t want) {
  // This polls every millisecond for up to 5 s and returns the last count even when want was never
  // reached, so the caller's assertion reports the real number.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t n = task_count();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    n = task_count();
  }
  return n;
}

// The atomic counters catch an index mapped twice, and the SIZE_MAX fill catches one never mapped.
// The thread set shows the work ran on at most 3 threads, none of them the caller. The final call
// checks that a zero count maps nothing.
TEST(WalkPool, MapsEveryIndexOnceOnItsWorkersInOrder) {
  WalkPool pool(3, nullptr);
  EXPECT_EQ(pool.size(), 3u);
  constexpr std::size_t n = 5000;
  std::vector<std::atomic<int>> calls(n);
  std::vector<std::size_t> out(n, SIZE_MAX);
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.parallel_for(n, [&](std::size_t i) {
    calls[i].fetch_add(1);
    out[i] = i * i;
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(calls[i].load(), 1) << "index " << i;
    ASSERT_EQ(out[i], i * i);
  }
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_LE(threads.size(), 3u);
  pool.parallel_for(0, [](std::size_t) { ADD_FAILURE() << "mapped an index of an empty list"; });
}

// The hook is handed a worker index, and the multiset of indices would expose a duplicate or a gap
// among 0..3.
TEST(WalkPool, StartHookRunsOnceOnEachWorkerBeforeItMaps) {
  std::mutex mu;
  std::multiset<std::size_t> indices;
  std::set<std::thread::id> hooked;
  bool mapped_before_hook = false;
  const std::size_t before = task_count();
  {
    WalkPool pool(4, [&](std::size_t i) {
      std::lock_guard<std::mutex> lock(mu);
      indices.insert(i);
      hooked.insert(std::this_thread::get_id());
    });
    // Building the pool starts all four workers at once, before any parallel_for.
    EXPECT_EQ(task_count(), before + 4);
    pool.parallel_for(200, [&](std::size_t) {
      std::lock_guard<std::mutex> lock(mu);
      if (!hooked.contains(std::this_thread::get_id())) mapped_before_hook = true;
    });
  }
  EXPECT_EQ(indices, (std::multiset<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(hooked.size(), 4u);
  EXPECT_FALSE(mapped_before_hook);
  // The pool is destroyed at the closing brace, so its four threads must leave /proc.
  EXPECT_EQ(settled_task_count(before), before);  // the last reference gone, the workers stopped
}

// Three rounds on one pool show it stays usable after a failure. Index 2 balances running and
// finished before it throws, and the others sleep 3 ms so some are still mid-mapping when it does.
// running being 0 and started equal to finished at the catch mean parallel_for waited for every
// started mapping. Indices never started are allowed.
TEST(WalkPool, FailureReachesTheCallerOnlyAfterStartedMappingsEnd) {
  WalkPool pool(4, nullptr);
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> running{0}, started{0}, finished{0};
    try {
      pool.parallel_for(64, [&](std::size_t i) {
        started.fetch_add(1);
        running.fetch_add(1);
        if (i == 2) {
          running.fetch_sub(1);
          finished.fetch_add(1);
          fail_internal("range " + std::to_string(i));
        }
        std::this_thread::sleep_for(3ms);
        running.fetch_sub(1);
        finished.fetch_add(1);
      });
      ADD_FAILURE() << "no failure came back";
    } catch (const InternalFailure& f) {
      EXPECT_EQ(f.text(), "range 2");
      EXPECT_EQ(running.load(), 0);
      EXPECT_EQ(started.load(), finished.load());
    }
    // Still usable, and the failure left no worker thinking one is in flight.
    std::vector<int> in_flight(16, -1);
    // Every worker must report no failure in flight once a failed call has returned.
    pool.parallel_for(16, [&](std::size_t i) { in_flight[i] = internal_failure_in_flight(); });
    EXPECT_EQ(in_flight, std::vector<int>(16, 0));
  }
}

// Four callers submit to one 3-worker pool at once. Only caller 0 throws, and only on rounds 0, 3,
// ..., 57, which makes 20 failures. Each exception must reach its own caller while the other
// callers' results stay intact.
TEST(WalkPool, ConcurrentCallersShareOnePool) {
  WalkPool pool(3, nullptr);
  constexpr int kCallers = 4;
  std::atomic<int> wrong{0}, failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 60; ++round) {
        // Sizes run from 1 to 97; for example caller 1 in round 2 gets (37 + 22) % 97 = 59, so n
        // is 60.
        const std::size_t n = 1 + static_cast<std::size_t>(c * 37 + round * 11) % 97;
        std::vector<std::size_t> out(n, SIZE_MAX);
        const bool fails = c == 0 && round % 3 == 0;  // one caller fails now and then
        try {
          pool.parallel_for(n, [&](std::size_t i) {
            if (fails && i == n / 2) throw std::runtime_error("caller 0");
            out[i] = i * 3 + static_cast<std::size_t>(c);
          });
          // A round meant to fail that returns normally counts as wrong.
          if (fails) wrong.fetch_add(1);
        } catch (const std::runtime_error&) {
          failures.fetch_add(1);
          continue;
        }
        for (std::size_t i = 0; i < n; ++i)
          if (out[i] != i * 3 + static_cast<std::size_t>(c)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failures.load(), 20);
}

// ---- the slot: walk_pool

std::size_t affinity_count() {
  // This is the number of CPUs in the calling thread's affinity mask, the upper bound for
  // available_processors.
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Returns the processor count when it is at least at_least, and 0 (meaning skip) otherwise,
// including when no count is available.
std::size_t processors_or_skip(std::size_t at_least) {
  const auto n = available_processors();
  return n && *n >= at_least ? *n : 0;
}

TEST(WalkPoolSlot, ProcessorCountIsWithinTheAffinityMask) {
  const auto n = available_processors();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
  EXPECT_LE(*n, affinity_count());
}

// walk_pool returns the same shared pointer while the capped size is unchanged. A request above n
// is capped to n, so n + 50, n and UINT64_MAX all give the same pool. That pool differs from the
// size-2 one only when n is at least 3; with n equal to 2 both requests cap to 2.
TEST(WalkPoolSlot, SamePoolWhileTheWantedSizeHolds) {
  const std::size_t n = processors_or_skip(2);
  if (n == 0) GTEST_SKIP() << "fewer than 2 processors";
  const auto a = walk_pool(2, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(walk_pool(2, 10), a);
  EXPECT_EQ(walk_pool(2, 0), a);  // the nice value only matters to a build
  EXPECT_EQ(walk_pool(2, 19), a);
  const auto all = walk_pool(n + 50, 10);  // more than there are processors
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), n);
  EXPECT_EQ(walk_pool(n, 3), all);
  EXPECT_EQ(walk_pool(UINT64_MAX, 10), all);
  if (n >= 3) {
    EXPECT_NE(all, a);
  }
}

// The rebuild to size 3 adds three threads while the caller still holds the size-2 pool. Releasing
// the last holder expires it and removes its two workers, leaving before + 1. A later request for
// 2 therefore builds yet another pool.
TEST(WalkPoolSlot, RebuildKeepsAHeldPoolAliveUntilReleased) {
  if (processors_or_skip(3) == 0) GTEST_SKIP() << "fewer than 3 processors";
  auto two = walk_pool(2, 10);
  const std::size_t before = settled_task_count(3);  // this thread and two workers
  const std::weak_ptr<WalkPool> old = two;
  const auto three = walk_pool(3, 10);
  ASSERT_TRUE(three);
  EXPECT_NE(three, two);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(walk_pool(3, 10), three);
  // The walk holding the replaced pool finishes on it.
  std::atomic<int> sum{0};
  two->parallel_for(100, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
  // This is 0 + 1 + ... + 99.
  EXPECT_EQ(sum.load(), 4950);
  EXPECT_EQ(task_count(), before + 3);
  two.reset();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(settled_task_count(before + 1), before + 1);
  EXPECT_NE(walk_pool(2, 10), three);
}

// Runs f on a new thread whose affinity is the first k processors this thread may use.
template <class F>
void with_affinity(std::size_t k, F f) {
  // The mask is changed on a fresh thread so the test thread's own affinity is untouched. A failed
  // ASSERT only returns from this lambda, so f is skipped but the test still fails.
  std::thread t([&] {
    cpu_set_t all, some;
    CPU_ZERO(&all);
    CPU_ZERO(&some);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    // This takes the first k CPUs set in the current mask, scanning at most CPU_SETSIZE slots.
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < static_cast<int>(k); ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &some);
        ++taken;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
    f();
  });
  t.join();
}

// With a single allowed processor no pool is made and walk_pool returns null. With two, a request
// for 4 is capped to 2.
TEST(WalkPoolSlot, FollowsTheAffinityMask) {
  if (processors_or_skip(2) == 0) GTEST_SKIP() << "fewer than 2 processors";
  with_affinity(1, [] {
    EXPECT_EQ(available_processors(), std::optional<std::size_t>(1));
    EXPECT_EQ(walk_pool(4, 10), nullptr);
  });
  with_affinity(2, [] {
    EXPECT_EQ(available_processors(), std::optional<std::size_t>(2));
    const auto p = walk_pool(4, 10);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 2u);
  });
}

// ---- fork

// In a child: a parallel map over a pool of walk_pool must finish and be right.
int child_walks(const WalkPool* parents) {
  const auto mine = walk_pool(2, 10);
  if (!mine) return 1;
  if (mine.get() == parents) return 2;
  std::atomic<int> sum{0};
  mine->parallel_for(100, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
  if (sum.load() != 4950) return 3;
  if (walk_pool(2, 10) != mine) return 4;
  return 0;
}

TEST(WalkPoolFork, ChildBuildsItsOwnPoolAndLeavesTheParentsAlone) {
  if (kForkUnderAsan) GTEST_SKIP() << kForkUnderAsanText;
  const auto parents = walk_pool(2, 10);
  if (!parents) GTEST_SKIP() << "fewer than 2 processors";
  // 0 is child_walks' success code. After the child runs, the parent's pool must still map
  // correctly and still sit in the slot.
  EXPECT_EQ(in_child([&] { return child_walks(parents.get()); }), 0);
  std::atomic<int> sum{0};
  parents->parallel_for(100, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
  EXPECT_EQ(sum.load(), 4950);
  EXPECT_EQ(walk_pool(2, 10), parents);
}

TEST(WalkPoolFork, ForkDuringAPoolBuild) {
  if (kForkUnderAsan) GTEST_SKIP() << kForkUnderAsanText;
  if (processors_or_skip(2) == 0) GTEST_SKIP() << "fewer than 2 processors";
  // The parent keeps the slot rebuilding while children are forked. Each child gets nullptr
  // because no single parent pool is fixed at fork time, and it must still build and use a pool of
  // its own.
  std::uint64_t k = 0;
  // a rebuild every call, given 3 processors
  fork_while([&] { walk_pool(2 + (k++ % 2), 10); }, [] { return child_walks(nullptr); });
}

TEST(WalkPoolFork, ForkDuringAProcessorCount) {
  if (kForkUnderAsan) GTEST_SKIP() << kForkUnderAsanText;
  if (processors_or_skip(2) == 0) GTEST_SKIP() << "fewer than 2 processors";
  // Here the parent keeps counting processors during the forks instead of rebuilding pools.
  fork_while([] { available_processors(); }, [] { return child_walks(nullptr); });
}

// ---- range split and merge

// A forest of top-level subtrees of the given sizes, each a root over a chain of leaves.
std::vector<std::uint64_t> forest(const std::vector<std::uint64_t>& sizes) {
  // Each word holds a character in its low bits and its subtree size above bit 32. A root carries
  // its whole size and is followed by s-1 leaves of size 1; for example {2, 1} gives a|2, b|1,
  // a|1.
  std::vector<std::uint64_t> words;
  for (std::uint64_t s : sizes) {
    words.push_back('a' | s << 32);
    for (std::uint64_t k = 1; k < s; ++k) words.push_back('b' | std::uint64_t{1} << 32);
  }
  return words;
}

// The expected ranges are [begin, end) word offsets into the forest.
struct SplitCase {
  const char* name;
  std::vector<std::uint64_t> sizes;
  std::size_t chunk;
  std::vector<WalkRange> want;
};

class DispatchSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DispatchSplit, CutsWholeTopLevelSubtrees) {
  const auto& c = GetParam();
  EXPECT_EQ(split_ranges(forest(c.sizes), c.chunk), c.want);
}

// A range grows by whole subtrees until it holds at least chunk words, and whatever remains forms
// a short last range. With {3, 1, 2, 5} and chunk 4, 3 + 1 reaches 4 to give {0, 4}, then 2 + 5
// gives {4, 11}. With {9, 1, 1, 1} and chunk 2, the ranges are {0, 9}, {9, 11} and {11, 12}.
const SplitCase kSplits[] = {
    {"empty", {}, 1, {}},
    {"one_subtree", {7}, 1, {{0, 7}}},
    {"each_subtree", {3, 1, 2, 5}, 1, {{0, 3}, {3, 4}, {4, 6}, {6, 11}}},
    {"shortest_runs", {3, 1, 2, 5}, 4, {{0, 4}, {4, 11}}},
    {"short_last", {4, 4, 1}, 4, {{0, 4}, {4, 8}, {8, 9}}},
    {"big_first", {9, 1, 1, 1}, 2, {{0, 9}, {9, 11}, {11, 12}}},
    {"chunk_above_trie", {3, 1, 2, 5}, 100, {{0, 11}}},
    {"chunk_equal_trie", {3, 1, 2, 5}, 11, {{0, 11}}},
};

INSTANTIATE_TEST_SUITE_P(Walk, DispatchSplit, ::testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

// A size-0 word would never advance the split, so it must throw. A size running past the end is
// clipped: the size 40 at word 1 of a 3-word forest yields {1, 3}.
TEST(DispatchSplitBroken, NeitherLoopsNorRunsPastTheTrie) {
  auto zero = forest({2, 1});
  zero[2] = 'c';  // size 0
  EXPECT_THROW(split_ranges(zero, 1), InternalFailure);
  auto past = forest({1, 1, 1});
  past[1] = 'c' | std::uint64_t{40} << 32;
  EXPECT_EQ(split_ranges(past, 1), (std::vector<WalkRange>{{0, 1}, {1, 3}}));
}

// Apart from ids, everything in the group comes from len and partial, so groups built with
// different len or partial compare unequal.
CdGroup group(std::vector<std::uint32_t> ids, std::uint32_t len, Bytes partial) {
  return CdGroup{{CdEvent{{len}, len}}, {Bytes(len, 'x')}, std::move(partial), std::move(ids)};
}

// Each group is added in order with its key pushed alongside it, so keys[i] names the i-th group;
// finish runs only after the last add.
RangeResult part(std::vector<std::uint32_t> ci, std::vector<std::pair<Bytes, CdGroup>> groups) {
  RangeResult r;
  r.ci = std::move(ci);
  for (auto& [key, g] : groups) {
    add_groups(r.groups, {g});
    r.keys.push_back(key);
  }
  r.groups.finish();
  return r;
}

// ci is concatenated and sorted ascending, with 0xffffffff last as an unsigned value. k1 keeps
// range 0's len 1 and "p" and appends 12 from range 2. k2 gains 21 and 22 from range 1 and nothing
// from range 2's empty ids. k3 appears only in range 1. Groups come out in order of first
// appearance.
TEST(DispatchMerge, JoinsEqualKeysInRangeOrderAndSortsCi) {
  std::vector<RangeResult> parts;
  parts.push_back(part({5, 1}, {{"k1", group({10, 11}, 1, "p")}, {"k2", group({20}, 2, "q")}}));
  parts.push_back(part({3}, {{"k2", group({21, 22}, 9, "other")}, {"k3", group({30}, 3, "")}}));
  parts.push_back(
      part({0xffffffffu, 2, 3}, {{"k1", group({12}, 8, "z")}, {"k2", group({}, 8, "z")}}));
  const WalkResult r = merge_ranges(parts);
  EXPECT_EQ(r.ci, (IdVector{1, 2, 3, 3, 5, 0xffffffffu}));
  // Each group keeps the records of its first range and gains the later ids in order.
  EXPECT_EQ(groups_of(r.groups),
            (std::vector<CdGroup>{group({10, 11, 12}, 1, "p"), group({20, 21, 22}, 2, "q"),
                                  group({30}, 3, "")}));
}

// The fixed seed makes the 6000 ids repeatable. Every seventh id falls on one of three values with
// the top bit set, which forces repeats and would sort first under a signed comparison. Merging no
// parts must give an empty ci.
TEST(DispatchMerge, SortsLongCiAsUnsignedWithRepeats) {
  std::mt19937 rng(5);
  std::vector<RangeResult> parts(4);
  std::vector<std::uint32_t> all;
  for (auto& p : parts) {
    for (int k = 0; k < 1500; ++k) {
      const std::uint32_t id = k % 7 == 0 ? 0x80000000u + (rng() % 3) : rng();
      p.ci.push_back(id);
      all.push_back(id);
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(merge_ranges(parts).ci, IdVector(all.begin(), all.end()));
  std::vector<RangeResult> none;
  EXPECT_TRUE(merge_ranges(none).ci.empty());
}

}  // namespace
}  // namespace veltra
