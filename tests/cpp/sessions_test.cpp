// Sessions below the Python surface: the undo log inside a long string, and the bounds of the
// status memo and of the bindings.
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "verdicts_tables.h"

namespace veltra {
namespace {

using testing::TableBuilder;
using testing::w1;
using Stack = std::vector<std::uint32_t>;

// One terminal STRING = '"' a* '"' (0) and the end (1); the parser takes one STRING. Tokens:
// 0 '"', 1 "aaaa".
struct StringEngine {
  std::unique_ptr<VerdictsByWidth> v;
  KernelVerdictsImpl<1>* impl;

  StringEngine() {
    TableBuilder b(2, 2, 0);
    b.shift(0, 0, 1).accept(1, 1);
    std::vector<std::int32_t> trans(3 * 256, -1);
    trans[0 * 256 + '"'] = 1;
    trans[1 * 256 + 'a'] = 1;
    trans[1 * 256 + '"'] = 2;
    const Bytes trans_bytes = TableBuilder::le(trans);
    VerdictsArgs a = b.args(1);
    a.trans = trans_bytes;
    a.live = {{1}, {1}, {1}};
    v = make_verdicts(std::move(a), [] { return Lexicon(); });
    impl = &std::get<KernelVerdictsImpl<1>>(*v);
    set_dfa_accept(*impl, TableBuilder::le({-1, -1, 0}), {{}, {}, {1}});
    set_token_bytes(*impl, "\"aaaa", TableBuilder::le({0, 1, 5}));
  }
  Session& session(std::uint64_t sid) { return impl->sess.registry.sessions.at(sid); }
};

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

TEST(SessionMemos, StatusMemoStartsOverAtItsBound) {
  StringEngine e;
  const std::uint64_t sid = session_new(*e.impl, Stack{0}, 9);
  auto& status = e.impl->engine.memos.status;
  for (std::uint32_t i = 0; status.size() < decltype(e.impl->engine.memos.status)::cap; ++i)
    status.insert({1000 + i, "x"}, 0);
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
  std::vector<std::uint32_t> row(1);
  WordBuffer out;
  out.data = reinterpret_cast<char*>(row.data());
  out.items = row.size();
  out.contiguous = true;
  EXPECT_EQ(session_fill(*e.impl, sid, out), h);
}

}  // namespace
}  // namespace veltra
