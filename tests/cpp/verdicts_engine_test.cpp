#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "verdicts/verdicts.h"
#include "verdicts_tables.h"

namespace veltra {
namespace {

using testing::TableBuilder;
using testing::w1;
using Frames = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Stack = std::vector<std::uint32_t>;

template <class F>
std::string value_error(F&& f) {
  try {
    f();
  } catch (const KernelError& e) {
    return e.text;
  }
  return "";
}

// Terminals x = 0 and the end $ = 1. From stack [0], x needs `r` empty reductions, each pushing
// one state, before its shift.
std::unique_ptr<VerdictsByWidth> reduction_chain(std::uint32_t r) {
  TableBuilder b(r + 2, 2, 1);
  const auto e = b.prod(0, 0);
  for (std::uint32_t s = 0; s < r; ++s)
    b.reduce(s, 0, e).go(s, 0, static_cast<std::int32_t>(s + 1));
  b.shift(r, 0, static_cast<std::int32_t>(r + 1));
  return b.build(1);
}

TEST(VerdictsReductionBound, NineThousandNineHundredNinetyNineIsViable) {
  auto v = reduction_chain(9'999);
  auto& impl = w1(v);
  EXPECT_EQ(impl.allowed_mask(Stack{0}).words(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(impl.intern_count(), 1u);  // probing interns nothing
  auto adv = impl.advance_frames(0, 0);
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->pops, 0u);
  ASSERT_EQ(adv->frames.size(), 10'000u);
  EXPECT_EQ(adv->frames.front(), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(adv->frames.back(), (std::pair<std::uint32_t, std::uint32_t>{10'000, 0}));
  EXPECT_EQ(adv->kidx, 10'000u);
  EXPECT_EQ(impl.intern_count(), 10'001u);
}

TEST(VerdictsReductionBound, TenThousandIsNot) {
  auto v = reduction_chain(10'000);
  auto& impl = w1(v);
  EXPECT_FALSE(impl.allowed_mask(Stack{0}).any());
  EXPECT_FALSE(impl.advance_frames(0, 0));
  EXPECT_EQ(impl.intern_count(), 10'001u);  // the pushed states stay interned
}

TEST(VerdictsReductionBound, EndsACycleOfUnitReductions) {
  // [0, 1] on x: reduce A -> (1 state), goto(0, A) = 1, forever.
  TableBuilder b(2, 2, 1);
  b.reduce(1, 0, b.prod(0, 1)).go(0, 0, 1);
  auto v = b.build(1);
  auto& impl = w1(v);
  EXPECT_FALSE(impl.allowed_mask(Stack{0, 1}).any());
  EXPECT_FALSE(impl.advance_frames(1, 0));
}

TEST(VerdictsStack, PoppingTheBottomStateIsNotViable) {
  // x reduces by a production as long as the whole stack [0, 1]; y first pushes A by an empty
  // production and then pops three states.
  TableBuilder b(3, 3, 2);
  b.reduce(1, 0, b.prod(0, 2));
  b.reduce(1, 1, b.prod(0, 0)).go(1, 0, 2).reduce(2, 1, b.prod(1, 3));
  auto v = b.build(2);
  auto& impl = w1(v);
  const auto k = impl.intern_chain(Stack{0, 1});
  EXPECT_FALSE(impl.allowed_mask_at(k).any());
  EXPECT_FALSE(impl.advance_frames(k, 0));
  EXPECT_FALSE(impl.advance_frames(k, 1));
}

TEST(VerdictsStack, AcceptAndShiftWithoutReduction) {
  // State 0: x shifts to 1, $ accepts. State 1 shifts even $, which is never allowed.
  TableBuilder b(2, 2, 0);
  b.shift(0, 0, 1).accept(0, 1).shift(1, 0, 1).shift(1, 1, 1);
  auto v = b.build(1);
  auto& impl = w1(v);
  const auto k = impl.intern_chain(Stack{0});
  EXPECT_EQ(impl.advance_frames(k, 1), (Advance{k, 0, {}}));
  EXPECT_EQ(impl.advance_frames(k, 0), (Advance{impl.intern_child(k, 1), 0, {{1, 0}}}));
  EXPECT_TRUE(impl.eos_ok_at(k));
  EXPECT_EQ(impl.allowed_mask_at(k).words(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(impl.allowed_mask(Stack{0, 1}).words(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(impl.eos_ok(Stack{0, 1}));  // the shift of $ counts for the end of input
}

TEST(VerdictsStack, FramesOfTheWorkedExample) {
  // Terminals t = 0, u = 1, $ = 2; nonterminals L = 0, B = 1. On [0, 3, 8], t reduces L by two
  // states (exposing 0, goto 4), then shifts into 9. u does the same, then reduces B by one
  // state, which pops the pushed 4 again instead of a state of the stack.
  TableBuilder b(10, 3, 2);
  const auto l2 = b.prod(0, 2);
  const auto b1 = b.prod(1, 1);
  b.reduce(8, 0, l2).reduce(8, 1, l2).go(0, 0, 4).shift(4, 0, 9);
  b.reduce(4, 1, b1).go(0, 1, 5).shift(5, 1, 9);
  auto v = b.build(2);
  auto& impl = w1(v);
  const auto k = impl.intern_chain(Stack{0, 3, 8});
  auto t = impl.advance_frames(k, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pops, 2u);
  EXPECT_EQ(t->frames, (Frames{{4, b.symbol(0)}, {9, 0}}));
  EXPECT_EQ(t->kidx, impl.intern_chain(Stack{0, 4, 9}));
  auto u = impl.advance_frames(k, 1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pops, 2u);
  EXPECT_EQ(u->frames, (Frames{{5, b.symbol(1)}, {9, 1}}));
  EXPECT_EQ(u->kidx, impl.intern_chain(Stack{0, 5, 9}));
  EXPECT_EQ(impl.allowed_mask_at(k).words(), (std::vector<std::uint64_t>{0b11}));
}

TEST(VerdictsStack, FailedAdvanceKeepsItsNodes) {
  // x: an empty reduction to state 1, where x is an error. y: a goto that does not exist.
  TableBuilder b(2, 3, 1);
  const auto e = b.prod(0, 0);
  b.reduce(0, 0, e).go(0, 0, 1).reduce(1, 1, e);
  auto v = b.build(2);
  auto& impl = w1(v);
  const auto k = impl.intern_chain(Stack{0});
  EXPECT_FALSE(impl.advance_frames(k, 0));
  EXPECT_EQ(impl.intern_count(), 2u);
  EXPECT_FALSE(impl.advance_frames(k, 1));  // 0 on y is an error outright
  EXPECT_FALSE(impl.advance_frames(impl.intern_chain(Stack{0, 1}), 1));  // goto(1, E) < 0
  EXPECT_FALSE(impl.allowed_mask(Stack{0}).any());
}

// A small grammar used by the remaining tests: S -> x S | y, end $; terminals x, y, $.
std::unique_ptr<VerdictsByWidth> small_grammar() {
  TableBuilder b(5, 3, 1);
  const auto s_xs = b.prod(0, 2);
  const auto s_y = b.prod(0, 1);
  b.shift(0, 0, 1).shift(0, 1, 2).go(0, 0, 3);
  b.shift(1, 0, 1).shift(1, 1, 2).go(1, 0, 4);
  b.reduce(2, 2, s_y).accept(3, 2).reduce(4, 2, s_xs);
  return b.build(2);
}

TEST(VerdictsInterning, SharesPrefixes) {
  auto v = small_grammar();
  auto& impl = w1(v);
  const auto a = impl.intern_chain(Stack{1});
  EXPECT_EQ(impl.intern_chain(Stack{1}), a);
  EXPECT_EQ(impl.intern_child(-1, 1), a);
  const auto b = impl.intern_chain(Stack{1, 2});
  EXPECT_EQ(impl.intern_count(), 2u);
  EXPECT_EQ(impl.memos.arena[b].parent, a);
  EXPECT_EQ(impl.intern_child(a, 2), b);
  EXPECT_EQ(impl.intern_child(static_cast<std::int64_t>(impl.intern_count()) - 1, 0), 2u);
}

TEST(VerdictsInterning, Errors) {
  auto v = small_grammar();
  auto& impl = w1(v);
  impl.intern_chain(Stack{0, 1});
  const std::uint32_t n = 2;
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { impl.intern_chain({}); }, "empty stack"},
      {[&] { impl.allowed_mask({}); }, "empty stack"},
      {[&] { impl.eos_ok({}); }, "empty stack"},
      {[&] { impl.intern_child(-2, 0); }, "unknown parent kidx"},
      {[&] { impl.intern_child(n, 0); }, "unknown parent kidx"},
      {[&] { impl.allowed_mask_at(n); }, "unknown kidx"},
      {[&] { impl.eos_ok_at(n); }, "unknown kidx"},
      {[&] { impl.advance_frames(n, 0); }, "unknown kidx"},
      {[&] { impl.advance_frames(n, 99); }, "unknown kidx"},
      {[&] { impl.intern_chain(Stack{0, 5}); }, "LALR state 5 is out of range (n_states is 5)"},
      {[&] { impl.allowed_mask(Stack{7}); }, "LALR state 7 is out of range (n_states is 5)"},
      {[&] { impl.eos_ok(Stack{0, 0xffffffff}); },
       "LALR state 4294967295 is out of range (n_states is 5)"},
      // The state is refused before the parent is looked at.
      {[&] { impl.intern_child(-2, 5); }, "LALR state 5 is out of range (n_states is 5)"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(value_error(call), text);
  EXPECT_EQ(impl.intern_count(), n);  // nothing interned, and the lock still works
}

TEST(VerdictsInterning, TerminalOutsideTheTablesIsNotViable) {
  auto v = small_grammar();
  auto& impl = w1(v);
  const auto k = impl.intern_chain(Stack{0});
  EXPECT_FALSE(impl.advance_frames(k, 3));
  EXPECT_FALSE(impl.advance_frames(k, 0xffffffff));
  EXPECT_EQ(impl.intern_count(), 1u);
}

TEST(VerdictsInterning, ResetStartsANewGeneration) {
  auto v = small_grammar();
  auto& impl = w1(v);
  const auto old = impl.intern_chain(Stack{0, 1, 1});
  ASSERT_EQ(old, 2u);
  impl.reset_interning();
  EXPECT_EQ(impl.intern_count(), 0u);
  EXPECT_EQ(impl.memos.gen, 1u);
  EXPECT_EQ(value_error([&] { impl.allowed_mask_at(0); }), "unknown kidx");
  EXPECT_EQ(impl.intern_chain(Stack{1}), 0u);  // kidx 0 now names another stack
  EXPECT_EQ(impl.memos.arena[0].state, 1u);
  EXPECT_EQ(value_error([&] { impl.eos_ok_at(old); }), "unknown kidx");
  EXPECT_TRUE(impl.memos.intern.size() == 1 && impl.memos.allowed.size() == 1);
  impl.reset_interning();
  EXPECT_EQ(impl.memos.gen, 2u);
}

TEST(VerdictsMemo, AllowedAndEosComputedOncePerNode) {
  auto v = small_grammar();
  auto& impl = w1(v);
  const auto k = impl.intern_chain(Stack{0, 1, 2});
  EXPECT_FALSE(impl.memos.allowed[k].has_value());
  EXPECT_EQ(impl.memos.eos[k], 255);
  EXPECT_EQ(impl.allowed_mask_at(k).words(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(impl.eos_ok_at(k));  // $ reduces S -> y, then S -> x S, then accepts

  // Plant answers the tables would never give; every later call must serve them unchanged.
  TermMask<1> planted;
  planted.set(40);
  impl.memos.allowed[k] = planted;
  impl.memos.eos[k] = 0;
  EXPECT_EQ(impl.allowed_mask_at(k), planted);
  EXPECT_EQ(impl.allowed_mask(Stack{0, 1, 2}), planted);
  EXPECT_FALSE(impl.eos_ok_at(k));
  EXPECT_FALSE(impl.eos_ok(Stack{0, 1, 2}));
}

TEST(VerdictsMemo, AnswersOfTheSmallGrammar) {
  auto v = small_grammar();
  auto& impl = w1(v);
  struct Case {
    Stack stack;
    std::uint64_t allowed;
    bool eos;
  };
  const Case cases[] = {
      {{0}, 0b011, false},     {{0, 1}, 0b011, false}, {{0, 2}, 0, true},
      {{0, 1, 1, 2}, 0, true}, {{0, 3}, 0, true},      {{1, 2}, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(impl.allowed_mask(c.stack).w[0], c.allowed);
    EXPECT_EQ(impl.eos_ok(c.stack), c.eos);
  }
}

// Tables that break their own invariants fail inside the engine and leave the lock broken.
struct Broken {
  const char* name;
  std::function<std::uint32_t(TableBuilder&)> table;  // returns end_id
  std::function<void(VerdictEngine<1>&)> call;
};

class VerdictsBrokenTables : public ::testing::TestWithParam<Broken> {};

TEST_P(VerdictsBrokenTables, FailInternallyAndBreakTheLock) {
  TableBuilder b(2, 3, 1);
  const std::uint32_t end_id = GetParam().table(b);
  auto v = b.build(end_id);
  auto& impl = w1(v);
  impl.intern_chain(Stack{0});
  EXPECT_THROW(GetParam().call(impl), InternalFailure);
  EXPECT_THROW(impl.intern_count(), InternalFailure);
  EXPECT_EQ(impl.tab.n_states, 2u);  // the tables themselves stay readable
}

const Broken kBroken[] = {
    {"ShiftBeyondStates",
     [](TableBuilder& b) {
       b.shift(0, 0, 7);
       return 2u;
     },
     [](auto& impl) { impl.allowed_mask_at(impl.advance_frames(0, 0)->kidx); }},
    {"NegativeShift",
     [](TableBuilder& b) {
       b.shift(0, 0, -1);
       return 2u;
     },
     [](auto& impl) { impl.allowed_mask_at(impl.advance_frames(0, 0)->kidx); }},
    {"ReduceBeyondProds",
     [](TableBuilder& b) {
       b.reduce(0, 0, 3);
       return 2u;
     },
     [](auto& impl) { impl.allowed_mask_at(0); }},
    {"NegativeReduce",
     [](TableBuilder& b) {
       b.reduce(0, 0, -1);
       return 2u;
     },
     [](auto& impl) { impl.advance_frames(0, 0); }},
    {"GotoBeyondStates",
     [](TableBuilder& b) {
       b.reduce(0, 0, b.prod(0, 0)).go(0, 0, 9);
       return 2u;
     },
     [](auto& impl) { impl.advance_frames(0, 0); }},
    {"LhsIsATerminal",
     [](TableBuilder& b) {
       b.reduce(0, 0, b.raw_prod(1, 0));
       return 2u;
     },
     [](auto& impl) { impl.allowed_mask_at(0); }},
    {"LhsBeyondNonterminals",
     [](TableBuilder& b) {
       b.reduce(0, 2, b.prod(1, 0));
       return 2u;
     },
     [](auto& impl) { impl.eos_ok_at(0); }},
    {"EndBeyondTerminals", [](TableBuilder&) { return 3u; },
     [](auto& impl) { impl.eos_ok(Stack{0}); }},
};

INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictsBrokenTables, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Each bounded memo keeps `cap` entries and is emptied whole by the insert after that.
template <class Map, class MakeKey>
void expect_cap(Map&& map, std::size_t cap, MakeKey key) {
  EXPECT_EQ(std::remove_reference_t<Map>::cap, cap);
  for (std::uint32_t i = 0; i < cap; ++i) map.insert(key(i), {});
  EXPECT_EQ(map.size(), cap);
  EXPECT_NE(map.find(key(0)), nullptr);
  map.insert(key(0), {});  // even an existing key: the insert finds the map full
  EXPECT_EQ(map.size(), 1u);
  map.insert(key(1), {});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find(key(2)), nullptr);
}

auto pair_key = [](std::uint32_t i) { return KidxPair{i % 7, i}; };
auto remainder_key = [](std::uint32_t i) { return KidxRemainder{i % 7, std::to_string(i)}; };

TEST(VerdictsMemoCaps, Row) {
  expect_cap(Memos<1>().row, 4096, pair_key);
}
TEST(VerdictsMemoCaps, Passing) {
  expect_cap(Memos<1>().passing, 1'000'000, pair_key);
}
TEST(VerdictsMemoCaps, Bindings) {
  expect_cap(Memos<1>().bindings, 1'000'000, remainder_key);
}
TEST(VerdictsMemoCaps, Status) {
  expect_cap(Memos<1>().status, 1'000'000, remainder_key);
}

// The remainder maps are also emptied whole by an insert that would take the bytes their keys
// hold past the byte bound; an existing key adds no bytes.
template <class Map>
void expect_byte_cap(Map&& map) {
  const std::size_t quarter = std::remove_reference_t<Map>::byte_cap / 4;
  for (std::uint32_t i = 0; i < 4; ++i) map.insert(KidxRemainder{i, Bytes(quarter, 'a')}, {});
  map.insert(KidxRemainder{0, Bytes(quarter, 'a')}, {});
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.held(), 4 * quarter);
  map.insert(KidxRemainder{4, "b"}, {});
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.held(), 1u);
  EXPECT_NE(map.find(KidxRemainder{4, "b"}), nullptr);

  // A key over the bound is kept alone, and the next key empties the map again: the bound holds
  // on from there.
  const KidxRemainder huge{5, Bytes(4 * quarter + 1, 'c')};
  map.insert(KidxRemainder(huge), {});
  EXPECT_EQ(map.size(), 1u);
  map.insert(KidxRemainder(huge), {});
  EXPECT_EQ(map.held(), 4 * quarter + 1);
  for (std::uint32_t i = 0; i < 8; ++i) {
    map.insert(KidxRemainder{i, Bytes(quarter, 'a')}, {});
    EXPECT_EQ(map.held(), (i % 4 + 1) * quarter);
  }
  EXPECT_EQ(map.find(huge), nullptr);
}
TEST(VerdictsMemoCaps, RemainderBytes) {
  expect_byte_cap(Memos<1>().bindings);
  expect_byte_cap(Memos<1>().status);
}

}  // namespace
}  // namespace veltra
