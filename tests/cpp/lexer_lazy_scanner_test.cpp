#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "common/errors.h"
#include "common/locks.h"
#include "lexer/scanner.h"
#include "lexer_fixtures.h"

namespace veltra {
namespace {

using fixtures::chars;
using fixtures::Term;

Scanner<1> scanner_of(const std::vector<Term>& terms) {
  return Scanner<1>(parse_lazy_scanner(fixtures::build_payload(terms), terms.size()));
}

std::int32_t walk(const Scanner<1>& sc, std::string_view bytes) {
  std::int32_t s = 0;
  for (char c : bytes) {
    s = sc.tr(s, static_cast<std::uint8_t>(c));
    if (s == -1) break;
  }
  return s;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.text();
  }
  return "<no failure>";
}

const ProdSlot<1>& slot_of(const Scanner<1>& sc, std::int32_t s) {
  return sc.visit([&](const auto& a) -> const ProdSlot<1>& {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, LazyScanner<1>>) return a.slot(s);
    throw std::logic_error("not lazy");
  });
}

std::vector<std::uint32_t> key_comps(const ProdSlot<1>& slot) {
  std::vector<std::uint32_t> out;
  for (const CompState& p : slot.key) out.push_back(p.comp);
  return out;
}

// A: "ab" then any number of b (dense). B: [ac] then any number of b (dense).
std::vector<Term> two_dense() {
  return {{true, 3, {0}, {2}, {{0, chars("a"), 1}, {1, chars("b"), 2}, {2, chars("b"), 2}}},
          {true, 2, {0}, {1}, {{0, chars("ac"), 1}, {1, chars("b"), 1}}}};
}

TEST(LazyScanner, KeysInternByTheirComponentStates) {
  const Scanner<1> sc = scanner_of(two_dense());
  // Ids follow first discovery.
  EXPECT_EQ(walk(sc, "a"), 1);
  EXPECT_EQ(walk(sc, "ab"), 2);
  EXPECT_EQ(walk(sc, "c"), 3);
  // Same (component, state) pairs: same id.
  EXPECT_EQ(walk(sc, "abbb"), 2);
  EXPECT_EQ(walk(sc, "cb"), 3);
  // "ab" and "cb" leave B in the same state; A dropped out of "cb"'s key, so the keys differ.
  EXPECT_EQ(key_comps(slot_of(sc, 2)), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(key_comps(slot_of(sc, 3)), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(sc.accepts_all(2).w[0], 0b11u);
  EXPECT_EQ(sc.accepts_all(3).w[0], 0b10u);
  EXPECT_TRUE(sc.accepting(3));
  EXPECT_FALSE(sc.accepting(0));
  EXPECT_EQ(sc.live(1).w[0], 0b11u);
}

TEST(LazyScanner, AProductWhoseComponentsAllDieCachesMinusOne) {
  const Scanner<1> sc = scanner_of(two_dense());
  auto dead_entries = [&] {
    const CacheRow& row = slot_of(sc, 0).trans;
    int n = 0;
    for (std::size_t g = 0; g < row.size(); ++g) n += row[g].load() == -1;
    return n;
  };
  EXPECT_EQ(dead_entries(), 0);
  EXPECT_EQ(sc.tr(0, 'z'), -1);
  EXPECT_EQ(dead_entries(), 1);
  EXPECT_EQ(sc.tr(0, 'q'), -1);  // same class, answered from the cache
  EXPECT_EQ(dead_entries(), 1);
}

TEST(LazyScanner, NfaComponentsStepByPlainUnion) {
  // C: empty start_set. D: 0 -x-> {1, 2}; 1 -y-> 3 (final); 2 -y-> 4, a dead end kept as a state.
  const std::vector<Term> terms = {
      {false, 2, {}, {1}, {{0, chars("x"), 1}}},
      {false,
       5,
       {0},
       {3},
       {{0, chars("x"), 1},
        {0, chars("x"), 2},
        {1, chars("y"), 3},
        {2, chars("y"), 4},
        {2, chars("z"), 4}}},
  };
  const Scanner<1> sc = scanner_of(terms);
  EXPECT_EQ(key_comps(slot_of(sc, 0)), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(sc.live(0).w[0], 0b10u);  // the empty start set is neither live nor accepting
  const std::int32_t x = walk(sc, "x");
  EXPECT_EQ(key_comps(slot_of(sc, x)), (std::vector<std::uint32_t>{1}));
  const std::int32_t xy = walk(sc, "xy");
  EXPECT_TRUE(sc.accepting(xy));
  EXPECT_EQ(sc.live(xy).w[0], 0b10u);
  // {4} can no longer reach the final state, yet the component stays in the key, not live.
  const std::int32_t xz = walk(sc, "xz");
  ASSERT_NE(xz, -1);
  EXPECT_EQ(key_comps(slot_of(sc, xz)), (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(sc.live(xz).any());
  EXPECT_FALSE(sc.accepting(xz));
  EXPECT_EQ(sc.tr(xz, 'y'), -1);
}

TEST(LazyScanner, ClassesNoByteUsesCostNoCacheEntries) {
  // Global classes 0 and 65535 only: G is 65,536, but a slot caches two entries.
  LazyPayload p;
  p.gclass_of.assign(256, 0);
  p.gclass_of['a'] = 65535;
  p.blobs = {fixtures::dense_blob(2, 2, {-1, 1, -1, 1}, {0, 1}, {1, 1})};
  p.cmap.assign(1, std::vector<std::uint16_t>(65536, 0));
  p.cmap[0][65535] = 1;
  const Scanner<1> sc(parse_lazy_scanner(p, 1));
  EXPECT_EQ(slot_of(sc, 0).trans.size(), 2u);
  EXPECT_EQ(walk(sc, "aa"), 1);
  EXPECT_TRUE(sc.accepting(1));
  EXPECT_EQ(sc.tr(1, 'b'), -1);
}

TEST(LazyScanner, UnpublishedStatesFail) {
  const Scanner<1> sc = scanner_of(two_dense());
  EXPECT_EQ(failure_of([&] { sc.tr(-1, 'a'); }), "unpublished product state");
  EXPECT_EQ(failure_of([&] { sc.accepting(1); }), "unpublished product state");
  EXPECT_EQ(failure_of([&] { sc.live(1024); }), "unpublished product state");
  EXPECT_EQ(failure_of([&] { sc.accepts_all(INT32_MIN); }), "unpublished product state");
  EXPECT_EQ(walk(sc, "a"), 1);  // a reader's failure does not touch the lock
}

struct Probe {
  static constexpr const char* kUnpublishedText = "unpublished probe";
  int v;
};

TEST(LazyArena, PublishesOnceAndRefusesTheRest) {
  Arena<Probe> arena;
  arena.push(0, std::make_unique<Probe>(Probe{7}));
  EXPECT_EQ(arena.size(), 1u);
  EXPECT_EQ(arena.get(0).v, 7);
  EXPECT_EQ(failure_of([&] { arena.get(1); }), "unpublished probe");
  EXPECT_EQ(failure_of([&] { arena.get(1024); }), "unpublished probe");
  EXPECT_EQ(failure_of([&] { arena.get(-1); }), "unpublished probe");
  EXPECT_EQ(failure_of([&] { arena.push(0, std::make_unique<Probe>(Probe{8})); }),
            "arena slot double-publish");
  EXPECT_EQ(failure_of([&] { arena.push(Arena<Probe>::kCap, std::make_unique<Probe>(Probe{9})); }),
            kStateCapText);
  EXPECT_EQ(arena.get(0).v, 7);
  EXPECT_EQ(arena.size(), 1u);
}

// After a failure under the mutex: cached transitions answer, every miss fails.
void expect_failed_state(const Scanner<1>& sc, std::int32_t cached_from, std::int32_t cached_to,
                         std::uint8_t cached_byte, std::uint8_t uncached_byte) {
  EXPECT_EQ(sc.tr(cached_from, cached_byte), cached_to);
  EXPECT_EQ(failure_of([&] { sc.tr(0, uncached_byte); }), kBrokenLockText);
}

TEST(LazyScanner, TheStateCapFailsTheNextNewStateForGood) {
  // One dense component counting 'a's: state k -a-> k + 1; any other byte dies.
  constexpr std::uint32_t kStates = Arena<Probe>::kCap + 1;
  std::vector<std::int32_t> trans(2 * std::size_t{kStates}, -1);
  for (std::uint32_t k = 0; k + 1 < kStates; ++k) trans[2 * k] = static_cast<std::int32_t>(k + 1);
  LazyPayload p;
  p.gclass_of.assign(256, 1);
  p.gclass_of['a'] = 0;
  p.blobs = {fixtures::dense_blob(2, kStates, trans, std::vector<std::uint8_t>(kStates, 1),
                                  std::vector<std::uint8_t>(kStates, 1))};
  p.cmap = {{0, 1}};
  const Scanner<1> sc(parse_lazy_scanner(std::move(p), 1));

  std::int32_t s = 0;
  for (std::int32_t k = 1; k < static_cast<std::int32_t>(Arena<Probe>::kCap); ++k) {
    s = sc.tr(s, 'a');
    ASSERT_EQ(s, k);
  }
  EXPECT_EQ(s, 262143);
  EXPECT_TRUE(sc.accepting(s));
  EXPECT_EQ(failure_of([&] { sc.tr(s, 'a'); }), kStateCapText);
  EXPECT_EQ(failure_of([&] { sc.tr(s, 'a'); }), kBrokenLockText);
  // 'b' from 0 would only die, touching no new state; the miss fails all the same.
  expect_failed_state(sc, 262142, 262143, 'a', 'b');
  EXPECT_EQ(sc.tr(0, 'a'), 1);
  EXPECT_TRUE(sc.accepting(262143));
}

TEST(LazyScanner, AnIndexFailureUnderTheMutexFailsTheScanner) {
  // Built by hand: the parser refuses a start_set bit at or above n_states. State 5 of a 3-state
  // component has no successor row, so its first step fails inside the mutex.
  LazyParts parts;
  parts.gclass_of.fill(0);
  parts.gclass_of['a'] = 1;
  parts.n_gclasses = 2;
  parts.comps.push_back({CompMachine::Dense{{1, 1}, {false, true}, {true, true}, 1}});
  parts.starts.emplace_back();
  parts.comps.push_back({CompMachine::Nfa{{0b111}, {0, 1, 1, 1}, {2}, 1, 1, 2}});
  parts.starts.emplace_back(std::vector<std::uint64_t>{0b100001});
  parts.cmap = {{0, 0}, {0, 0}};
  const Scanner<1> sc(std::move(parts));
  EXPECT_EQ(sc.live(0).w[0], 0b11u);
  EXPECT_NE(failure_of([&] { sc.tr(0, 'a'); }).find("index out of range"), std::string::npos);
  EXPECT_EQ(failure_of([&] { sc.tr(0, 'a'); }), kBrokenLockText);
  EXPECT_EQ(failure_of([&] { sc.tr(0, 'b'); }), kBrokenLockText);
}

// Per step: accepting, accepts_all and live of the state reached; a trailing -1 when it dies.
using Trace = std::vector<std::int64_t>;

Trace trace(const Scanner<1>& sc, std::string_view bytes) {
  Trace t;
  std::int32_t s = 0;
  for (char c : bytes) {
    s = sc.tr(s, static_cast<std::uint8_t>(c));
    if (s == -1) {
      t.push_back(-1);
      break;
    }
    t.push_back(sc.accepting(s));
    t.push_back(static_cast<std::int64_t>(sc.accepts_all(s).w[0]));
    t.push_back(static_cast<std::int64_t>(sc.live(s).w[0]));
  }
  return t;
}

// Running out of memory while a state is built breaks nothing: the step fails, the next one
// builds the state, and the scanner gives every state that one without failures gives.
TEST(LazyScanner, AFailedAllocationLeavesTheScannerWhole) {
  const std::vector<Term> terms = fixtures::json_terms();
  const Scanner<1> plain = scanner_of(terms), failing = scanner_of(terms);
  auto step = [](const Scanner<1>& sc, std::int32_t s, std::uint8_t b) {
    const std::int32_t t = s == -1 ? -1 : sc.tr(s, b);
    return t != -1 ? t : sc.tr(0, b);  // the next lexeme
  };
  std::int32_t p = 0, f = 0;
  long failures = 0;
  for (const char c : fixtures::json_text(1 << 12, 5)) {
    const auto b = static_cast<std::uint8_t>(c);
    p = step(plain, p, b);
    failures += testing::fail_each_allocation([&] { f = step(failing, f, b); }, [](long) {});
    ASSERT_EQ(f, p);
    if (p == -1) continue;
    ASSERT_EQ(failing.accepts_all(f).w, plain.accepts_all(p).w);
    ASSERT_EQ(failing.live(f).w, plain.live(p).w);
  }
  EXPECT_GT(failures, 0);
}

TEST(LazyScanner, ConcurrentStepsAgreeWithASingleThread) {
  const std::vector<Term> terms = fixtures::json_terms();
  const LazyPayload payload = fixtures::build_payload(terms);
  const Bytes text = fixtures::json_text(1 << 14, 3);
  std::mt19937 rng(11);
  std::vector<Bytes> inputs;
  for (int k = 0; k < 400; ++k) {
    const std::size_t len = 1 + rng() % 24;
    if (k % 2) {
      inputs.push_back(text.substr(rng() % (text.size() - len), len));
    } else {
      Bytes b;
      for (std::size_t i = 0; i < len; ++i)
        b.push_back(static_cast<char>(rng() % 4 ? " \"0123.e-tru\\x"[rng() % 14] : rng()));
      inputs.push_back(b);
    }
  }
  const Scanner<1> reference(parse_lazy_scanner(payload, terms.size()));
  std::vector<Trace> expected;
  for (const Bytes& in : inputs) expected.push_back(trace(reference, in));

  constexpr int kThreads = 8;
  for (int round = 0; round < 4; ++round) {
    const Scanner<1> shared(parse_lazy_scanner(payload, terms.size()));
    std::vector<std::vector<Trace>> got(kThreads, std::vector<Trace>(inputs.size()));
    std::vector<std::thread> threads;
    std::latch go(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        // Each thread its own order, so misses on one transition collide.
        std::vector<std::size_t> order(inputs.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), std::mt19937(round * kThreads + t));
        for (std::size_t i : order) got[t][i] = trace(shared, inputs[i]);
      });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
      for (std::size_t i = 0; i < inputs.size(); ++i)
        ASSERT_EQ(got[t][i], expected[i]) << "round " << round << " thread " << t << " input " << i;
  }
}

}  // namespace
}  // namespace veltra
