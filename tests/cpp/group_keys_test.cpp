#include "walker/group_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra {
namespace {

TEST(GroupKeys, NumbersKeysInOrderThroughGrowthAndCollidingHashes) {
  GroupKeys keys;
  std::vector<Bytes> want;
  // 1000 keys (the table grows several times), every third with one shared hash, so that equal
  // hashes must still be told apart by their bytes
  const auto hash_of = [](std::size_t i, BytesView key) {
    return i % 3 == 0 ? std::uint64_t{42} : key_hash(0, key);
  };
  for (std::size_t i = 0; i < 1000; ++i) {
    want.push_back("key" + std::to_string(i) + std::string(i % 17, 'x'));
    const auto [k, fresh] = keys.find_or_add(want.back(), hash_of(i, want.back()));
    EXPECT_EQ(k, i);
    EXPECT_TRUE(fresh);
  }
  for (std::size_t i = 0; i < 1000; ++i) {
    const auto [k, fresh] = keys.find_or_add(want[i], hash_of(i, want[i]));
    EXPECT_EQ(k, i);
    EXPECT_FALSE(fresh);
  }
  EXPECT_EQ(keys.keys(), want);
}

TEST(GroupKeys, HashDependsOnEveryByteAndTheTailLength) {
  const std::vector<Bytes> keys{"",
                                std::string(1, '\0'),
                                std::string(2, '\0'),
                                std::string(8, '\0'),
                                std::string(9, '\0'),
                                "abcdefgh",
                                "abcdefgi",
                                "bbcdefgh",
                                "abcdefghi"};
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      EXPECT_NE(key_hash(7, keys[i]), key_hash(7, keys[j])) << i << " " << j;
  // parts hashed one after another hash as their concatenation does when cut at 8 bytes
  EXPECT_EQ(key_hash(key_hash(7, "abcdefgh"), "ij"), key_hash(7, "abcdefghij"));
}

}  // namespace
}  // namespace veltra
