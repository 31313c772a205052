/*
 * Checks DenseDfa and the Scanner<1> built on it. tr reads a flat table of 256 entries per state,
 * and accepting counts every accept value except -1. The per-state accepts_all and live rows are
 * cut or zero-padded to N words. Any read outside a table throws InternalFailure, including
 * indexes that would wrap.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lexer/scanner.h"

namespace veltra {
namespace {

// Two states: 0 --'a'--> 1, 1 --'a'--> 1; byte 0 of state 0 goes to 1, byte 255 of state 1 to 0.
DenseDfa<1> two_states(std::vector<std::int32_t> accept = {-1, 7}) {
  // Two rows of 256 entries, row s starting at 256 * s; -1 means no transition.
  std::vector<std::int32_t> trans(512, -1);
  trans['a'] = 1;
  trans[256 + 'a'] = 1;
  trans[0] = 1;
  trans[256 + 255] = 0;
  // The third argument gives each state's accepts_all row and the fourth its live row, as the
  // checks on accepts_all(1) and live(0) below show.
  return DenseDfa<1>(std::move(trans), std::move(accept),
                     std::vector<std::vector<std::uint64_t>>{{0}, {2}},
                     std::vector<std::vector<std::uint64_t>>{{2}, {2}});
}

TEST(DenseScanner, StepsRowsAndAnswersPerState) {
  const Scanner<1> sc(two_states());
  EXPECT_EQ(sc.tr(0, 'a'), 1);
  EXPECT_EQ(sc.tr(1, 'a'), 1);
  EXPECT_EQ(sc.tr(0, 'b'), -1);
  // Index 0 of row 0 and index 256 + 255 of row 1 are the ends of each row, so off-by-one row
  // arithmetic fails here.
  EXPECT_EQ(sc.tr(0, 0), 1);    // first entry of the row
  EXPECT_EQ(sc.tr(1, 255), 0);  // last entry of the row
  EXPECT_EQ(sc.tr(0, 255), -1);
  EXPECT_FALSE(sc.accepting(0));
  EXPECT_TRUE(sc.accepting(1));
  EXPECT_EQ(sc.accepts_all(1).w[0], 2u);
  EXPECT_EQ(sc.live(0).w[0], 2u);
}

// Only -1 means non-accepting; even INT32_MIN and other negatives count as accepting.
TEST(DenseScanner, AnyAcceptValueButMinusOneAccepts) {
  const std::vector<std::pair<std::int32_t, bool>> cases = {
      {-1, false}, {0, true}, {5, true}, {-2, true}, {INT32_MIN, true}, {INT32_MAX, true}};
  for (auto [value, accepts] : cases) {
    const DenseDfa<1> d = two_states({value, value});
    EXPECT_EQ(d.accepting(0), accepts) << value;
  }
}

template <class W>
class DenseRows : public ::testing::Test {};
using Widths =
    ::testing::Types<std::integral_constant<std::size_t, 1>, std::integral_constant<std::size_t, 2>,
                     std::integral_constant<std::size_t, 4>,
                     std::integral_constant<std::size_t, 8>>;
TYPED_TEST_SUITE(DenseRows, Widths);

// For N = 2, `longer` is {1, 2, 3, 4, 5} and yields {1, 2}, the empty row yields {0, 0}, and {9}
// yields {9, 0}.
TYPED_TEST(DenseRows, AreCutOrZeroPaddedToTheWidth) {
  constexpr std::size_t N = TypeParam::value;
  std::vector<std::uint64_t> longer(N + 3);
  for (std::size_t k = 0; k < longer.size(); ++k) longer[k] = k + 1;
  const std::vector<std::vector<std::uint64_t>> rows = {longer, {}, {9}};
  // Three states whose transitions all die; only the mask rows matter here.
  const DenseDfa<N> d(std::vector<std::int32_t>(3 * 256, -1), {-1, -1, -1}, rows, rows);
  for (std::size_t k = 0; k < N; ++k) {
    EXPECT_EQ(d.accepts_all(0).w[k], k + 1);
    EXPECT_EQ(d.live(0).w[k], k + 1);
    EXPECT_EQ(d.accepts_all(1).w[k], 0u);
    EXPECT_EQ(d.live(2).w[k], k == 0 ? 9u : 0u);
  }
}

TEST(DenseScanner, EveryReadOutsideTheTablesIsAnInternalFailure) {
  // trans is one full row and 44 entries of a second; accept and the masks have one row.
  std::vector<std::int32_t> trans(300, 0);
  const Scanner<1> sc(DenseDfa<1>(trans, {3}, std::vector<std::vector<std::uint64_t>>{{1}},
                                  std::vector<std::vector<std::uint64_t>>{{1}}));
  // Row 1 covers flat indexes 256..299, so byte 43 is index 299, the last one present.
  EXPECT_EQ(sc.tr(1, 43), 0);  // the partial row's last entry exists
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"tr past a partial row", [&] { sc.tr(1, 44); }},
      {"tr on -1", [&] { sc.tr(-1, 0); }},
      {"tr on a state past trans", [&] { sc.tr(2, 0); }},
      {"tr on INT32_MIN (no wrap)", [&] { sc.tr(INT32_MIN, 0); }},
      {"tr on INT32_MAX (no wrap)", [&] { sc.tr(INT32_MAX, 255); }},
      {"accepting without a row", [&] { sc.accepting(1); }},
      {"accepting on -1", [&] { sc.accepting(-1); }},
      {"accepts_all without a row", [&] { sc.accepts_all(1); }},
      {"live on -1", [&] { sc.live(-1); }},
  };
  // Each read is checked on its own, so one that fails to throw is reported by its label.
  for (const auto& [what, read] : reads) EXPECT_THROW(read(), InternalFailure) << what;
  const std::string text = [&]() -> std::string {
    try {
      sc.tr(1, 44);
    } catch (const InternalFailure& f) {
      return f.text();
    }
    return "nothing thrown";
  }();
  // The message gives the flat index, 256 * 1 + 44 = 300, against trans's length of 300.
  EXPECT_EQ(text, "index out of range: the len is 300 but the index is 300");
}

}  // namespace
}  // namespace veltra
