/*
 * Validates the host's lazy scanner payload and decodes it into LazyParts. parse_lazy_scanner
 * checks the byte-to-global-class table and the per-component class maps, and hands each blob to
 * parse_component. parse_component reads the three-byte kind and class-count header and dispatches
 * to parse_dense or parse_nfa. Each parser reads its fields in order through a BlobReader past the
 * fixed header, checks every state reference against n_states and refuses trailing bytes. Any
 * failure raises a ValueError through fail_value with a prefixed message.
 */
#include "lexer/lazy_payload.h"

#include <algorithm>
#include <string>
#include <utility>

#include "codec/blob_reader.h"
#include "common/errors.h"

namespace veltra {

namespace {

[[noreturn]] void fail_payload(const char* what) {
  fail_value(std::string("lazy scanner payload: ") + what);
}
[[noreturn]] void fail_blob(const std::string& what) {
  fail_value("lazy component blob: " + what);
}

// Every count below is a product of header fields; the reads take the bytes first (which fails
// when they are not there), so nothing is sized from a count the blob does not back.
template <class T>
std::vector<T> read_words(BlobReader& r, std::uint64_t count) {
  // take refuses a length the blob does not hold, so a count inflated by header fields fails here
  // before any vector is sized from it.
  return words_from_le<T>(r.take(count * sizeof(T)));
}

// Bits at or above n_states would name states without successor rows.
bool has_stray_bits(const std::vector<std::uint64_t>& set, std::uint32_t n_states) {
  // With n_states = 70 the last word holds states 64..69 in bits 0..5, so shifting it right by 6
  // leaves exactly the bits naming states 70..127. When n_states is a multiple of 64, every bit of
  // the last word is a real state.
  if (n_states % 64 == 0 || set.empty()) return false;
  return (set.back() >> (n_states % 64)) != 0;
}

CompMachine::Dense parse_dense(BytesView blob, std::uint32_t n_classes) {
  // Seven bytes cover kind (offset 0), n_classes (1..2) and n_states (3..6); the reader starts
  // right after them.
  if (blob.size() < 7) fail_value(kTruncatedBlob);
  const auto n_states = load_le<std::uint32_t>(blob.data() + 3);
  if (n_states == 0) fail_blob("dense component with zero states");
  BlobReader r(blob, 7);
  CompMachine::Dense d;
  d.n_classes = n_classes;
  d.trans = read_words<std::int32_t>(r, std::uint64_t{n_states} * n_classes);
  // Only -1 may be negative; any other entry must name one of the n_states states.
  for (std::int32_t t : d.trans)
    if (t != -1 && (t < 0 || static_cast<std::uint32_t>(t) >= n_states))
      fail_blob("dense transition out of range");
  // One flag byte per state; any nonzero byte reads as true.
  const BytesView accepting = r.take(n_states);
  const BytesView live = r.take(n_states);
  if (r.remaining() != 0) fail_blob("trailing bytes");
  d.accepting.reserve(n_states);
  d.live.reserve(n_states);
  for (char c : accepting) d.accepting.push_back(c != 0);
  for (char c : live) d.live.push_back(c != 0);
  return d;
}

ParsedComponent parse_nfa(BytesView blob, std::uint32_t n_classes) {
  // Eleven bytes cover kind, n_classes, n_states and final_state; n_words is read through the
  // reader, which fails if it is absent.
  if (blob.size() < 11) fail_value(kTruncatedBlob);
  const auto n_states = load_le<std::uint32_t>(blob.data() + 3);
  const auto final_state = load_le<std::uint32_t>(blob.data() + 7);
  BlobReader r(blob, 11);
  const std::uint32_t n_words = r.u32();
  // n_words must be ceil(n_states / 64): 65 states give 1 + 1 = 2 words.
  if (n_states == 0 || final_state >= n_states ||
      n_words != std::uint64_t{n_states} / 64 + (n_states % 64 != 0))
    fail_blob("nfa header out of range");
  CompMachine::Nfa m;
  m.n_classes = n_classes;
  m.n_words = n_words;
  m.final_state = final_state;
  m.live_set = read_words<std::uint64_t>(r, n_words);
  std::vector<std::uint64_t> start = read_words<std::uint64_t>(r, n_words);
  // S*C + 1 entries give the last (s, c) row an end offset; with S and C at least 1 there are at
  // least two, so front() exists.
  m.offsets = read_words<std::uint32_t>(r, std::uint64_t{n_states} * n_classes + 1);
  // Starting at 0 and never decreasing makes each range [offsets[r], offsets[r+1]) valid and the
  // last offset the edge total that sizes dests.
  if (m.offsets.front() != 0 || !std::is_sorted(m.offsets.begin(), m.offsets.end()))
    fail_blob("offsets not monotone");
  m.dests = read_words<std::uint32_t>(r, m.offsets.back());
  for (std::uint32_t d : m.dests)
    if (d >= n_states) fail_blob("dest out of range");
  if (r.remaining() != 0) fail_blob("trailing bytes");
  if (has_stray_bits(m.live_set, n_states) || has_stray_bits(start, n_states))
    fail_blob("state set bit at or above n_states");
  return {CompMachine{std::move(m)}, std::move(start)};
}

}  // namespace

ParsedComponent parse_component(BytesView blob) {
  if (blob.size() < 3) fail_value(kTruncatedBlob);
  const auto n_classes = load_le<std::uint16_t>(blob.data() + 1);
  if (n_classes == 0 || n_classes > 256) fail_blob("n_classes out of range");
  const auto kind = static_cast<std::uint8_t>(blob[0]);
  // A dense component has no start set; its start is state 0.
  if (kind == 0) return {CompMachine{parse_dense(blob, n_classes)}, std::nullopt};
  if (kind == 1) return parse_nfa(blob, n_classes);
  fail_blob("unknown component kind " + std::to_string(kind));
}

LazyParts parse_lazy_scanner(LazyPayload payload, std::uint64_t n_terminals) {
  if (payload.gclass_of.size() != 256) fail_payload("gclass_of must have 256 entries");
  const std::uint64_t n = payload.blobs.size();
  // Each blob is one terminal's component, and its index becomes that terminal's bit in the
  // scanner's masks.
  if (n == 0 || n > n_terminals) fail_payload("component count exceeds n_terminals");
  if (payload.cmap.size() != n) fail_payload("cmap length must match component count");

  LazyParts parts;
  std::copy(payload.gclass_of.begin(), payload.gclass_of.end(), parts.gclass_of.begin());
  // With entries only 0 and 3 this gives 4, so every cmap row must have 4 entries even though
  // classes 1 and 2 are unused.
  parts.n_gclasses =
      std::size_t{*std::max_element(parts.gclass_of.begin(), parts.gclass_of.end())} + 1;
  parts.comps.reserve(n);
  parts.starts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ParsedComponent c = parse_component(payload.blobs[i]);
    const std::vector<std::uint16_t>& row = payload.cmap[i];
    if (row.size() != parts.n_gclasses)
      fail_payload("cmap row length must equal the global class count");
    const std::uint32_t n_classes = c.machine.n_classes();
    // The scanner indexes the component's transition tables with these entries, so each must be
    // below its class count.
    if (std::any_of(row.begin(), row.end(), [&](std::uint16_t e) { return e >= n_classes; }))
      fail_payload("cmap entry out of component class range");
    parts.comps.push_back(std::move(c.machine));
    parts.starts.push_back(std::move(c.start));
  }
  parts.cmap = std::move(payload.cmap);
  return parts;
}

}  // namespace veltra
