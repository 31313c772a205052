/*
 * Tests what make_verdicts accepts or refuses, and what the engine it builds holds. Each Refusal
 * case edits the arguments of a 2-state, 3-terminal, 2-nonterminal table and expects either
 * acceptance or one error text. Cases that break two rules at once show the order of checks:
 * action table, goto table, lexicon, then the terminal bound. Other tests pin the mask width
 * chosen from the terminal count, masks cut or zero-padded to that width, and interning stores
 * that start empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "verdicts/verdicts.h"
#include "verdicts_tables.h"

namespace veltra {
namespace {

using testing::TableBuilder;

// Returns the error text of a refused construction, or "" when make_verdicts returns. Only
// KernelError is caught, and its kind must be Value.
std::string error_of(const VerdictsArgs& a, const std::function<Lexicon()>& lex) {
  try {
    make_verdicts(a, lex);
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Value);
    return e.text;
  }
  return "";
}

Lexicon no_lexicon() {
  return Lexicon();
}
Lexicon bad_lexicon() {
  fail_value("bad lexicon");
}

struct Refusal {
  const char* name;
  std::function<void(VerdictsArgs&, Bytes&)> edit;  // the Bytes is storage an edit may point at
  std::function<Lexicon()> lexicon;
  const char* error;  // "" for accepted
};

class VerdictsConstruct : public ::testing::TestWithParam<Refusal> {};

TEST_P(VerdictsConstruct, ChecksInOrder) {
  TableBuilder b(2, 3, 2);
  VerdictsArgs a = b.args(2);
  // Declared before the edit and alive through make_verdicts, because padded leaves the arguments
  // viewing these bytes.
  Bytes storage;
  GetParam().edit(a, storage);
  EXPECT_EQ(error_of(a, GetParam().lexicon), GetParam().error);
}

BytesView cut(BytesView v, std::size_t n) {
  return v.substr(0, v.size() - n);
}
// Appends `extra` bytes of 0x7f and returns a view of storage, so a second call on the same
// storage would replace the bytes an earlier view points at.
BytesView padded(Bytes& storage, BytesView v, std::size_t extra) {
  storage = Bytes(v) + Bytes(extra, '\x7f');
  return storage;
}

// The base table has 6 action kind bytes, 24 action arg bytes (six 4-byte values) and 16 goto
// bytes. Only whole 4-byte values count: 27 arg bytes read as 6 values and pass, while 28 read as
// 7 and fail.
const Refusal kRefusals[] = {
    {"Valid", [](VerdictsArgs&, Bytes&) {}, no_lexicon, ""},
    {"ActionKindShort", [](VerdictsArgs& a, Bytes&) { a.action_kind = cut(a.action_kind, 1); },
     no_lexicon, "action table shape mismatch"},
    {"ActionArgShort", [](VerdictsArgs& a, Bytes&) { a.action_arg = cut(a.action_arg, 4); },
     no_lexicon, "action table shape mismatch"},
    {"ActionArgPartialValueIgnored",
     [](VerdictsArgs& a, Bytes& s) { a.action_arg = padded(s, a.action_arg, 3); }, no_lexicon, ""},
    {"ActionArgOneValueLong",
     [](VerdictsArgs& a, Bytes& s) { a.action_arg = padded(s, a.action_arg, 4); }, no_lexicon,
     "action table shape mismatch"},
    // 2^62 x 4 wraps to 0 in 64 bits; the empty tables must not match it.
    {"ProductOverflow",
     [](VerdictsArgs& a, Bytes&) {
       a.n_states = std::uint64_t{1} << 62;
       a.n_terminals = 4;
       a.n_nts = 0;
       // With n_nts 0 the goto product is 0 too, so the emptied goto table matches; only the
       // wrapped action product is under test.
       a.action_kind = a.action_arg = a.goto_table = {};
     },
     no_lexicon, "action table shape mismatch"},
    {"GotoShort", [](VerdictsArgs& a, Bytes&) { a.goto_table = cut(a.goto_table, 4); }, no_lexicon,
     "goto table shape mismatch"},
    {"GotoPartialValueIgnored",
     [](VerdictsArgs& a, Bytes& s) { a.goto_table = padded(s, a.goto_table, 2); }, no_lexicon, ""},
    {"ActionBeforeGoto",
     [](VerdictsArgs& a, Bytes&) {
       a.action_kind = cut(a.action_kind, 1);
       a.goto_table = cut(a.goto_table, 4);
     },
     no_lexicon, "action table shape mismatch"},
    {"GotoBeforeLexicon", [](VerdictsArgs& a, Bytes&) { a.goto_table = {}; }, bad_lexicon,
     "goto table shape mismatch"},
    {"TransLengthUnchecked", [](VerdictsArgs& a, Bytes&) { a.trans = "\x01\x02\x03\x04\x05"; },
     no_lexicon, ""},
    {"LexiconBeforeWidth",
     [](VerdictsArgs& a, Bytes&) {
       // Zero states make every table product zero, so the emptied tables pass and the later
       // checks decide.
       a.n_states = 0;
       a.n_terminals = 600;
       a.action_kind = a.action_arg = a.goto_table = {};
     },
     bad_lexicon, "bad lexicon"},
    {"WidthLast",
     [](VerdictsArgs& a, Bytes&) {
       a.n_states = 0;
       a.n_terminals = 513;
       a.action_kind = a.action_arg = a.goto_table = {};
     },
     no_lexicon, "513 terminals exceeds the 512-terminal kernel bound"},
    {"MaxTerminals",
     [](VerdictsArgs& a, Bytes&) {
       a.n_states = 0;
       a.n_terminals = std::numeric_limits<std::uint64_t>::max();
       a.action_kind = a.action_arg = a.goto_table = {};
     },
     no_lexicon, "18446744073709551615 terminals exceeds the 512-terminal kernel bound"},
};

INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictsConstruct, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The lexicon source counts its calls; refusing the goto table must happen before any call.
TEST(VerdictsConstructLexicon, NotReadWhenTheTablesAreRefused) {
  TableBuilder b(2, 3, 2);
  VerdictsArgs a = b.args(2);
  a.goto_table = {};
  int reads = 0;
  EXPECT_EQ(error_of(a,
                     [&] {
                       ++reads;
                       return Lexicon();
                     }),
            "goto table shape mismatch");
  EXPECT_EQ(reads, 0);
}

class VerdictsWidth : public ::testing::TestWithParam<std::pair<std::uint64_t, std::size_t>> {};

TEST_P(VerdictsWidth, PickedFromTerminalCount) {
  VerdictsArgs a;
  a.n_terminals = GetParam().first;
  // Default arguments with only n_terminals set are accepted: zero states and empty tables.
  auto v = make_verdicts(a, no_lexicon);
  EXPECT_EQ(std::visit([](auto& impl) { return impl.width; }, *v), GetParam().second);
}

// Width is the number of 64-bit words, the smallest of 1, 2, 4 or 8 that covers the terminals: 65
// needs 2, 129 needs 4, 257 needs 8, and zero terminals still get 1.
INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictsWidth,
                         ::testing::Values(std::pair{0, 1}, std::pair{64, 1}, std::pair{65, 2},
                                           std::pair{128, 2}, std::pair{129, 4}, std::pair{256, 4},
                                           std::pair{257, 8}, std::pair{512, 8}));

TEST(VerdictsConstructMasks, CutAndPaddedToWidth) {
  VerdictsArgs a;
  a.n_terminals = 100;  // width 2
  a.ignored_mask = {1, 2, 3, 4};
  a.literal_mask = {5};
  a.live = {{}, {7, 8, 9}};
  const Bytes trans("\xff\xff\xff\xff\x01", 5);  // the args borrow it
  a.trans = trans;
  a.dfa_start = 1;
  auto v = make_verdicts(a, no_lexicon);
  auto& impl = std::get<KernelVerdictsImpl<2>>(*v).engine;
  // Width 2 keeps two words per mask: {1,2,3,4} is cut to {1,2}, {5} is padded to {5,0}, and an
  // empty live row becomes all zero.
  EXPECT_EQ(impl.ignored_mask.words(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(impl.literal_mask.words(), (std::vector<std::uint64_t>{5, 0}));
  ASSERT_EQ(impl.live.size(), 2u);
  EXPECT_FALSE(impl.live[0].any());
  EXPECT_EQ(impl.live[1].words(), (std::vector<std::uint64_t>{7, 8}));
  // The four 0xff bytes read as one int32, -1; the fifth byte is a partial value and is dropped.
  EXPECT_EQ(impl.tab.trans, (std::vector<std::int32_t>{-1}));
  EXPECT_EQ(impl.tab.dfa_start, 1);
}

TEST(VerdictsConstructStores, StartEmpty) {
  TableBuilder b(2, 3, 2);
  b.prod(0, 1);
  auto v = b.build(2);
  auto& impl = testing::w1(v);
  EXPECT_EQ(impl.intern_count(), 0u);
  EXPECT_EQ(impl.memos.gen, 0u);
  // prod(0, 1) stores lhs symbol n_terminals + 0 = 3 with a right side of length 1.
  EXPECT_EQ(impl.tab.prods, (std::vector<Prod>{{3, 1}}));
  EXPECT_EQ(impl.tab.n_states, 2u);
  EXPECT_EQ(impl.tab.end_id, 2u);
}

}  // namespace
}  // namespace veltra
