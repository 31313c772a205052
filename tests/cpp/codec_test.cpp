#include <gtest/gtest.h>

#include "codec/group_blob.h"
#include "codec/lexicon.h"

namespace veltra {
namespace {

TEST(Placeholder, Builds) { EXPECT_TRUE(Lexicon().admits_word(3, "x")); }

}  // namespace
}  // namespace veltra
