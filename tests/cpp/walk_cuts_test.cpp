// balanced_ranges: the ranges of a parallel walk may start inside subtrees; they must cover the
// trie in order, hold a chunk each but the last, and carry the exact ancestors of their start.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "walker/trie.h"
#include "walker/walk_ranges.h"

namespace veltra {
namespace {

// A random trie shape in pre-order (edge bytes and tokens do not matter here).
std::vector<std::uint64_t> random_trie(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint64_t> sizes;
  std::vector<std::size_t> open;  // nodes whose subtree is still growing
  for (std::size_t h = 0; h < n; ++h) {
    // close a random number of open subtrees, then open this node under what is left
    while (!open.empty() && rng() % 3 == 0) open.pop_back();
    sizes.push_back(1);
    for (std::size_t a : open) ++sizes[a];
    open.push_back(h);
  }
  std::vector<std::uint64_t> words;
  for (auto s : sizes) words.push_back('x' | s << 32);
  return words;
}

// The nodes whose subtrees hold position p, outermost first.
std::vector<std::size_t> ancestors(const std::vector<std::uint64_t>& nodes, std::size_t p) {
  std::vector<std::size_t> out;
  for (std::size_t h = 0; h < p;) {
    if (h + node_size(nodes[h]) > p) {
      out.push_back(h);
      ++h;
    } else {
      h += node_size(nodes[h]);
    }
  }
  return out;
}

TEST(WalkCuts, CoverTheTrieInOrderWithTheAncestorsOfEachStart) {
  std::mt19937 rng(11);
  std::size_t inside = 0;
  for (int round = 0; round < 200; ++round) {
    const auto nodes = random_trie(rng, 1 + rng() % 3000);
    for (std::size_t chunk : {1ul, 2ul, 7ul, 64ul, 500ul, 5000ul}) {
      const auto ranges = balanced_ranges(nodes, chunk);
      ASSERT_FALSE(ranges.empty());
      std::size_t at = 0;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const PathRange& r = ranges[i];
        ASSERT_EQ(r.start, at);
        ASSERT_LT(r.start, r.end);
        if (i + 1 < ranges.size()) {
          EXPECT_GE(r.end - r.start, chunk / 2);
        }
        ASSERT_EQ(r.path, ancestors(nodes, r.start));
        inside += !r.path.empty();
        at = r.end;
      }
      ASSERT_EQ(at, nodes.size());
    }
  }
  EXPECT_GT(inside, 1000u);  // most shapes get cuts below the top level
}

TEST(WalkCuts, BigSubtreesAreCutBelowTheTopAndChainsStayShallow) {
  // one top-level subtree over 3000 leaves: ranges of 100 nodes, the first with the root, the
  // others starting one level down, and the one node left over
  std::vector<std::uint64_t> wide{'r' | std::uint64_t{3001} << 32};
  for (int k = 0; k < 3000; ++k) wide.push_back('l' | std::uint64_t{1} << 32);
  const auto ranges = balanced_ranges(wide, 100);
  ASSERT_EQ(ranges.size(), 31u);
  EXPECT_EQ(ranges[0], (PathRange{0, 100, {}}));
  for (std::size_t i = 1; i < 30; ++i)
    EXPECT_EQ(ranges[i], (PathRange{100 * i, 100 * i + 100, {0}}));
  EXPECT_EQ(ranges[30], (PathRange{3000, 3001, {0}}));

  // a chain of 5000 nodes is cut no deeper than a few levels: no range replays a long path
  std::vector<std::uint64_t> chain;
  for (std::uint64_t k = 0; k < 5000; ++k) chain.push_back('c' | (5000 - k) << 32);
  for (const auto& r : balanced_ranges(chain, 10)) EXPECT_LE(r.path.size(), 8u);
}

}  // namespace
}  // namespace veltra
