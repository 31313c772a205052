// Every table that erases keys or is emptied, after its erasures or its emptying, with each
// allocation of the next inserts failed in turn: a failure leaves the table holding what it held
// (no table grows in place, whatever its history), and the same inserts then give what they give
// where nothing fails. A case's state() is what a failure must leave as it was; its outcome(),
// compared with the engine where nothing fails, adds the memos a failed step may have filled
// (a memo entry is whole or absent, and a memo may drop entries).
#include "common/room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_failure.h"
#include "common/hashing.h"
#include "string_engine.h"
#include "walker/slices.h"

namespace veltra {
namespace {

using testing::observed;
using testing::Stack;
using testing::StringEngine;
using testing::Strings;

// The session registry after frees: a churn of frees and news that keeps it near full, so that
// the tombstones of the frees use up its growth.
struct RegistryAfterFrees {
  static constexpr std::size_t kInserts = 300;
  StringEngine e;
  std::vector<std::uint64_t> live;
  std::mt19937 rng{7};

  void history() {
    live.reserve(2000);
    for (int i = 0; i < 870; ++i) add();
    for (int i = 0; i < 20; ++i) drop();
  }
  void before(std::size_t) { drop(); }
  void insert(std::size_t) { add(); }
  auto state() {
    std::vector<std::tuple<std::uint64_t, std::vector<std::uint32_t>, Bytes, std::uint8_t>> all;
    for (const std::uint64_t sid : live) {
      const SessState st = session_state(*e.impl, sid);
      all.emplace_back(sid, e.session(sid).chain, st.remainder, st.status);
    }
    return std::make_tuple(e.impl->sess.registry.sessions.size(), e.impl->sess.registry.next_sid,
                           all);
  }
  auto outcome() { return state(); }

  void add() { live.push_back(session_new(*e.impl, Stack{0}, 9)); }
  void drop() {
    std::swap(live[rng() % live.size()], live.back());
    ASSERT_TRUE(session_free(*e.impl, live.back()));
    live.pop_back();
  }
};

// A session stepping along a string, one new (node, remainder) pair per token.
struct Steps {
  StringEngine e{Strings::kMany};
  std::uint64_t sid = session_new(*e.impl, Stack{0}, 9);
  std::uint32_t handle = e.impl->engine.register_impl({}, Bytes());

  std::int64_t token(std::size_t i) const { return i == 0 ? 0 : 1; }  // '"', then "aaaa"
};

// The status memo once it held a million pairs: the first step empties it, the next refill it.
struct StatusMemoAtItsBound : Steps {
  static constexpr std::size_t kInserts = 12;
  void history() {
    auto& status = e.impl->engine.memos.status;
    for (std::uint32_t i = 0; status.size() < status.cap; ++i)
      status.insert({1000 + i, "x"}, {0, 0});
  }
  void before(std::size_t) {}
  void insert(std::size_t i) { ASSERT_TRUE(session_accept(*e.impl, sid, token(i))); }
  auto state() { return observed(e, sid); }
  auto outcome() {
    const auto& status = e.impl->engine.memos.status;
    return std::make_tuple(state(), status.size(), status.held(),
                           status.find({1000, "x"}) != nullptr);
  }
};

// The bindings after clear_bindings, and after their bound emptied them.
template <bool kAtTheBound>
struct BindingsAfterEmptying : Steps {
  static constexpr std::size_t kInserts = 12;
  void history() {
    auto& bindings = e.impl->engine.memos.bindings;
    for (std::uint32_t i = 0; bindings.size() < (kAtTheBound ? bindings.cap : 5000); ++i)
      bindings.insert({1000 + i, "x"}, handle);
    if (!kAtTheBound) clear_bindings(*e.impl);
  }
  void before(std::size_t i) { ASSERT_TRUE(session_accept(*e.impl, sid, token(i))); }
  void insert(std::size_t) { session_bind(*e.impl, sid, handle); }
  auto state() {
    const auto& bindings = e.impl->engine.memos.bindings;
    return std::make_tuple(e.fill(sid), bindings.size(), bindings.held(),
                           bindings.find({1000, "x"}) != nullptr);
  }
  auto outcome() { return state(); }
};

// A pass memo at its bound: the next insert empties it.
template <class Map>
struct MemoAtItsBound {
  static constexpr std::size_t kInserts = 40;
  Map map;
  using Value = std::decay_t<decltype(*map.find(KidxPair{}))>;

  static Value value(std::uint32_t i) {
    Value v;
    v.resize(1 + i % 5, static_cast<typename Value::value_type>(i));
    return v;
  }
  void history() {
    for (std::uint32_t i = 0; map.size() < map.cap; ++i) map.insert({i, 1}, value(i));
  }
  void before(std::size_t) {}
  void insert(std::size_t i) {
    map.insert({static_cast<std::uint32_t>(i), 2}, value(static_cast<std::uint32_t>(i)));
  }
  auto state() {
    std::vector<std::optional<Value>> got;
    for (std::uint32_t i = 0; i < kInserts; ++i)
      for (const std::uint32_t k : {1u, 2u}) {
        const Value* v = map.find({i, k});
        got.push_back(v ? std::optional<Value>(*v) : std::nullopt);
      }
    return std::make_tuple(map.size(), got);
  }
  auto outcome() { return state(); }
};

// The slice-proof memo at its bound.
struct SliceMemoAtItsBound {
  static constexpr std::size_t kInserts = 40;
  SliceProofMemo<1> memo;
  static TermMask<1> mask(std::size_t k) { return TermMask<1>::from_words(std::vector{k}); }

  void history() {
    for (std::int32_t s = 0; memo.size() < memo.kCap; ++s) memo.insert(s, mask(1), s % 2 == 0);
  }
  void before(std::size_t) {}
  void insert(std::size_t i) { memo.insert(static_cast<std::int32_t>(i), mask(2), i % 3 == 0); }
  auto state() {
    std::vector<std::optional<bool>> got;
    for (std::size_t i = 0; i < kInserts; ++i)
      for (const std::size_t k : {1, 2})
        got.push_back(memo.find(static_cast<std::int32_t>(i), mask(k)));
    return std::make_tuple(memo.size(), got);
  }
  auto outcome() { return state(); }
};

template <class Case>
class TableAfterErasuresOrEmptying : public ::testing::Test {};
using Cases =
    ::testing::Types<RegistryAfterFrees, StatusMemoAtItsBound, BindingsAfterEmptying<false>,
                     BindingsAfterEmptying<true>, MemoAtItsBound<decltype(Memos<1>::passing)>,
                     MemoAtItsBound<decltype(Memos<1>::row)>, SliceMemoAtItsBound>;
TYPED_TEST_SUITE(TableAfterErasuresOrEmptying, Cases);

TYPED_TEST(TableAfterErasuresOrEmptying, EachFailedAllocationOfAnInsertLeavesItAsItWas) {
  TypeParam plain, failing;
  plain.history();
  failing.history();
  ASSERT_EQ(failing.outcome(), plain.outcome());
  long failures = 0;
  for (std::size_t i = 0; i < TypeParam::kInserts; ++i) {
    plain.before(i);
    failing.before(i);
    plain.insert(i);
    const auto before = failing.state();
    failures += testing::fail_each_allocation([&] { failing.insert(i); },
                                              [&](long n) {
                                                ASSERT_EQ(failing.state(), before)
                                                    << "insert " << i << ", allocation " << n;
                                              });
    ASSERT_EQ(failing.outcome(), plain.outcome()) << "insert " << i;
  }
  EXPECT_GT(failures, 0);
}

// Inserts of new and present keys, takes of present and absent ones and finds in random order,
// half the inserts with one of their first allocations failing: the table always holds what
// a std::map holds after the same operations, the failed inserts left out. The key range keeps
// the table near full while erasures churn it, where a table that grows in place would break.
TEST(ErasingTable, RandomOperationsWithFailedAllocationsMatchAMap) {
  ErasingTable<HashMap<std::uint64_t, std::string>> table;
  std::map<std::uint64_t, std::string> model;
  std::mt19937_64 rng(11);
  long failed = 0;
  for (int op = 0; op < 300'000; ++op) {
    const std::uint64_t key = rng() % 4000;
    const std::uint64_t what = rng() % 10;
    if (what < 6) {  // insert: a present key keeps its value
      std::string value(16 + key % 9, static_cast<char>('a' + op % 26));
      const bool failing = rng() % 2 == 0;
      if (failing) testing::fail_allocations_from(static_cast<long>(rng() % 2));
      try {
        table.insert(key, value);
        testing::fail_allocations_from(-1);
        model.emplace(key, std::move(value));
      } catch (const std::bad_alloc&) {
        testing::fail_allocations_from(-1);
        ++failed;
      }
    } else if (what < 7) {
      const std::optional<std::string> got = table.take(key);
      const auto it = model.find(key);
      ASSERT_EQ(got, it == model.end() ? std::nullopt : std::optional(it->second)) << op;
      if (it != model.end()) model.erase(it);
    } else {
      const std::string* got = table.find(key);
      const auto it = model.find(key);
      ASSERT_EQ(got ? std::optional(*got) : std::nullopt,
                it == model.end() ? std::nullopt : std::optional(it->second))
          << op;
    }
    ASSERT_EQ(table.size(), model.size()) << op;
  }
  for (const auto& [key, value] : model) ASSERT_EQ(*table.find(key), value);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace veltra
