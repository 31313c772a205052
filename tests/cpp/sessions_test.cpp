// Sessions below the Python surface: the undo log inside a long string, a step whose allocations
// fail, and the bounds of the status memo and of the bindings.
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_failure.h"
#include "string_engine.h"

namespace veltra {
namespace {

using testing::observed;
using testing::Stack;
using testing::StringEngine;
using testing::Strings;

// Bytes a string holds outside itself (none within the small-string buffer).
std::size_t heap_bytes(const Bytes& s) {
  return s.capacity() > Bytes().capacity() ? s.capacity() + 1 : 0;
}

TEST(SessionUndo, InsideAStringTheLogKeepsLengthsNotCopies) {
  StringEngine e;
  const std::uint64_t sid = session_new(*e.impl, Stack{0}, 9);
  ASSERT_EQ(session_accept(*e.impl, sid, 0), kAcceptOk | kAcceptUnbound);
  constexpr int kTokens = 2'500;  // 10,000 bytes of string
  for (int i = 0; i < kTokens; ++i) ASSERT_TRUE(session_accept(*e.impl, sid, 1));
  Session& s = e.session(sid);
  ASSERT_EQ(s.remainder.size(), 1u + 4 * kTokens);
  ASSERT_EQ(s.log.size(), kTokens + 1u);

  std::size_t heap = 0;
  for (std::size_t i = 1; i < s.log.size(); ++i) {
    const SessUndo& u = s.log[i];
    EXPECT_TRUE(u.remainder.empty() && u.popped.empty() && u.n_pushed == 0);
    EXPECT_EQ(u.remainder_len, 1 + 4 * (i - 1));
    heap += heap_bytes(u.remainder) + 4 * u.popped.capacity();
  }
  std::cout << "undo log inside a 10,000-byte string, per accepted token: "
            << double(sizeof(SessUndo) * s.log.size() + heap) / kTokens << " bytes in entries, "
            << double(sizeof(SessUndo) * s.log.capacity() + heap) / kTokens
            << " with the log's spare capacity; a copy of the old remainder would add "
            << (4 * kTokens) / 2 << " on average\n";

  // Rolling back into the string and out of it restores the remainders exactly.
  session_rollback(*e.impl, sid, kTokens - 1);
  EXPECT_EQ(session_state(*e.impl, sid).remainder, "\"aaaa");
  session_reset(*e.impl, sid);
  EXPECT_EQ(session_state(*e.impl, sid).remainder, "");
}

// A session keeps its remainder's hash as the remainder grows, completes and rolls back; the maps
// find a pair only if that hash is the one a key of the same bytes gets.
TEST(SessionHash, TheKeptHashIsTheRemaindersHash) {
  StringEngine e;
  const std::uint64_t sid = session_new(*e.impl, Stack{0}, 9);
  auto expect_kept = [&] {
    const Session& s = e.session(sid);
    EXPECT_EQ(s.remainder_hash, ExtendingHash::of(s.remainder)) << s.remainder;
  };
  expect_kept();
  for (const std::int64_t t : {0, 1, 1, 0}) {  // into the string, along it, and closed
    ASSERT_TRUE(session_accept(*e.impl, sid, t));
    expect_kept();
  }
  EXPECT_EQ(session_accept(*e.impl, sid, 0), 0u);  // a second string: the parser takes one
  expect_kept();
  for (const std::uint64_t n : {1, 2}) {
    session_rollback(*e.impl, sid, n);
    expect_kept();
  }
}

// A step that fails on any of its allocations leaves the session as it was, breaks no lock, and
// the same step then gives what it gives on an engine where nothing failed: in place inside a
// string, completing a lexeme (its remainder displaced), rejected, and eos.
TEST(SessionAccept, AFailedAllocationLeavesTheSessionAsItWas) {
  StringEngine plain(Strings::kMany), failing(Strings::kMany);
  const std::uint64_t sid = session_new(*plain.impl, Stack{0}, 9);
  ASSERT_EQ(session_new(*failing.impl, Stack{0}, 9), sid);
  std::vector<std::int64_t> tokens{0};
  tokens.insert(tokens.end(), 12, 1);  // a 49-byte string
  // closed, a second string opened and closed, a token after it refused, eos, a token after eos
  for (const std::int64_t t : {0, 0, 1, 1, 0, 1, 9, 0}) tokens.push_back(t);
  long failures = 0;
  for (const std::int64_t t : tokens) {
    const std::uint32_t want = session_accept(*plain.impl, sid, t);
    std::uint32_t got = 0;
    const auto before = observed(failing, sid);
    failures += testing::fail_each_allocation([&] { got = session_accept(*failing.impl, sid, t); },
                                              [&](long n) {
                                                ASSERT_EQ(observed(failing, sid), before)
                                                    << "token " << t << ", allocation " << n;
                                              });
    EXPECT_EQ(got, want) << "token " << t;
    ASSERT_EQ(observed(failing, sid), observed(plain, sid)) << "token " << t;
  }
  EXPECT_GT(failures, static_cast<long>(tokens.size()));
  for (std::size_t i = 0; i < tokens.size(); ++i) {  // every undo entry restores its step
    session_rollback(*plain.impl, sid, 1);
    session_rollback(*failing.impl, sid, 1);
    ASSERT_EQ(observed(failing, sid), observed(plain, sid)) << "rollback " << i;
  }
  EXPECT_EQ(session_new(*failing.impl, Stack{0}, 9), sid + 1);
}

// A rollback over steps that reduced, so that the chain must grow back, undoes every step or,
// when an allocation fails, none.
TEST(SessionRollback, AFailedAllocationUndoesNothing) {
  StringEngine plain(Strings::kTriples), failing(Strings::kTriples);
  const std::uint64_t sid = session_new(*plain.impl, Stack{0}, 9);
  ASSERT_EQ(session_new(*failing.impl, Stack{0}, 9), sid);
  constexpr std::uint64_t kStrings = 7;
  for (std::uint64_t i = 0; i < kStrings; ++i)
    for (const std::int64_t t : {0, 1, 0})
      for (StringEngine* e : {&plain, &failing}) ASSERT_TRUE(session_accept(*e->impl, sid, t));
  for (const std::int64_t t : {0, 1})  // steps that copy the shrunk chain
    for (StringEngine* e : {&plain, &failing}) ASSERT_TRUE(session_accept(*e->impl, sid, t));
  const auto& log = plain.session(sid).log;
  ASSERT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const SessUndo& u) { return u.popped.size() > u.n_pushed; }));

  session_reset(*plain.impl, sid);
  const auto before = observed(failing, sid);
  const long failures = testing::fail_each_allocation(
      [&] { session_reset(*failing.impl, sid); },
      [&](long n) { ASSERT_EQ(observed(failing, sid), before) << "allocation " << n; });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(observed(failing, sid), observed(plain, sid));
}

TEST(SessionMemos, StatusMemoStartsOverAtItsBound) {
  StringEngine e;
  const std::uint64_t sid = session_new(*e.impl, Stack{0}, 9);
  auto& status = e.impl->engine.memos.status;
  for (std::uint32_t i = 0; status.size() < decltype(e.impl->engine.memos.status)::cap; ++i)
    status.insert({1000 + i, "x"}, {0, 0});
  ASSERT_EQ(session_accept(*e.impl, sid, 0), kAcceptOk | kAcceptUnbound);
  EXPECT_EQ(status.size(), 1u);
  EXPECT_TRUE(status.find({0, "\""}));
}

TEST(SessionMemos, BindAtTheBoundLeavesOnlyTheNewBinding) {
  StringEngine e;
  const std::uint64_t sid = session_new(*e.impl, Stack{0}, 9);
  const std::uint32_t h = e.impl->engine.register_impl({}, Bytes());
  auto& bindings = e.impl->engine.memos.bindings;
  for (std::uint32_t i = 0; bindings.size() < decltype(e.impl->engine.memos.bindings)::cap; ++i)
    bindings.insert({1000 + i, "x"}, h);
  session_bind(*e.impl, sid, h);
  EXPECT_EQ(bindings.size(), 1u);
  EXPECT_EQ(session_stats(*e.impl).bindings, 1u);
  EXPECT_EQ(e.fill(sid), h);
}

}  // namespace
}  // namespace veltra
