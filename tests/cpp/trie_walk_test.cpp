// The trie walk on a small trie: which tokens go to ci, which are pruned, and which CD groups the
// others form, with their events, partial lexemes and ids in walk order.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "group_tables.h"
#include "walker/walker.h"

namespace veltra {
namespace {

// Terminals: NAME [a-z]+, WS " "+ (ignored), EQ "=" (literal), NUM [0-9]+.
constexpr std::uint32_t kName = 0, kWs = 1, kEq = 2, kNum = 3;
constexpr std::uint64_t bit(std::uint32_t t) {
  return std::uint64_t{1} << t;
}

// States: 0 start, 1 in a NAME, 2 in WS, 3 after "=", 4 in a NUM.
DenseDfa<1> lexer() {
  std::vector<std::int32_t> trans(5 * 256, -1);
  for (int b = 'a'; b <= 'z'; ++b) trans[b] = trans[256 + b] = 1;
  trans[' '] = trans[2 * 256 + ' '] = 2;
  trans['='] = 3;
  for (int b = '0'; b <= '9'; ++b) trans[b] = trans[4 * 256 + b] = 4;
  const std::vector<std::vector<std::uint64_t>> accepts_all = {
      {0}, {bit(kName)}, {bit(kWs)}, {bit(kEq)}, {bit(kNum)}};
  const std::vector<std::vector<std::uint64_t>> live = {
      {bit(kName) | bit(kWs) | bit(kEq) | bit(kNum)},
      {bit(kName)},
      {bit(kWs)},
      {bit(kEq)},
      {bit(kNum)}};
  return DenseDfa<1>(std::move(trans), {-1, 0, 1, 2, 3}, accepts_all, live);
}

std::uint64_t node(char edge, std::optional<std::uint32_t> token, std::uint64_t size) {
  return static_cast<std::uint8_t>(edge) | std::uint64_t{token ? *token + 1 : 0} << 8 | size << 32;
}

// Tokens 0 "a", 1 "ab", 2 " ", 3 "=", 4 "a=", 5 "1", 6 "a 1", 7 " a", 8 "=1", 9 "b=", 10 "a ".
const std::vector<std::uint64_t> kTrie = {
    node(' ', 2, 2), node('a', 7, 1), node('1', 5, 1),  node('=', 3, 2),
    node('1', 8, 1), node('a', 0, 6), node(' ', 10, 2), node('1', 6, 1),
    node('=', 4, 1), node('b', 1, 1), node('b', {}, 2), node('=', 9, 1),
};

KernelWalkerImpl<1> walker() {
  WalkerParts<1> parts{.nodes = kTrie,
                       .lexer = lexer(),
                       .slices = std::nullopt,
                       .aliases = {},
                       .ignored_mask = TermMask<1>::from_words(std::vector{bit(kWs)}),
                       .literal_mask = TermMask<1>::from_words(std::vector{bit(kEq)}),
                       .lexicon = Lexicon(),
                       .dfa_start = 0};
  return KernelWalkerImpl<1>(std::move(parts));
}

// One event of a group: the lexeme and its candidate terminal.
struct Ev {
  std::string lexeme;
  std::uint32_t terminal;
};

CdGroup group(std::vector<Ev> events, std::string partial, std::vector<std::uint32_t> ids) {
  CdGroup g;
  for (const Ev& e : events) {
    g.events.push_back({{bit(e.terminal)}, static_cast<std::uint32_t>(e.lexeme.size())});
    g.segments.emplace_back(e.lexeme.begin(), e.lexeme.end());
  }
  g.partial = Bytes(partial.begin(), partial.end());
  g.ids = std::move(ids);
  return g;
}

struct WalkCase {
  const char* name;
  std::string remainder;
  std::uint64_t allowed;
  std::vector<std::uint32_t> ci;
  std::vector<CdGroup> groups;
};

class TrieWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TrieWalk, GivesTheExpectedIdsAndGroups) {
  const WalkCase& c = GetParam();
  auto w = walker();
  const Bytes remainder(c.remainder.begin(), c.remainder.end());
  const WalkResult r =
      w.walk_auto(remainder, TermMask<1>::from_words(std::vector{c.allowed}), WalkEnv{});
  EXPECT_EQ(std::vector<std::uint32_t>(r.ci.begin(), r.ci.end()), c.ci);
  EXPECT_EQ(groups_of(r.groups), c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    SmallTrie, TrieWalk,
    ::testing::Values(
        // A NAME may start: white space before it and NAMEs still open are ci; a token that
        // completes the NAME depends on what the parser takes next. "a=" and "b=" share a key.
        WalkCase{"name_first",
                 "",
                 bit(kName),
                 {0, 1, 2, 7, 10},
                 {group({{"a", kName}, {" ", kWs}}, "1", {6}), group({{"a", kName}}, "=", {4, 9})}},
        // The remainder "x" continues the NAME or completes it; an ignored lexeme after it keeps
        // the token's fate open, a literal after it sets a group of its own.
        WalkCase{
            "after_a_name",
            "x",
            bit(kName),
            {0, 1, 2, 10},
            {group({{"x", kName}, {" ", kWs}}, "a", {7}), group({{"x", kName}}, "1", {5}),
             group({{"x", kName}}, "=", {3, 4, 9}), group({{"x", kName}, {"=", kEq}}, "1", {8}),
             group({{"xa", kName}, {" ", kWs}}, "1", {6})}},
        // Only a NUM may start: everything but white space and "1" is pruned.
        WalkCase{"number_first", "", bit(kNum), {2, 5}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltra
