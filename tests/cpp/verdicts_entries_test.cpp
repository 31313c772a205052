// Entries below the Python surface: the memos behind passes and rows, and tables that break the
// dense-lexer invariants meeting a registration.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "verdicts/verdicts.h"
#include "verdicts_tables.h"

namespace veltra {
namespace {

using testing::contiguous;
using testing::TableBuilder;
using testing::w1;

// Terminal x = 0 shifts from state 0 into 1 and again from 1; the end $ = 1.
std::unique_ptr<VerdictsByWidth> two_states() {
  TableBuilder b(2, 2, 0);
  b.shift(0, 0, 1).shift(1, 0, 1);
  return b.build(1);
}

// One group: a lexeme of terminal x, then nothing pending.
CdGroup x_group(std::uint32_t id) {
  CdGroup g;
  g.events.push_back({{1}, 1});
  g.segments.push_back("x");
  g.ids = {id};
  return g;
}

TEST(VerdictsEntries, RowsComeFromTheMemoOnlyAtTheirOwnLength) {
  auto v = two_states();
  auto& impl = w1(v);
  const std::uint32_t h = impl.register_impl({x_group(3)}, Bytes("\x01\0\0\0", 4));
  const std::uint32_t k = impl.intern_chain(std::vector<std::uint32_t>{0});
  std::vector<std::uint32_t> one(1), two(2);
  impl.fill_bits(h, k, -1, contiguous(one));
  EXPECT_EQ(one[0], 0b1010u);
  // A planted row of the same length is served as it is; the eos bit is added to the copy only.
  impl.memos.row.insert({h, k}, {0xf0});
  impl.fill_bits(h, k, 0, contiguous(one));
  EXPECT_EQ(one[0], 0xf1u);
  EXPECT_EQ(*impl.memos.row.find({h, k}), std::vector<std::uint32_t>{0xf0});
  // Another length rebuilds from the entry (through the passing memo) and replaces it.
  impl.fill_bits(h, k, 63, contiguous(two));
  EXPECT_EQ(two, (std::vector<std::uint32_t>{0b1010u, 0x80000000u}));
  EXPECT_EQ(impl.memos.row.find({h, k})->size(), 2u);
}

TEST(VerdictsEntries, PassesComeFromThePassingMemo) {
  auto v = two_states();
  auto& impl = w1(v);
  const std::uint32_t h = impl.register_impl({x_group(3)}, Bytes());
  const std::uint32_t k = impl.intern_chain(std::vector<std::uint32_t>{0});
  EXPECT_EQ(impl.cd_pass_at(h, k), Bytes("\x03\0\0\0", 4));
  impl.memos.passing.insert({h, k}, Bytes("\x07\0\0\0", 4));
  EXPECT_EQ(impl.cd_pass_at(h, k), Bytes("\x07\0\0\0", 4));
  std::vector<std::uint32_t> row(1);
  impl.fill_bits(h, k, -1, contiguous(row));
  EXPECT_EQ(row[0], 0x80u);
}

TEST(VerdictsEntries, RowMemoStartsOverAtItsCapWithTheSameRows) {
  auto v = two_states();
  auto& impl = w1(v);
  const std::uint32_t h = impl.register_impl({x_group(3)}, Bytes("\x01\0\0\0", 4));
  // A chain [0, 1, 1, ...] gives as many nodes as needed, every one passing the group.
  std::vector<std::uint32_t> chain{0};
  std::vector<std::uint32_t> nodes;
  while (nodes.size() <= decltype(impl.memos.row)::cap) {
    nodes.push_back(impl.intern_chain(chain));
    chain.push_back(1);
  }
  std::vector<std::uint32_t> row(1);
  for (std::size_t i = 0; i < decltype(impl.memos.row)::cap; ++i) {
    impl.fill_bits(h, nodes[i], -1, contiguous(row));
    ASSERT_EQ(row[0], 0b1010u);
  }
  EXPECT_EQ(impl.memos.row.size(), decltype(impl.memos.row)::cap);
  impl.fill_bits(h, nodes.back(), -1, contiguous(row));
  EXPECT_EQ(impl.memos.row.size(), 1u);
  impl.fill_bits(h, nodes.front(), -1, contiguous(row));
  EXPECT_EQ(row[0], 0b1010u);
}

// A partial lexeme runs through trans from dfa_start and reads live at the state it ends in:
// each table that breaks those reads is an internal failure, never a read out of bounds.
struct BrokenLexer {
  const char* name;
  std::int32_t dfa_start;
  std::vector<std::int32_t> trans;  // one state's row is 256 entries
  std::size_t live_rows;
};

class VerdictsBrokenLexer : public ::testing::TestWithParam<BrokenLexer> {};

TEST_P(VerdictsBrokenLexer, RegistrationFailsInternally) {
  const BrokenLexer& c = GetParam();
  TableBuilder b(1, 2, 0);
  Bytes trans = TableBuilder::le(c.trans);
  VerdictsArgs a = b.args(1);
  a.trans = trans;
  a.dfa_start = c.dfa_start;
  a.live.assign(c.live_rows, {});
  auto v = make_verdicts(a, [] { return Lexicon(); });
  CdGroup g;
  g.partial = "ab";
  EXPECT_THROW(w1(v).register_impl({g}, Bytes()), InternalFailure);
  EXPECT_EQ(w1(v).entry_store.size(), 0u);
}

std::vector<std::int32_t> row_to(std::int32_t next, std::size_t rows = 1) {
  return std::vector<std::int32_t>(256 * rows, next);
}

const BrokenLexer kBrokenLexers[] = {
    {"StartBelowZero", -2, row_to(0), 1},  {"StartPastTrans", 1, row_to(0), 2},
    {"TransPastLive", 0, row_to(1, 2), 1}, {"ShortTrans", 0, std::vector<std::int32_t>(97, 0), 1},
    {"EntryBelowDead", 0, row_to(-7), 1},
};

INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictsBrokenLexer, ::testing::ValuesIn(kBrokenLexers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltra
