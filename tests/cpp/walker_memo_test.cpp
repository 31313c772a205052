#include <gtest/gtest.h>

#include "fork_child.h"
#include "walker/walker.h"

namespace veltra {
namespace {

TEST(SliceMemo, EmptiedWholeWhenAnInsertFindsItFull) {
  SliceProofMemo<2> memo;
  const auto mask = [](std::uint64_t w) { return TermMask<2>::from_words(std::vector{w, ~w}); };
  for (std::int32_t s = 0; s < 8192; ++s) memo.insert(s, mask(1), s % 2 == 0);
  EXPECT_EQ(memo.size(), 8192u);
  EXPECT_EQ(memo.find(4, mask(1)), std::optional<bool>(true));
  EXPECT_EQ(memo.find(4, mask(2)), std::nullopt);  // the mask is part of the key

  memo.insert(4, mask(1), false);  // replacing a present key at the cap still empties it first
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.find(4, mask(1)), std::optional<bool>(false));
  EXPECT_EQ(memo.find(5, mask(1)), std::nullopt);
}

TEST(SliceMemo, UsableInAChildForkedWhileAnotherThreadInserts) {
  if (kForkUnderAsan) GTEST_SKIP() << kForkUnderAsanText;
  SliceProofMemo<1> memo;
  const auto mask = TermMask<1>::from_words(std::vector<std::uint64_t>{1});
  std::int32_t next = 0;  // every insert a new key, emptying the memo each 8192
  fork_while([&] { memo.insert(next++ % 100000, mask, true); },
             [&] {
               memo.insert(-1, mask, false);
               return memo.find(-1, mask) == std::optional<bool>(false) ? 0 : 1;
             });
}

}  // namespace
}  // namespace veltra
