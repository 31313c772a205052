// The shared codecs (lexicon, id buffers, group blobs) and the common helpers they build on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <latch>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/blob_reader.h"
#include "codec/group_blob.h"
#include "codec/id_buffer.h"
#include "codec/lexicon.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/locks.h"
#include "common/term_mask.h"
#include "group_tables.h"

namespace veltra {
namespace {

using namespace std::string_literals;

// Runs f and returns the text of the InternalFailure it throws; other exceptions propagate. A run
// that throws nothing returns the marker string below, which the lock tests compare against to
// show that a guard raised nothing.
std::string internal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.text();
  }
  return "<no internal failure>";
}

// The text of the KernelError f raises, with its kind.
std::pair<ErrorKind, std::string> kernel_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const KernelError& e) {
    return {e.kind, e.text};
  }
  // ADD_FAILURE records a failure without ending the test, so the caller still gets a value: a
  // pair of value-initialised kind and empty text, which then fails the caller's own comparisons
  // too.
  ADD_FAILURE() << "no KernelError";
  return {};
}

// Narrows kernel_error to errors of kind Value. A wrong kind is reported but its text is still
// returned, so the caller's text comparison also runs and shows what was raised.
std::string value_text(const std::function<void()>& f) {
  auto [kind, text] = kernel_error(f);
  EXPECT_EQ(kind, ErrorKind::Value);
  return text;
}

// ---- lexicon

TEST(LexiconAdmission, AbsentAndPresentEmptyAdmitEverything) {
  // A default Lexicon has no term table, so terms() is null, while present() builds an empty one;
  // the loops show that both admit every terminal and every byte string, NUL and 0xff bytes
  // included.
  const Lexicon absent;
  const Lexicon empty = Lexicon::present();
  EXPECT_FALSE(absent.is_present());
  EXPECT_EQ(absent.terms(), nullptr);
  EXPECT_TRUE(empty.is_present());
  ASSERT_NE(empty.terms(), nullptr);
  EXPECT_TRUE(empty.terms()->empty());
  for (const Lexicon* lex : {&absent, &empty})
    for (std::uint32_t t : {0u, 3u, 0xffffffffu})
      for (const std::string& x : {""s, "a"s, "anything"s, "\0\xff"s}) {
        EXPECT_TRUE(lex->admits_word(t, x));
        EXPECT_TRUE(lex->admits_partial(t, x));
      }
}

TEST(LexiconAdmission, WordsAndPrefixes) {
  struct Case {
    std::vector<Bytes> words;
    std::vector<Bytes> admitted_words, refused_words, admitted_partials, refused_partials;
  };
  // Each case sets terminal 3's words, then probes exact words and partials. In the first case,
  // "a" is refused as a word but admitted as a partial because it is a prefix of "ab"; "abc" is
  // neither.
  const std::vector<Case> cases = {
      {{"ab"}, {"ab"}, {"a", "", "abc", "b"}, {"", "a", "ab"}, {"b", "abc", "ac", "aa"}},
      // an empty word list admits nothing, not even the empty partial lexeme
      {{}, {}, {"", "a"}, {}, {"", "a"}},
      // duplicates collapse; prefixes of every word count
      {{"ab", "ab", "ac"},
       {"ab", "ac"},
       {"a", "aa", ""},
       {"", "a", "ab", "ac"},
       {"b", "ad", "abc"}},
      // the empty word
      {{""}, {""}, {"a"}, {""}, {"a"}},
      // neighbours in sorted order that share a prefix with the probe but do not start with it
      {{"b", "ab", "abd", "abc"},
       {"b", "ab", "abc", "abd"},
       {"abe", "a"},
       {"", "a", "ab", "abc", "abd", "b"},
       {"aa", "abe", "abcd", "ba", "c"}},
      // bytes above 0x7f and NUL sort and compare as bytes
      {{"a\0b"s, "\xff"s, "a\x80"s},
       {"a\0b"s, "\xff"s, "a\x80"s},
       {"a"s, "a\0"s},
       {""s, "a"s, "a\0"s, "a\0b"s, "\xff"s, "a\x80"s},
       {"\0"s, "a\x81"s, "\xfe"s, "b"s}},
  };
  for (const auto& c : cases) {
    Lexicon lex = Lexicon::present();
    // Only terminal 3 is listed after this set; the checks at the end of the loop rely on 4 and 2
    // staying unlisted.
    lex.set(3, c.words);
    for (const auto& w : c.admitted_words) EXPECT_TRUE(lex.admits_word(3, w)) << w;
    for (const auto& w : c.refused_words) EXPECT_FALSE(lex.admits_word(3, w)) << w;
    for (const auto& p : c.admitted_partials) EXPECT_TRUE(lex.admits_partial(3, p)) << p;
    for (const auto& p : c.refused_partials) EXPECT_FALSE(lex.admits_partial(3, p)) << p;
    // other terminals are not listed, so they admit everything
    EXPECT_TRUE(lex.admits_word(4, "zz"));
    EXPECT_TRUE(lex.admits_partial(2, "zz"));
  }
}

// A second set on the same terminal replaces its words rather than adding to them: "o", a prefix
// of the old word only, is no longer a partial, and the table still counts one terminal.
TEST(LexiconAdmission, LaterSetReplacesEarlier) {
  Lexicon lex = Lexicon::present();
  lex.set(3, {"old"});
  lex.set(3, {"new"});
  EXPECT_TRUE(lex.admits_word(3, "new"));
  EXPECT_FALSE(lex.admits_word(3, "old"));
  EXPECT_FALSE(lex.admits_partial(3, "o"));
  EXPECT_EQ(lex.terms()->size(), 1u);
}

// Cross-checks against a brute-force model built from std::set. The fixed seed 7 makes any failure
// repeat, and the prefix set of each round includes "" whenever at least one word exists.
TEST(LexiconAdmission, PrefixTestMatchesEveryPrefixSet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Up to 5 words of 0 to 4 bytes each, so duplicates and empty words both occur.
    std::vector<Bytes> words(rng() % 6);
    for (auto& w : words)
      for (std::size_t i = rng() % 5; i > 0; --i) w.push_back("ab\xff"[rng() % 3]);
    std::set<Bytes> prefixes;
    for (const auto& w : words)
      for (std::size_t k = 0; k <= w.size(); ++k) prefixes.insert(w.substr(0, k));
    const std::set<Bytes> word_set(words.begin(), words.end());
    Lexicon lex = Lexicon::present();
    lex.set(0, words);
    // every string of up to 5 bytes over the alphabet
    std::vector<Bytes> probes = {""};
    // Builds the probes breadth first: index i walks the growing vector, and each probe shorter
    // than 5 bytes gets three one-byte extensions. That gives 1 + 3 + 9 + 27 + 81 + 243 = 364
    // probes, and the loop stops at the first 5-byte one.
    for (std::size_t i = 0; i < probes.size() && probes[i].size() < 5; ++i)
      for (char ch : "ab\xff"s) probes.push_back(probes[i] + ch);
    for (const auto& p : probes) {
      EXPECT_EQ(lex.admits_partial(0, p), prefixes.count(p) == 1) << p;
      EXPECT_EQ(lex.admits_word(0, p), word_set.count(p) == 1) << p;
    }
  }
}

TEST(LexiconAdmission, LongWordKeepsEveryPrefixWithoutStoringThem) {
  // Storing each prefix on its own would take about 2^39 bytes here.
  Bytes word(std::size_t{1} << 20, 'a');
  // Every 4093rd byte gets a different letter (i = 4093 gives 'a' + 11), so the word is not
  // uniform and a match has to follow its actual content.
  for (std::size_t i = 0; i < word.size(); i += 4093) word[i] = static_cast<char>('a' + i % 26);
  Lexicon lex = Lexicon::present();
  lex.set(9, {word, "short"});
  const std::size_t n = word.size();
  // Lengths 0, 1, n/2, n - 1 and n: the empty prefix, the shortest one, a middle one, the longest
  // proper prefix and the whole word.
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, n / 2, n - 1, n})
    EXPECT_TRUE(lex.admits_partial(9, BytesView(word).substr(0, k))) << k;
  EXPECT_TRUE(lex.admits_word(9, word));
  // The word minus its last byte is a prefix but not a word.
  EXPECT_FALSE(lex.admits_word(9, BytesView(word).substr(0, word.size() - 1)));
  EXPECT_FALSE(lex.admits_partial(9, word + "a"));
  Bytes changed = word.substr(0, word.size() / 2);
  // Flipping the low bit of the last byte of the half-length prefix gives a string that differs
  // only at its end, so a match has to compare right up to the final byte.
  changed.back() ^= 1;
  EXPECT_FALSE(lex.admits_partial(9, changed));
  EXPECT_TRUE(lex.admits_partial(9, "sho"));
}

TEST(LexiconAdmission, ManyTerminalsSurviveRehashAndMove) {
  // Short words live inside the string objects; the sets must not point at moved-from copies.
  Lexicon lex = Lexicon::present();
  // 300 terminals make the term table grow several times, and each word is a few bytes long, short
  // enough to be held inside its string object.
  for (std::uint32_t t = 0; t < 300; ++t) lex.set(t, {std::to_string(t), "x" + std::to_string(t)});
  Lexicon moved = std::move(lex);
  for (std::uint32_t t = 0; t < 300; ++t) {
    EXPECT_TRUE(moved.admits_word(t, std::to_string(t)));
    EXPECT_TRUE(moved.admits_word(t, "x" + std::to_string(t)));
    EXPECT_TRUE(moved.admits_partial(t, "x"));
    // "x" is a prefix of "x<t>" but is not itself listed.
    EXPECT_FALSE(moved.admits_word(t, "x"));
  }
  // A word listed under terminal 13 is not admitted under terminal 12.
  EXPECT_FALSE(moved.admits_word(12, "13"));
}

// ---- id buffers and packed rows

TEST(CodecIds, IdsFromLe) {
  EXPECT_TRUE(ids_from_le("").empty());
  // Five little-endian i32 values; the 0xff and 0x80 bytes exercise sign handling at both ends of
  // the range.
  const Bytes buf =
      "\x01\x00\x00\x00\xff\xff\xff\xff\x00\x00\x00\x80\xff\xff\xff\x7f\x34\x12\x00\x00"s;
  EXPECT_EQ(ids_from_le(buf), (std::vector<std::int32_t>{1, -1, INT32_MIN, INT32_MAX, 0x1234}));
  // Any length that is not a multiple of 4 is a Value error, from 1 byte up to 21.
  for (std::size_t n : {1u, 3u, 5u, 7u, 21u})
    EXPECT_EQ(value_text([&] { ids_from_le(Bytes(n, '\0')); }),
              "ci byte buffer length must be a multiple of 4 (i32-le ids)")
        << n;
  std::vector<std::uint32_t> ids = {3, 0, 0xffffffffu, 70000};
  // 70000 is 0x11170, so its little-endian bytes are 70 11 01 00. ids_to_le and ids_as_le must
  // give the same bytes.
  const Bytes le = "\x03\0\0\0\0\0\0\0\xff\xff\xff\xff\x70\x11\x01\0"s;
  EXPECT_EQ(ids_to_le(ids), le);
  EXPECT_EQ(ids_as_le(ids), le);
}

// Id i sets bit i % 32 of word i / 32. For {100, 3}: 100 = 3*32 + 4 gives word 3 = 16 and 3 gives
// word 0 = 8, so the row has 4 words. A repeated id sets the same bit, so {5, 5} gives 32.
TEST(CodecIds, CiBitsOf) {
  struct Case {
    std::vector<std::int32_t> ids;
    std::vector<std::uint32_t> row;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{0}, {1}},
      {{0, 31, 32}, {0x80000001u, 1}},
      {{5, 5}, {32}},
      {{63}, {0, 0x80000000u}},
      {{100, 3}, {8, 0, 0, 16}},  // the largest id sets the length, wherever it stands
      {{31, 30, 31}, {0xc0000000u}},
  };
  for (const auto& c : cases) EXPECT_EQ(ci_bits_of(c.ids), c.row);
}

// The row, rising flag and first refused id that packing id by id gives, beside pack_ids on the
// same ids, for inputs that take its block path, its id-by-id path, and switch between them.
TEST(CodecIds, PackIdsAgreesWithPackingOneByOne) {
  struct Packed {
    std::vector<std::uint32_t> row;
    bool rising = true;
    std::int64_t refused = -1;  // the id fail() got, -1 for none
    bool operator==(const Packed&) const = default;
  };
  // The reference packer. The first id that is negative or at least limit ends the run, reported
  // with an empty row and rising left true, the same shape packed gives. Otherwise each id sets
  // its bit, and rising stays true only while ids strictly increase; prev starts at -1, so a first
  // id of 0 counts as rising.
  const auto one_by_one = [](const std::vector<std::int32_t>& ids, std::uint32_t limit) {
    Packed p;
    std::int64_t prev = -1;
    for (const std::int32_t id : ids) {
      if (id < 0 || static_cast<std::uint32_t>(id) >= limit) return Packed{{}, true, id};
      const auto u = static_cast<std::uint32_t>(id);
      if (u / 32 >= p.row.size()) p.row.resize(u / 32 + 1, 0);
      p.row[u / 32] |= std::uint32_t{1} << (u % 32);
      p.rising &= id > prev;
      prev = id;
    }
    return p;
  };
  // Adapts pack_ids to the same shape. Its fail callback throws a local type to leave pack_ids, so
  // the first refused id is caught and any partial row is dropped; a normal return reports -1.
  const auto packed = [](const std::vector<std::int32_t>& ids, std::uint32_t limit) {
    struct Refused {
      std::int32_t id;
    };
    try {
      PackedIds p = pack_ids(std::span<const std::int32_t>(ids), limit,
                             [](std::int32_t id) { throw Refused{id}; });
      return Packed{std::move(p.row), p.rising, -1};
    } catch (const Refused& r) {
      return Packed{{}, true, r.id};
    }
  };
  // Rising runs of the given lengths, each after a gap of the given size.
  const auto runs = [](std::int32_t from, std::vector<std::pair<int, int>> gap_len) {
    std::vector<std::int32_t> ids;
    std::int32_t next = from;
    for (auto [gap, len] : gap_len)
      for (next += gap; len-- > 0;) ids.push_back(next++);
    return ids;
  };
  // Copies ids and replaces one entry; at() makes an index beyond the vector throw instead of
  // writing past it.
  const auto with = [](std::vector<std::int32_t> ids, std::size_t at, std::int32_t id) {
    ids.at(at) = id;
    return ids;
  };
  std::mt19937 rng(18);
  std::vector<std::int32_t> walk;  // a walk's ci: runs of 1 to 90 ids, gaps of 1 to 40
  // The first gap is added before the first run, so the walk starts at 1 or above. The last run
  // may go past 3000, so the walk always has at least 3000 ids, and the cases that write to index
  // 2999 stay inside it.
  for (std::int32_t next = 0; walk.size() < 3000;) {
    next += static_cast<std::int32_t>(rng() % 40) + 1;
    for (int len = static_cast<int>(rng() % 90) + 1; len-- > 0;) walk.push_back(next++);
  }
  std::vector<std::int32_t> shuffled = walk;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // One past the walk's largest id, which is its last. With limit top every id is inside; with top
  // - 1 only the last one is refused.
  const auto top = static_cast<std::uint32_t>(walk.back()) + 1;
  struct Case {
    std::vector<std::int32_t> ids;
    std::uint32_t limit;
  };
  // Cases near the end: {70000, 5, INT32_MIN} admits two ids, clears rising at 5 and is refused at
  // the negative id; eleven 3s under limit 4 give row {8} with rising false; {0} under limit 0 is
  // refused at once.
  const std::vector<Case> cases = {
      {runs(0, {{0, 600}}), 600},  // one run over several blocks
      {runs(5, {{0, 7}, {1, 8}, {1, 9}, {2, 31}, {1, 33}, {3, 64}, {0, 300}}), 2000},
      {runs(31, {{0, 1}, {0, 256}, {2, 255}, {1, 257}}), 2000},  // word and block edges
      {runs(0, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {31, 1}, {32, 1}, {33, 1}}), 2000},
      // After the first id, blocks of 64 lacking 0, 1, 2 (apart, then as one gap), 3, 22, 33 (from
      // bit 31 of a word, so reaching the top of the fourth) and 34 ids: gaps before a block's
      // first id, inside it and before its last.
      {runs(0, {{0, 65},
                {1, 64},
                {1, 20},
                {1, 44},
                {0, 63},
                {2, 1},
                {1, 10},
                {2, 54},
                {22, 64},
                {33, 64},
                {34, 64},
                {0, 5}}),
       2000},
      {walk, top},
      {walk, top - 1},             // the last id is outside
      {with(walk, 700, -1), top},  // a negative id amid rising ones
      {with(walk, 700, static_cast<std::int32_t>(top)), top},
      {with(walk, 2999, walk[2997]), top},  // the last id repeats one before it
      {with(walk, 300, walk[299]), top},    // a repeat, then rising blocks again
      {with(walk, 300, 0), top},            // a dip, then rising ids below the last
      {shuffled, top},
      {with(shuffled, 2000, static_cast<std::int32_t>(top) + 5), top},
      {runs(0, {{0, 300}, {2000, 300}}), 1u << 31},  // a run after a sparse stretch
      {{70000, 5, std::numeric_limits<std::int32_t>::min()}, 1u << 31},
      {{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 4},
      {{0}, 0},  // nothing is inside an empty vocabulary
  };
  // The case index in the message identifies the failing case, since cases are not named.
  for (std::size_t c = 0; c < cases.size(); ++c)
    EXPECT_EQ(packed(cases[c].ids, cases[c].limit), one_by_one(cases[c].ids, cases[c].limit))
        << "case " << c;
}

// The ids of a packed row and of what it lacks, beside every bit tested one by one: sparse,
// dense and full words, the last word cut, and counts that do not match the row.
TEST(CodecIds, AppendBitIdsGivesEverySetBit) {
  // Brute-force reference: walks all 32 bits of every word after XOR with flip and appends each
  // set bit's index as 4 little-endian bytes. A flip of ~0 turns it into the ids of the bits the
  // row lacks.
  const auto every_bit = [](const std::vector<std::uint32_t>& row, std::uint32_t flip) {
    Bytes out;
    for (std::size_t k = 0; k < row.size(); ++k)
      for (std::uint32_t j = 0; j < 32; ++j)
        if (((row[k] ^ flip) >> j) & 1) append_le(out, static_cast<std::uint32_t>(32 * k + j));
    return out;
  };
  std::mt19937 rng(7);
  std::vector<std::uint32_t> mixed;
  // Words cycle through five kinds: all ones, zero, sparse (r ANDed with two shifts of itself
  // keeps few bits) and two fully random words.
  for (int k = 0; k < 300; ++k) {
    const std::uint32_t r = rng();
    mixed.push_back(k % 5 == 0 ? ~0u : k % 5 == 1 ? 0u : k % 5 == 2 ? (r & r >> 7 & r >> 13) : r);
  }
  const std::vector<std::vector<std::uint32_t>> rows = {
      {},   {0}, {1}, {0x80000000u}, {~0u}, {~0u, ~0u, 5}, {0x7u, 0x80000001u, 0, 0xfffffffeu},
      mixed};
  for (const auto& row : rows)
    for (const std::uint32_t flip : {0u, ~0u}) {
      const Bytes want = every_bit(row, flip);
      // Starting from existing bytes checks that append_bit_ids appends after them and does not
      // overwrite.
      Bytes got = "prefix";
      // It takes the word count, the number of ids expected, and a getter for word k, so the
      // flipped row is never stored.
      append_bit_ids(got, row.size(), want.size() / 4,
                     [&](std::size_t k) { return row[k] ^ flip; });
      EXPECT_EQ(got, "prefix" + want) << row.size() << " words, flip " << flip;
      const std::size_t n = want.size() / 4;
      // A count one too high or one too low must raise InternalFailure.
      for (const std::size_t wrong : {n + 1, n - 1}) {
        // When n is 0, n - 1 wraps to the largest size_t, which exceeds n + 1, so only n + 1 is
        // tried.
        if (wrong > n + 1) continue;  // one fewer than none
        Bytes out;
        EXPECT_THROW(
            append_bit_ids(out, row.size(), wrong, [&](std::size_t k) { return row[k] ^ flip; }),
            InternalFailure);
      }
    }
}

// ---- group blobs

CdGroup random_group(std::mt19937& rng, std::size_t width) {
  // A random byte string of 0 to max bytes with random contents.
  auto bytes = [&](std::size_t max) {
    Bytes b(rng() % (max + 1), '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  };
  CdGroup g;
  // 0 to 3 events. Each has width 64-bit mask words built from two 32-bit draws, half of them cut
  // to the low byte, and a segment of 0 to 6 bytes whose length ev.len records, so events[i] and
  // segments[i] stay paired.
  for (std::size_t e = rng() % 4; e > 0; --e) {
    CdEvent ev;
    for (std::size_t k = 0; k < width; ++k)
      ev.mask.push_back((std::uint64_t{rng()} << 32 | rng()) & (rng() % 2 ? ~0ull : 0xffull));
    g.segments.push_back(bytes(6));
    ev.len = static_cast<std::uint32_t>(g.segments.back().size());
    g.events.push_back(std::move(ev));
  }
  g.partial = bytes(5);
  // 0 to 4 ids, two thirds of them below 1000 and the rest full 32-bit draws.
  for (std::size_t k = rng() % 5; k > 0; --k) g.ids.push_back(rng() % 3 ? rng() % 1000 : rng());
  return g;
}

// Expected encoded size: a 9-byte header (version byte, width and group count); per group 12 bytes
// for three u32 counts plus the partial bytes and 4 per id; per event 8*width mask bytes, a 4-byte
// length and the segment. For the group in ExactBytes at width 2: 9 + 12 + 1 + 8 + (16 + 4 + 2) =
// 52.
std::size_t blob_size(std::size_t width, const std::vector<CdGroup>& groups) {
  std::size_t n = 9;
  for (const auto& g : groups) {
    n += 12 + g.partial.size() + 4 * g.ids.size();
    for (const auto& s : g.segments) n += 8 * width + 4 + s.size();
  }
  return n;
}

TEST(BlobRoundTrip, EveryWidth) {
  std::mt19937 rng(11);
  for (std::size_t width : {1u, 2u, 4u, 8u}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<CdGroup> groups(rng() % 5);
      for (auto& g : groups) g = random_group(rng, width);
      // table_of builds a table from plain groups; the test checks both the size formula and that
      // decoding gives the same groups back.
      const Bytes blob = blob_encode(table_of(width, groups));
      EXPECT_EQ(blob.size(), blob_size(width, groups));
      EXPECT_EQ(blob_decode(blob, width), groups) << "width " << width;
    }
  }
}

TEST(BlobLayout, ExactBytes) {
  // An empty table is only the header: version 1, the width as a u32 and a group count of zero.
  EXPECT_EQ(blob_encode(table_of(1, {})), "\x01\x01\0\0\0\0\0\0\0"s);
  EXPECT_TRUE(blob_decode("\x01\x01\0\0\0\0\0\0\0"s, 1).empty());
  EXPECT_EQ(blob_encode(table_of(8, {})), "\x01\x08\0\0\0\0\0\0\0"s);

  const std::vector<CdGroup> empty_group(1);
  const Bytes one = blob_encode(table_of(1, empty_group));
  // One empty group adds its three zero counts, 12 bytes: 9 + 12 = 21.
  EXPECT_EQ(one, "\x01\x01\0\0\0\x01\0\0\0"s + Bytes(12, '\0'));
  EXPECT_EQ(one.size(), 21u);
  EXPECT_EQ(blob_decode(one, 1), empty_group);

  CdGroup g;
  // One event with mask words {5, 0} and length 2, matching the 2-byte segment "ab".
  g.events = {{{5, 0}, 2}};
  g.segments = {"ab"};
  g.partial = "c";
  g.ids = {7, 9};
  const Bytes two = blob_encode(table_of(2, {g}));
  const Bytes expected = "\x01"s + "\x02\0\0\0"s + "\x01\0\0\0"s  // header
                         + "\x01\0\0\0"s                          // n_events
                         + "\x05\0\0\0\0\0\0\0"s + Bytes(8, '\0') + "\x02\0\0\0"s + "ab"  // event
                         + "\x01\0\0\0"s + "c"                                            // partial
                         + "\x02\0\0\0"s + "\x07\0\0\0"s + "\x09\0\0\0"s;                 // ids
  EXPECT_EQ(two, expected);
  EXPECT_EQ(two.size(), 52u);
  EXPECT_EQ(blob_decode(two, 2), std::vector<CdGroup>{g});
}

// Each blob must fail at the first check it reaches. The version byte comes first, reported as
// None when missing. The width follows and is compared as soon as its four bytes can be read, even
// if the group count is cut. Then come truncation while reading, and trailing bytes last. So
// "\x01\x02\0\0\0" reports the width against kernel width 1 but truncation against width 2.
TEST(BlobDecode, ErrorsInOrder) {
  const Bytes valid = "\x01\x01\0\0\0\x01\0\0\0"s + Bytes(12, '\0');
  struct Case {
    Bytes blob;
    std::size_t width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", 1, "unknown v7 blob version: None"},
      {"\x07", 1, "unknown v7 blob version: Some(7)"},
      {"\x00\x01\0\0\0\0\0\0\0"s, 1, "unknown v7 blob version: Some(0)"},
      {"\xff", 1, "unknown v7 blob version: Some(255)"},
      {"\x02" + valid.substr(1), 1, "unknown v7 blob version: Some(2)"},
      {"\x01", 1, "truncated v7 blob"},
      {"\x01\x01\0\0"s, 1, "truncated v7 blob"},
      // a readable width field is compared before the rest of the header
      {"\x01\x02\0\0\0"s, 1, "v7 blob width 2 != kernel width 1"},
      {"\x01\x02\0\0\0"s, 2, "truncated v7 blob"},
      {"\x01\x02\0\0\0\0\0\0"s, 1, "v7 blob width 2 != kernel width 1"},
      {"\x01\x01\0\0\0\0\0\0"s, 1, "truncated v7 blob"},
      {"\x01\xff\xff\xff\xff\0\0\0\0"s, 8, "v7 blob width 4294967295 != kernel width 8"},
      {valid, 4, "v7 blob width 1 != kernel width 4"},
      {valid + "x", 4, "v7 blob width 1 != kernel width 4"},
      {valid + "x", 1, "v7 blob trailing bytes"},
      {"\x01\x01\0\0\0\0\0\0\0\0"s, 1, "v7 blob trailing bytes"},
      // announced counts and lengths that the bytes cannot hold
      {"\x01\x01\0\0\0\xff\xff\xff\xff"s, 1, "truncated v7 blob"},
      {"\x01\x01\0\0\0\xff\xff\xff\xff"s + Bytes(12, '\0'), 1, "truncated v7 blob"},
      {"\x01\x01\0\0\0\x01\0\0\0\xff\xff\xff\xff"s + Bytes(64, '\0'), 1, "truncated v7 blob"},
      {"\x01\x01\0\0\0\x01\0\0\0"s + "\0\0\0\0\xff\xff\xff\xff"s + Bytes(64, '\0'), 1,
       "truncated v7 blob"},
      {"\x01\x01\0\0\0\x01\0\0\0"s + "\0\0\0\0\0\0\0\0\xff\xff\xff\xff"s + Bytes(64, '\0'), 1,
       "truncated v7 blob"},
      {"\x01\x01\0\0\0\x01\0\0\0"s + "\x01\0\0\0"s + Bytes(8, '\0') + "\xff\xff\xff\xff"s +
           Bytes(64, '\0'),
       1, "truncated v7 blob"},
  };
  // Any exception other than KernelError counts as a failure and is named by its case text.
  for (const auto& c : cases) {
    try {
      blob_decode(c.blob, c.width);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const KernelError& e) {
      EXPECT_EQ(e.kind, ErrorKind::Value);
      EXPECT_EQ(e.text, c.text);
    } catch (const std::exception& e) {
      // a huge reservation would surface here instead
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

// Every cut from 1 byte to one short of the full blob must read as truncated; length 0 is left out
// because an empty blob is a version error. The added event in groups[1] ensures at least one mask
// and segment, so cuts land inside those fields at every width.
TEST(BlobDecode, EveryShorterPrefixIsTruncated) {
  std::mt19937 rng(5);
  for (std::size_t width : {1u, 2u, 4u, 8u}) {
    std::vector<CdGroup> groups(3);
    for (auto& g : groups) g = random_group(rng, width);
    groups[1].events.push_back({std::vector<std::uint64_t>(width, 1), 1});
    groups[1].segments.push_back("z");
    const Bytes blob = blob_encode(table_of(width, groups));
    for (std::size_t n = 1; n < blob.size(); ++n)
      EXPECT_EQ(value_text([&] { blob_decode(BytesView(blob).substr(0, n), width); }),
                "truncated v7 blob")
          << "width " << width << " length " << n;
  }
}

// ---- group tables

TEST(GroupTable, SharesLoggedEventsAndKeepsEachGroupsIdsInOrder) {
  // The width is 2, so masks are 2 words. log_event stores a mask and segment once and returns its
  // index; add_event attaches a logged index to the open group; close_group ends it with a partial
  // and returns its index; add_ids may target any closed group, appending in call order; finish
  // gathers the groups.
  GroupTable t(2);
  const std::uint64_t m1[] = {1, 2}, m2[] = {3, 4};
  const std::uint32_t ab = t.log_event(m1, "ab");
  t.add_event(ab);
  const std::uint32_t a = t.close_group("c");
  const std::uint32_t b = t.close_group("");
  t.add_event(t.log_event(m2, ""));
  t.add_event(ab);  // a logged event serves any number of groups
  t.add_event(t.log_event(m1, "xyz"));
  const std::uint32_t c = t.close_group("p");
  const auto add = [&t](std::uint32_t g, std::vector<std::uint32_t> ids) { t.add_ids(g, ids); };
  add(b, {9});
  add(a, {7, 5});
  add(c, {1});
  add(a, {6});
  t.finish();
  // Three log_event calls, though ab serves two groups.
  EXPECT_EQ(t.logged(), 3u);
  // Group a gets ids 7, 5, 6 from two add_ids calls in call order, not sorted; group c lists its
  // three events in the order they were added.
  const std::vector<CdGroup> want{
      {{{{1, 2}, 2}}, {"ab"}, "c", {7, 5, 6}},
      {{}, {}, "", {9}},
      {{{{3, 4}, 0}, {{1, 2}, 2}, {{1, 2}, 3}}, {"", "ab", "xyz"}, "p", {1}}};
  EXPECT_EQ(groups_of(t), want);

  GroupTable copy(2);
  // copy_group carries a group's events, segments and partial into another table but not its ids.
  copy.copy_group(t.group(2));
  copy.finish();
  EXPECT_EQ(groups_of(copy), (std::vector<CdGroup>{{want[2].events, want[2].segments, "p", {}}}));
}

// A mask must have exactly width words, so 1 or 3 words are internal failures. add_event with
// nothing logged is out of range. A closed group is not readable through group() until finish, and
// a second finish is refused.
TEST(GroupTable, BadEventsAndSecondFinishAreInternal) {
  GroupTable t(2);
  const std::uint64_t one[] = {1}, three[] = {1, 2, 3};
  EXPECT_NE(internal_text([&] { t.log_event(one, "a"); }).find("mask of 1 words"),
            std::string::npos);
  EXPECT_NE(internal_text([&] { t.log_event(three, "a"); }).find("mask of 3 words"),
            std::string::npos);
  EXPECT_NE(internal_text([&] { t.add_event(0); }).find("index out of range"), std::string::npos);
  t.close_group("");
  EXPECT_NE(internal_text([&] { t.group(0); }).find("index out of range"), std::string::npos);
  t.finish();
  EXPECT_TRUE(t.group(0).ids.empty());
  EXPECT_NE(internal_text([&] { t.finish(); }).find("gathered twice"), std::string::npos);
  EXPECT_NE(internal_text([&] { t.group(1); }).find("index out of range"), std::string::npos);
}

// u32 reads little-endian. A read that does not fit raises the truncation error and leaves pos
// unchanged, so a later read that fits still succeeds. A take of 2^64 - 1, which added to the
// position would wrap, is refused too.
TEST(BlobReaderCursor, ReadsPastTheEndFailAndStay) {
  const Bytes data = "\x01\x02\x03\x04\x05\x06"s;
  BlobReader r(data);
  EXPECT_EQ(r.u32(), 0x04030201u);
  EXPECT_EQ(value_text([&] { r.u32(); }), "truncated v7 blob");
  EXPECT_EQ(r.pos(), 4u);
  EXPECT_EQ(value_text([&] { r.take(3); }), "truncated v7 blob");
  EXPECT_EQ(value_text([&] { r.take(std::numeric_limits<std::uint64_t>::max()); }),
            "truncated v7 blob");
  EXPECT_EQ(r.pos(), 4u);
  EXPECT_EQ(r.take(2), "\x05\x06");
  EXPECT_EQ(r.take(0), "");
  EXPECT_EQ(r.remaining(), 0u);
}

// ---- common helpers

TEST(CommonLocks, InternalFailureBreaksTheLockForGood) {
  // An InternalFailure unwinding through a guard marks the mutex broken, and every later guard
  // then throws InternalFailure with kBrokenLockText; the loop shows it stays so. A shared mutex
  // broken under a read guard refuses writers and readers alike.
  BreakableMutex m;
  EXPECT_EQ(internal_text([&] {
              MutexGuard g(m);
              fail_internal("boom");
            }),
            "boom");
  EXPECT_TRUE(m.broken());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(internal_text([&] { MutexGuard g(m); }), kBrokenLockText);
  EXPECT_TRUE(m.broken());

  BreakableSharedMutex s;
  EXPECT_EQ(internal_text([&] {
              ReadGuard g(s);
              fail_internal("boom");
            }),
            "boom");
  EXPECT_EQ(internal_text([&] { WriteGuard g(s); }), kBrokenLockText);
  EXPECT_EQ(internal_text([&] { ReadGuard g(s); }), kBrokenLockText);
}

// A Value error unwinding through a guard leaves the mutex usable, and so does an internal failure
// thrown and caught inside the guard's scope.
TEST(CommonLocks, OrdinaryErrorsAndHandledFailuresLeaveTheLockWhole) {
  BreakableMutex m;
  EXPECT_EQ(value_text([&] {
              MutexGuard g(m);
              fail_value("bad input");
            }),
            "bad input");
  EXPECT_FALSE(m.broken());
  {
    // A failure caught before it leaves the guard's scope does not unwind through the guard.
    MutexGuard g(m);
    EXPECT_EQ(internal_text([] { fail_internal("caught inside"); }), "caught inside");
  }
  EXPECT_FALSE(m.broken());
  // The marker text means taking the guard raised nothing.
  EXPECT_EQ(internal_text([&] { MutexGuard g(m); }), "<no internal failure>");

  // Nested guards: both locks the failure unwinds through break, an untouched one does not.
  BreakableMutex outer, inner, other;
  // other is released before the failure, so only outer and inner are in its path.
  internal_text([&] {
    MutexGuard a(outer);
    { MutexGuard c(other); }
    MutexGuard b(inner);
    fail_internal("deep");
  });
  EXPECT_TRUE(outer.broken());
  EXPECT_TRUE(inner.broken());
  EXPECT_FALSE(other.broken());
}

// The latches keep the other thread's InternalFailure alive, inside its catch, for the whole time
// this thread unwinds a Value error through its guard. The test requires that this leaves m whole.
TEST(CommonLocks, FailureOnAnotherThreadDoesNotBreakThisThreadsLock) {
  BreakableMutex m;
  std::latch failing(1), done(1);
  std::thread t([&] {
    try {
      fail_internal("elsewhere");
    } catch (const InternalFailure&) {
      failing.count_down();  // the failure stays alive on that thread until `done`
      done.wait();
    }
  });
  failing.wait();
  EXPECT_EQ(value_text([&] {
              MutexGuard g(m);
              fail_value("ordinary");
            }),
            "ordinary");
  done.count_down();
  t.join();
  EXPECT_FALSE(m.broken());
}

// handed ensures carried is set before the main thread reads it. dropped ensures the main thread
// has rethrown and released the failure before the worker takes its guard; std::exchange clears
// carried, so no copy of the failure is left behind.
TEST(CommonLocks, FailureHandedToAnotherThreadLeavesBothThreadsSound) {
  // A worker's failure travels as an exception_ptr and dies on the thread that rethrew it.
  std::exception_ptr carried;
  std::latch handed(1), dropped(1);
  BreakableMutex worker_lock;
  std::string worker_text;
  std::thread worker([&] {
    try {
      fail_internal("in a worker");
    } catch (...) {
      carried = std::current_exception();
    }
    handed.count_down();
    dropped.wait();
    worker_text = value_text([&] {
      MutexGuard g(worker_lock);
      fail_value("ordinary");
    });
  });
  handed.wait();
  EXPECT_EQ(internal_text([&] { std::rethrow_exception(std::exchange(carried, nullptr)); }),
            "in a worker");
  dropped.count_down();
  worker.join();
  EXPECT_EQ(worker_text, "ordinary");
  EXPECT_FALSE(worker_lock.broken());  // the worker holds no failure any more
  // Once the handed failure is gone, an ordinary internal failure on this thread still breaks a
  // lock.
  BreakableMutex caller_lock;
  internal_text([&] {
    MutexGuard g(caller_lock);
    fail_internal("later, on the caller");
  });
  EXPECT_TRUE(caller_lock.broken());
}

// at() takes signed and unsigned index types and returns a reference. Negative and past-the-end
// indices raise InternalFailure whose text gives the length and the index as passed, so INT64_MIN
// prints as signed and 2^63 as unsigned.
TEST(CommonChecked, AtRefusesNegativeAndPastTheEnd) {
  std::vector<int> v = {10, 20, 30};
  at(v, 1) = 21;
  EXPECT_EQ(at(v, std::int32_t{1}), 21);
  EXPECT_EQ(at(v, std::size_t{2}), 30);
  const std::vector<std::pair<std::int64_t, std::string>> bad = {
      {3, "index out of range: the len is 3 but the index is 3"},
      {1000, "index out of range: the len is 3 but the index is 1000"},
      {-1, "index out of range: the len is 3 but the index is -1"},
      {INT64_MIN, "index out of range: the len is 3 but the index is -9223372036854775808"},
  };
  for (const auto& [index, text] : bad) EXPECT_EQ(internal_text([&] { at(v, index); }), text);
  EXPECT_EQ(internal_text([&] { at(v, std::int32_t{-2}); }),
            "index out of range: the len is 3 but the index is -2");
  EXPECT_EQ(internal_text([&] { at(v, std::uint64_t{1} << 63); }),
            "index out of range: the len is 3 but the index is 9223372036854775808");
  const std::vector<int> empty;
  EXPECT_EQ(internal_text([&] { at(empty, 0u); }),
            "index out of range: the len is 0 but the index is 0");
}

// One 64-bit word per 64 terminals, rounded up to 1, 2, 4 or 8 words: 129 terminals need 3 words,
// so 4; 0 terminals still take 1. More than 512 is a Value error.
TEST(CommonWidth, PickWidth) {
  const std::vector<std::pair<std::uint64_t, std::size_t>> table = {
      {0, 1},   {1, 1},   {64, 1},  {65, 2},  {128, 2}, {129, 4},
      {192, 4}, {256, 4}, {257, 8}, {448, 8}, {512, 8},
  };
  for (const auto& [n, w] : table) EXPECT_EQ(pick_width(n), w) << n;
  for (std::uint64_t n : {std::uint64_t{513}, std::uint64_t{1} << 40, ~std::uint64_t{0}})
    EXPECT_EQ(value_text([&] { pick_width(n); }),
              std::to_string(n) + " terminals exceeds the 512-terminal kernel bound");
}

TEST(CommonWidth, TermMaskFromWordsCutsAndPads) {
  const std::vector<std::uint64_t> none, one = {5}, three = {1, 2, 3};
  // from_words keeps the first W words and pads with zeros: one word at W = 2 gains a zero, and
  // nine words at W = 8 lose the last.
  EXPECT_EQ(TermMask<2>::from_words(one).words(), (std::vector<std::uint64_t>{5, 0}));
  EXPECT_EQ(TermMask<2>::from_words(three).words(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(TermMask<2>::from_words(none).words(), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(TermMask<1>::from_words(three).words(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(TermMask<4>::from_words(three).words(), (std::vector<std::uint64_t>{1, 2, 3, 0}));
  std::vector<std::uint64_t> nine(9);
  for (std::size_t k = 0; k < 9; ++k) nine[k] = k + 100;
  EXPECT_EQ(TermMask<8>::from_words(nine).words(),
            (std::vector<std::uint64_t>(nine.begin(), nine.begin() + 8)));
  // terminal t is bit t % 64 of word t / 64
  const auto m = TermMask<2>::from_words(std::vector<std::uint64_t>{0, 1});
  // Word 1 holding 1 is terminal 64; terminal 128 lies past two words and tests false, and
  // lowest() reports 64.
  EXPECT_TRUE(m.test(64));
  EXPECT_FALSE(m.test(0));
  EXPECT_FALSE(m.test(128));
  EXPECT_EQ(m.lowest(), 64);
}

}  // namespace
}  // namespace veltra
