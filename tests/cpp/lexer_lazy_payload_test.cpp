/*
 * Checks that parse_component and parse_lazy_scanner refuse malformed blobs and payloads with a
 * Value-kind KernelError whose text names the first failed check. The order of the checks is
 * pinned down by inputs that break two rules at once. Other tests show boundary values being
 * accepted and parsed fields keeping the values and maps given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "lexer/lazy_payload.h"
#include "lexer_fixtures.h"

namespace veltra {
namespace {

using fixtures::dense_blob;
using fixtures::nfa_blob;

const std::string kTrunc = "truncated v7 blob";
const std::string kBlob = "lazy component blob: ";
const std::string kPayload = "lazy scanner payload: ";

// Dense, 2 classes, 2 states: 0 -c0-> 1, 1 -c0,c1-> 1; state 1 accepts.
Bytes good_dense() {
  // Row 0 is {1, -1} (class 1 dies in state 0) and row 1 is {1, 1}; both states are live.
  return dense_blob(2, 2, {1, -1, 1, 1}, {0, 1}, {1, 1});
}
// Nfa, 2 classes, 3 states, final 2: 0 -c0-> {1, 2}, 1 -c1-> {2}; start {0}.
Bytes good_nfa() {
  // Three states times two classes give six rows and seven offsets. Row (0, c0) is dests[0, 2) =
  // {1, 2} and row (1, c1), row 3, is dests[2, 3) = {2}.
  return nfa_blob(2, 3, 2, 1, {0b111}, {0b001}, {0, 2, 2, 2, 3, 3, 3}, {1, 2, 2});
}
// Only the kind byte and n_classes, three bytes, so any kind's body is missing.
Bytes header(std::uint8_t kind, std::uint16_t n_classes) {
  Bytes b;
  append_le(b, kind);
  append_le(b, n_classes);
  return b;
}
// Drops the last `drop` bytes.
Bytes cut(Bytes b, std::size_t drop) {
  return b.substr(0, b.size() - drop);
}
Bytes plus(Bytes b, Bytes tail) {
  return b + tail;
}

// Checks the error kind too. Returns "<accepted>" when nothing is thrown, so a missing refusal
// shows up as a text mismatch; other exception types propagate.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Value);
    return e.text;
  }
  return "<accepted>";
}

struct BlobCase {
  const char* name;
  Bytes blob;
  std::string error;
};

TEST(LazyPayload, ComponentRefusalsInTheirOrder) {
  // n_classes is checked before the kind and must lie in 1..256; 256 is accepted below. The nfa
  // header is 15 bytes, so 14 bytes are refused as truncated before any range check. n_words must
  // equal ceil(n_states / 64) exactly, and 67108864 is that ceiling for 0xFFFFFFFF states, so
  // "huge counts" passes the header and fails on length. Transitions are judged before the flags
  // are read, and offsets before stray state-set bits.
  const std::vector<BlobCase> cases = {
      {"two bytes", Bytes("\x00\x04", 2), kTrunc},
      {"n_classes 0 before the kind", header(9, 0), kBlob + "n_classes out of range"},
      {"n_classes 257", plus(header(0, 257), Bytes(4, '\1')), kBlob + "n_classes out of range"},
      {"unknown kind", header(9, 4), kBlob + "unknown component kind 9"},
      {"dense header of 3 bytes", header(0, 4), kTrunc},
      {"dense header of 6 bytes", cut(good_dense(), good_dense().size() - 6), kTrunc},
      {"dense zero states", dense_blob(2, 0, {}, {}, {}),
       kBlob + "dense component with zero states"},
      {"dense transitions short", cut(dense_blob(2, 2, {1, -1, 1, 1}, {}, {}), 1), kTrunc},
      {"dense transition past S, flags missing", dense_blob(2, 2, {1, 2, 1, 1}, {}, {}),
       kBlob + "dense transition out of range"},
      {"dense transition -2", dense_blob(2, 2, {1, -2, 1, 1}, {0, 1}, {1, 1}),
       kBlob + "dense transition out of range"},
      {"dense live flags short", cut(good_dense(), 1), kTrunc},
      {"dense trailing byte", plus(good_dense(), "x"), kBlob + "trailing bytes"},
      {"dense huge counts", dense_blob(256, 0xFFFFFFFFu, {}, {}, {}), kTrunc},
      {"dense 4*S*C wrapping 32 bits", dense_blob(4, 1u << 30, {}, {}, {}), kTrunc},
      {"nfa of 10 bytes", cut(good_nfa(), good_nfa().size() - 10), kTrunc},
      {"nfa of 14 bytes, header out of range", nfa_blob(2, 0, 5, 0, {}, {}, {}, {}).substr(0, 14),
       kTrunc},
      {"nfa zero states", nfa_blob(2, 0, 0, 0, {}, {}, {0}, {}), kBlob + "nfa header out of range"},
      {"nfa final not below S", nfa_blob(2, 3, 3, 1, {7}, {1}, {0, 0, 0, 0, 0, 0, 0}, {}),
       kBlob + "nfa header out of range"},
      {"nfa n_words too big", nfa_blob(2, 3, 2, 2, {7, 0}, {1, 0}, {0, 0, 0, 0, 0, 0, 0}, {}),
       kBlob + "nfa header out of range"},
      {"nfa n_words 0", nfa_blob(2, 3, 2, 0, {}, {}, {0, 0, 0, 0, 0, 0, 0}, {}),
       kBlob + "nfa header out of range"},
      {"nfa n_words 1 for 65 states", nfa_blob(1, 65, 0, 1, {1}, {1}, {}, {}),
       kBlob + "nfa header out of range"},
      {"nfa huge counts", nfa_blob(256, 0xFFFFFFFFu, 0, 67108864, {}, {}, {}, {}), kTrunc},
      {"nfa start_set short", cut(nfa_blob(2, 3, 2, 1, {7}, {1}, {}, {}), 1), kTrunc},
      {"nfa offsets short", cut(good_nfa(), 4 * 3 + 1), kTrunc},
      {"nfa first offset not 0", nfa_blob(2, 3, 2, 1, {7}, {1}, {1, 1, 1, 1, 1, 1, 1}, {0}),
       kBlob + "offsets not monotone"},
      {"nfa offsets decreasing", nfa_blob(2, 3, 2, 1, {7}, {1}, {0, 2, 1, 2, 2, 2, 2}, {1, 2}),
       kBlob + "offsets not monotone"},
      {"nfa dests short of a huge E",
       nfa_blob(2, 3, 2, 1, {7}, {1}, {0, 0, 0, 0, 0, 0, 0xFFFFFFFFu}, {}), kTrunc},
      {"nfa dest not below S", nfa_blob(2, 3, 2, 1, {7}, {1}, {0, 1, 1, 1, 1, 1, 1}, {3}),
       kBlob + "dest out of range"},
      {"nfa trailing byte", plus(good_nfa(), "x"), kBlob + "trailing bytes"},
      {"nfa stray live_set bit", nfa_blob(2, 3, 2, 1, {0b1111}, {1}, {0, 0, 0, 0, 0, 0, 0}, {}),
       kBlob + "state set bit at or above n_states"},
      {"nfa stray start_set bit", nfa_blob(2, 3, 2, 1, {7}, {1u << 3}, {0, 0, 0, 0, 0, 0, 0}, {}),
       kBlob + "state set bit at or above n_states"},
      {"stray bit judged after the offsets",
       nfa_blob(2, 3, 2, 1, {7}, {1u << 3}, {1, 1, 1, 1, 1, 1, 1}, {0}),
       kBlob + "offsets not monotone"},
  };
  // Each case parses its blob alone; a case that throws the wrong text reports its name.
  for (const BlobCase& c : cases)
    EXPECT_EQ(error_of([&] { parse_component(c.blob); }), c.error) << c.name;
}

TEST(LazyPayload, ParsesDenseAndNfaComponents) {
  const ParsedComponent d = parse_component(good_dense());
  // std::get throws std::bad_variant_access if the blob parsed as the other kind.
  const auto& dense = std::get<CompMachine::Dense>(d.machine.v);
  EXPECT_EQ(dense.trans, (std::vector<std::int32_t>{1, -1, 1, 1}));
  EXPECT_EQ(dense.accepting, (std::vector<bool>{false, true}));
  EXPECT_EQ(dense.live, (std::vector<bool>{true, true}));
  EXPECT_EQ(dense.n_classes, 2u);
  // A dense component carries no start set, unlike the nfa one below, which gets its start_set
  // words.
  EXPECT_FALSE(d.start);

  const ParsedComponent n = parse_component(good_nfa());
  const auto& nfa = std::get<CompMachine::Nfa>(n.machine.v);
  EXPECT_EQ(nfa.live_set, (std::vector<std::uint64_t>{0b111}));
  EXPECT_EQ(nfa.offsets, (std::vector<std::uint32_t>{0, 2, 2, 2, 3, 3, 3}));
  EXPECT_EQ(nfa.dests, (std::vector<std::uint32_t>{1, 2, 2}));
  EXPECT_EQ(nfa.n_words, 1u);
  EXPECT_EQ(nfa.final_state, 2u);
  EXPECT_EQ(n.start, (std::vector<std::uint64_t>{0b001}));
}

TEST(LazyPayload, AcceptsTheEdgesOfTheRanges) {
  // The largest class count, with one state whose 256 transitions all loop to 0.
  EXPECT_EQ(parse_component(dense_blob(256, 1, std::vector<std::int32_t>(256, 0), {1}, {1}))
                .machine.n_classes(),
            256u);
  // No successors at all: E is 0 and the blob ends after the offsets.
  const ParsedComponent empty =
      parse_component(nfa_blob(2, 3, 2, 1, {7}, {1}, {0, 0, 0, 0, 0, 0, 0}, {}));
  // With E = 0 the blob ends right after the seven offsets, and no dests section is expected.
  EXPECT_TRUE(std::get<CompMachine::Nfa>(empty.machine.v).dests.empty());
  // Bit 63 of a 64-state set is a state, not a stray bit.
  EXPECT_NO_THROW(
      parse_component(nfa_blob(1, 64, 63, 1, {~std::uint64_t{0}}, {std::uint64_t{1} << 63},
                               std::vector<std::uint32_t>(65, 0), {})));
}

// gclass_of: 'a' is class 1, every other byte class 0 (G = 2).
LazyPayload good_payload() {
  // cmap has one row per component, mapping each global class to that component's class. Component
  // 0 sends 'a' to its class 1 and component 1 sends it to class 0.
  LazyPayload p;
  p.gclass_of.assign(256, 0);
  p.gclass_of['a'] = 1;
  p.blobs = {good_dense(), good_nfa()};
  p.cmap = {{0, 1}, {1, 0}};
  return p;
}

struct PayloadCase {
  const char* name;
  std::function<void(LazyPayload&)> edit;
  std::uint64_t n_terminals;
  std::string error;
};

TEST(LazyPayload, PayloadRefusalsInTheirOrder) {
  // A header with unknown kind 9, dropped into a blob slot to learn whether that blob is parsed
  // before some other check.
  const Bytes bad = header(9, 4);
  // The checks run in this order: gclass_of has 256 entries; the component count is between 1 and
  // n_terminals; cmap has one row per component. Then, per component in turn, the blob parses, its
  // row has G entries, and every entry is below the component's class count. Blob errors pass
  // through without the payload prefix. G is the largest gclass_of entry plus one, so all zeros
  // give 1.
  const std::vector<PayloadCase> cases = {
      {"gclass_of of 255", [](LazyPayload& p) { p.gclass_of.pop_back(); }, 2,
       kPayload + "gclass_of must have 256 entries"},
      {"gclass_of judged before the count",
       [](LazyPayload& p) { p.gclass_of.push_back(0), p.blobs.clear(), p.cmap.clear(); }, 2,
       kPayload + "gclass_of must have 256 entries"},
      {"zero blobs", [](LazyPayload& p) { p.blobs.clear(), p.cmap.clear(); }, 2,
       kPayload + "component count exceeds n_terminals"},
      {"n_terminals 0", [](LazyPayload& p) { p.blobs.pop_back(), p.cmap.pop_back(); }, 0,
       kPayload + "component count exceeds n_terminals"},
      {"more blobs than terminals", [](LazyPayload&) {}, 1,
       kPayload + "component count exceeds n_terminals"},
      {"cmap short", [](LazyPayload& p) { p.cmap.pop_back(); }, 2,
       kPayload + "cmap length must match component count"},
      {"cmap length judged before blob 0",
       [&](LazyPayload& p) { p.blobs[0] = bad, p.cmap.pop_back(); }, 2,
       kPayload + "cmap length must match component count"},
      {"blob error unprefixed by the payload", [&](LazyPayload& p) { p.blobs[1] = bad; }, 2,
       kBlob + "unknown component kind 9"},
      {"cmap row short", [](LazyPayload& p) { p.cmap[0].pop_back(); }, 2,
       kPayload + "cmap row length must equal the global class count"},
      {"cmap entry past the component's classes", [](LazyPayload& p) { p.cmap[1][0] = 2; }, 2,
       kPayload + "cmap entry out of component class range"},
      {"row 0 judged before blob 1",
       [&](LazyPayload& p) { p.cmap[0].push_back(0), p.blobs[1] = bad; }, 2,
       kPayload + "cmap row length must equal the global class count"},
      {"blob 1 judged before row 1",
       [&](LazyPayload& p) { p.cmap[1].push_back(0), p.blobs[1] = bad; }, 2,
       kBlob + "unknown component kind 9"},
      {"G of 1 needs rows of one entry", [](LazyPayload& p) { p.gclass_of['a'] = 0; }, 2,
       kPayload + "cmap row length must equal the global class count"},
  };
  for (const PayloadCase& c : cases) {
    // Each case edits a fresh copy, so edits never carry over between cases.
    LazyPayload p = good_payload();
    c.edit(p);
    EXPECT_EQ(error_of([&] { parse_lazy_scanner(std::move(p), c.n_terminals); }), c.error)
        << c.name;
  }
}

TEST(LazyPayload, ParsedPartsKeepTheMapsAsGiven) {
  LazyPayload p = good_payload();
  // Raising the largest class used to 3 makes G 4, so both cmap rows must have four entries.
  p.gclass_of['b'] = 3;  // class 2 is used by no byte: allowed
  p.cmap = {{0, 1, 1, 0}, {1, 0, 0, 1}};
  const LazyParts parts = parse_lazy_scanner(p, 5);
  EXPECT_EQ(parts.n_gclasses, 4u);
  EXPECT_EQ(parts.cmap, p.cmap);
  // Compared element by element because the parsed gclass_of is a different container type from
  // the payload's vector.
  EXPECT_TRUE(std::equal(parts.gclass_of.begin(), parts.gclass_of.end(), p.gclass_of.begin()));
  ASSERT_EQ(parts.comps.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<CompMachine::Dense>(parts.comps[0].v));
  // A dense component's start entry is empty, and the nfa's is its start_set words.
  EXPECT_FALSE(parts.starts[0]);
  EXPECT_EQ(parts.starts[1], (std::vector<std::uint64_t>{1}));

  LazyPayload one = good_payload();
  one.gclass_of.assign(256, 0);
  one.cmap = {{1}, {0}};
  // With every byte in class 0, G is 1 and each row keeps one entry.
  EXPECT_EQ(parse_lazy_scanner(one, 2).n_gclasses, 1u);
}

}  // namespace
}  // namespace veltra
