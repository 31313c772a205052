// TrieIndex::sorted: ci arrives as spans of the index's pre-order ids (whole subtrees) and lists of
// single ids; whichever way it sorts (positions marked, or the plain id sort), the
// result must be the ids in ascending order.
#include "walker/trie_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

namespace veltra {
namespace {

struct SortCase {
  std::size_t tokens;
  std::uint32_t spread;  // ids are drawn from [0, tokens * spread)
  double taken;          // share of the tokens in the ci
  bool aliased;          // an alias makes the ids non-unique
};

class TrieIndexSorted : public ::testing::TestWithParam<SortCase> {};

TEST_P(TrieIndexSorted, GivesTheIdsOfEveryRunAscending) {
  const SortCase c = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(c.tokens * 31 + c.spread));
  std::vector<std::uint32_t> pool(c.tokens * c.spread);
  std::iota(pool.begin(), pool.end(), 0);
  std::shuffle(pool.begin(), pool.end(), rng);
  pool.resize(c.tokens);
  // A flat trie: one leaf per token, so any node range is a run of the index.
  std::vector<std::uint64_t> nodes;
  for (auto id : pool) nodes.push_back('a' | std::uint64_t{id + 1} << 8 | std::uint64_t{1} << 32);
  HashMap<std::uint32_t, std::vector<std::uint32_t>> aliases;
  if (c.aliased) aliases[pool[0]] = {pool[0], pool[0]};
  const TrieIndex index(nodes, aliases, LoopParts{});

  for (int round = 0; round < 20; ++round) {
    // Node ranges taken whole or token by token, and some left out.
    std::vector<std::vector<std::uint32_t>> singles;
    std::vector<std::span<const std::uint32_t>> runs;
    IdVector want;
    for (std::size_t h = 0; h < nodes.size();) {
      const std::size_t end = std::min(nodes.size(), h + 1 + rng() % 40);
      const auto ids = index.ids(h, end);
      if (std::uniform_real_distribution<>(0, 1)(rng) < c.taken) {
        if (rng() % 2) {
          runs.push_back(ids);
        } else {
          singles.emplace_back(ids.begin(), ids.end());
        }
        want.insert(want.end(), ids.begin(), ids.end());
      }
      h = end;
    }
    for (const auto& s : singles) runs.emplace_back(s);
    std::shuffle(runs.begin(), runs.end(), rng);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(index.sorted(runs), want) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrieIndexSorted,
    ::testing::Values(SortCase{5000, 1, 0.95, false},  // dense: marked positions
                      SortCase{5000, 1, 0.3, false},   // still a quarter of the ids
                      SortCase{5000, 1, 0.05, false},  // sparse: the id sort
                      SortCase{5000, 3, 0.9, false},   // ids with gaps
                      SortCase{5000, 16, 0.9, false},  // too scattered to keep positions
                      SortCase{5000, 1, 0.9, true},    // repeats through an alias
                      SortCase{300, 1, 1.0, false}));  // below the size worth marking

}  // namespace
}  // namespace veltra
