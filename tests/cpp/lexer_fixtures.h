// Builders for lazy scanner payloads: raw component blobs (for malformed cases) and whole payloads
// from terminals written as small automata over byte sets (for behaviour).
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "lexer/lazy_payload.h"

namespace veltra::fixtures {

// Writes the fields in order with no count checks: kind byte 0, n_classes, n_states, then every
// transition, accepting flag and live flag as given. This lets the tests build short, long or
// inconsistent blobs.
inline Bytes dense_blob(std::uint16_t n_classes, std::uint32_t n_states,
                        const std::vector<std::int32_t>& trans,
                        const std::vector<std::uint8_t>& accepting,
                        const std::vector<std::uint8_t>& live) {
  Bytes b;
  append_le<std::uint8_t>(b, 0);
  append_le(b, n_classes);
  append_le(b, n_states);
  for (std::int32_t t : trans) append_le(b, t);
  for (std::uint8_t f : accepting) append_le(b, f);
  for (std::uint8_t f : live) append_le(b, f);
  return b;
}

// Same as dense_blob but with kind byte 1: the header fields n_classes, n_states, final_state and
// n_words, then the live_set and start_set words, the offsets and the dests. Each vector is
// written exactly as passed.
inline Bytes nfa_blob(std::uint16_t n_classes, std::uint32_t n_states, std::uint32_t final_state,
                      std::uint32_t n_words, const std::vector<std::uint64_t>& live_set,
                      const std::vector<std::uint64_t>& start_set,
                      const std::vector<std::uint32_t>& offsets,
                      const std::vector<std::uint32_t>& dests) {
  Bytes b;
  append_le<std::uint8_t>(b, 1);
  append_le(b, n_classes);
  append_le(b, n_states);
  append_le(b, final_state);
  append_le(b, n_words);
  for (std::uint64_t w : live_set) append_le(b, w);
  for (std::uint64_t w : start_set) append_le(b, w);
  for (std::uint32_t o : offsets) append_le(b, o);
  for (std::uint32_t d : dests) append_le(b, d);
  return b;
}

using ByteSet = std::bitset<256>;

inline ByteSet chars(std::string_view s) {
  ByteSet m;
  // The cast to unsigned char maps bytes above 127 to bits 128..255 instead of negative positions.
  for (char c : s) m.set(static_cast<unsigned char>(c));
  return m;
}
// Both ends are included; a hi above 255 makes bitset::set throw std::out_of_range.
inline ByteSet byte_range(unsigned lo, unsigned hi) {
  ByteSet m;
  for (unsigned b = lo; b <= hi; ++b) m.set(b);
  return m;
}

// A terminal's automaton. Dense ones start in state 0, must be deterministic and may have several
// accepting states; nfa ones start in `start` and accept in their one final state.
struct Term {
  // Picks the blob kind component_blob writes: a dense table when true, otherwise successor lists.
  bool dense = false;
  std::uint32_t n_states = 0;
  // Used only by nfa terms; dense terms start in state 0.
  std::vector<std::uint32_t> start;
  // An nfa term's blob takes only the first entry.
  std::vector<std::uint32_t> finals;
  struct Edge {
    std::uint32_t from;
    ByteSet on;
    std::uint32_t to;
  };
  std::vector<Edge> edges;
};

// A chain of word.size() + 1 states, where byte k moves k to k + 1 and only the last state
// accepts. For "ab", 0 -a-> 1 -b-> 2.
inline Term literal(std::string_view word, bool dense) {
  Term t{dense,
         static_cast<std::uint32_t>(word.size() + 1),
         {0},
         {static_cast<std::uint32_t>(word.size())},
         {}};
  for (std::uint32_t k = 0; k < word.size(); ++k)
    t.edges.push_back({k, chars(word.substr(k, 1)), k + 1});
  return t;
}

namespace detail {

// Byte b's class under a list of byte sets: bytes in exactly the same sets share a class.
// Classes are numbered in order of their first byte.
inline std::vector<std::uint16_t> classes_of(const std::vector<const ByteSet*>& sets,
                                             std::uint16_t* n_classes) {
  // Maps each membership signature to its class id in order of first appearance.
  std::map<std::string, std::uint16_t> ids;
  std::vector<std::uint16_t> cls(256);
  for (unsigned b = 0; b < 256; ++b) {
    // One character per set, '1' if b is in it. Bytes with the same string fall in exactly the
    // same sets.
    std::string sig;
    for (const ByteSet* s : sets) sig.push_back(s->test(b) ? '1' : '0');
    // emplace keeps an existing id, so a new signature gets the next id. With sets {a} and {a, b},
    // byte 0 ("00") is class 0, 'a' ("11") class 1 and 'b' ("01") class 2. With no sets, all 256
    // bytes share one class.
    cls[b] = ids.emplace(sig, static_cast<std::uint16_t>(ids.size())).first->second;
  }
  *n_classes = static_cast<std::uint16_t>(ids.size());
  return cls;
}

// Finds the states from which some final state can be reached, by repeated backward passes over
// the edges until a pass marks nothing new.
inline std::vector<bool> can_finish(const Term& t) {
  std::vector<bool> live(t.n_states, false);
  for (std::uint32_t f : t.finals) live[f] = true;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : t.edges)
      if (live[e.to] && !live[e.from]) live[e.from] = grew = true;
  }
  return live;
}

inline std::vector<std::uint64_t> state_set(std::uint32_t n_states,
                                            const std::vector<std::uint32_t>& members) {
  // ceil(n_states / 64) words, with state s as bit s % 64 of word s / 64. For 65 states that is 2
  // words, and state 64 is bit 0 of word 1.
  std::vector<std::uint64_t> w((n_states + 63) / 64, 0);
  for (std::uint32_t s : members) w[s / 64] |= std::uint64_t{1} << (s % 64);
  return w;
}

inline Bytes component_blob(const Term& t, const std::vector<std::uint16_t>& cls,
                            std::uint16_t n_classes) {
  std::vector<unsigned> rep(n_classes);
  // Counting down leaves rep[c] as the lowest byte of class c. Every byte of a class lies in the
  // same edge sets, so testing one representative decides the whole class.
  for (unsigned b = 256; b-- > 0;) rep[cls[b]] = b;
  const std::vector<bool> live = can_finish(t);
  if (t.dense) {
    // Row-major layout: the entry for (state, class) is at state * n_classes + class.
    std::vector<std::int32_t> trans(std::size_t{t.n_states} * n_classes, -1);
    for (const auto& e : t.edges)
      for (unsigned c = 0; c < n_classes; ++c) {
        if (!e.on.test(rep[c])) continue;
        std::int32_t& slot = trans[std::size_t{e.from} * n_classes + c];
        // Repeating an edge to the same target is allowed; only two different targets for one
        // (state, class) are refused.
        if (slot != -1 && slot != static_cast<std::int32_t>(e.to))
          throw std::logic_error("dense fixture term is not deterministic");
        slot = static_cast<std::int32_t>(e.to);
      }
    std::vector<std::uint8_t> acc(t.n_states, 0), lv(t.n_states, 0);
    for (std::uint32_t f : t.finals) acc[f] = 1;
    for (std::uint32_t s = 0; s < t.n_states; ++s) lv[s] = live[s];
    return dense_blob(n_classes, t.n_states, trans, acc, lv);
  }
  // One successor list per (state, class), in the same row-major order as the dense table.
  std::vector<std::vector<std::uint32_t>> succ(std::size_t{t.n_states} * n_classes);
  for (const auto& e : t.edges)
    for (unsigned c = 0; c < n_classes; ++c)
      if (e.on.test(rep[c])) succ[std::size_t{e.from} * n_classes + c].push_back(e.to);
  std::vector<std::uint32_t> offsets{0}, dests;
  for (auto& row : succ) {
    // Sorting and removing duplicates makes overlapping edges, such as NUMBER's repeated digit
    // edges, give each target once.
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    dests.insert(dests.end(), row.begin(), row.end());
    // Prefix sums, so offsets has n_states * n_classes + 1 entries starting at 0, and row r is
    // dests[offsets[r], offsets[r + 1]).
    offsets.push_back(static_cast<std::uint32_t>(dests.size()));
  }
  std::vector<std::uint32_t> live_states;
  for (std::uint32_t s = 0; s < t.n_states; ++s)
    if (live[s]) live_states.push_back(s);
  // finals.at(0) throws if the term has no final state; n_words is the same ceiling state_set
  // uses.
  return nfa_blob(n_classes, t.n_states, t.finals.at(0), (t.n_states + 63) / 64,
                  state_set(t.n_states, live_states), state_set(t.n_states, t.start), offsets,
                  dests);
}

}  // namespace detail

// Component i is terms[i]; global classes are the coarsest partition that refines every
// component's own classes.
inline LazyPayload build_payload(const std::vector<Term>& terms) {
  // Pointers to every edge set of every term. Splitting bytes by all of them at once yields global
  // classes that refine each term's own classes.
  std::vector<const ByteSet*> all;
  for (const Term& t : terms)
    for (const auto& e : t.edges) all.push_back(&e.on);
  std::uint16_t n_global = 0;
  LazyPayload p;
  p.gclass_of = detail::classes_of(all, &n_global);
  for (const Term& t : terms) {
    std::vector<const ByteSet*> own;
    for (const auto& e : t.edges) own.push_back(&e.on);
    std::uint16_t n_classes = 0;
    const std::vector<std::uint16_t> cls = detail::classes_of(own, &n_classes);
    p.blobs.push_back(detail::component_blob(t, cls, n_classes));
    std::vector<std::uint16_t> row(n_global);
    // Each global class lies within one component class, so writing through every byte fills every
    // row entry consistently.
    for (unsigned b = 0; b < 256; ++b) row[p.gclass_of[b]] = cls[b];
    p.cmap.push_back(std::move(row));
  }
  return p;
}

// A JSON-like lexer of 12 terminals, dense and nfa components mixed:
// { } [ ] : , true false null STRING NUMBER WS.
inline std::vector<Term> json_terms() {
  std::vector<Term> t;
  // The punctuation literals are all dense components.
  for (std::string_view p : {"{", "}", "[", "]", ":", ","}) t.push_back(literal(p, true));
  t.push_back(literal("true", true));
  t.push_back(literal("false", false));
  t.push_back(literal("null", true));
  const ByteSet quote = chars("\""), backslash = chars("\\");
  const ByteSet plain = ~(quote | backslash);
  // STRING: an opening quote enters 1, plain bytes loop in 1, a backslash goes to 2, and any byte
  // takes 2 back to 1. A quote from 1 ends in the final state 3.
  t.push_back(
      {false,
       4,
       {0},
       {3},
       {{0, quote, 1}, {1, plain, 1}, {1, backslash, 2}, {2, ~ByteSet(), 1}, {1, quote, 3}}});
  // NUMBER: -?D+(.D+)?([eE][+-]?D+)?; every digit may also end the lexeme in final state 8.
  const ByteSet digit = byte_range('0', '9');
  // This term is nondeterministic because each digit edge also has a twin into 8, so it must be an
  // nfa component.
  t.push_back({false, 9, {0}, {8}, {{0, chars("-"), 1},  {0, digit, 2},       {0, digit, 8},
                                    {1, digit, 2},       {1, digit, 8},       {2, digit, 2},
                                    {2, digit, 8},       {2, chars("."), 3},  {3, digit, 4},
                                    {3, digit, 8},       {4, digit, 4},       {4, digit, 8},
                                    {2, chars("eE"), 5}, {4, chars("eE"), 5}, {5, chars("+-"), 6},
                                    {5, digit, 7},       {5, digit, 8},       {6, digit, 7},
                                    {6, digit, 8},       {7, digit, 7},       {7, digit, 8}}});
  const ByteSet ws = chars(" \t\r\n");
  // WS: one or more of space, tab, CR or LF.
  t.push_back({false, 2, {0}, {1}, {{0, ws, 1}, {1, ws, 1}}});
  return t;
}

// Deterministic JSON-like text of at least `size` bytes.
inline Bytes json_text(std::size_t size, std::uint64_t seed) {
  // A 64-bit linear congruential step, seeded from `seed`; next takes the upper bits modulo n, so
  // the same seed always gives the same text.
  std::uint64_t x = seed * 6364136223846793005u + 1442695040888963407u;
  auto next = [&](std::uint64_t n) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    return (x >> 33) % n;
  };
  Bytes out;
  auto word = [&] {
    out.push_back('"');
    for (std::uint64_t k = 0, n = 1 + next(10); k < n; ++k)
      out.push_back(next(12) == 0 ? '\\' : static_cast<char>('a' + next(26)));
    out.push_back('"');
  };
  auto value = [&](auto&& self, int depth) -> void {
    // Below depth 4, 0 and 1 both pick a container, so containers come up a third of the time.
    // Deeper, only cases 2..5 (string, number, boolean, null) are drawn, which ends the nesting.
    switch (depth > 3 ? 2 + next(4) : next(6)) {
      case 0:
      case 1: {
        const bool obj = next(2) == 0;
        out.push_back(obj ? '{' : '[');
        // 0..4 members, separated either by ", " or by a comma, newline and indent.
        for (std::uint64_t k = 0, n = next(5); k < n; ++k) {
          if (k) out.append(next(2) ? ", " : ",\n  ");
          if (obj) {
            word();
            out.append(": ");
          }
          self(self, depth + 1);
        }
        out.push_back(obj ? '}' : ']');
        break;
      }
      case 2:
        word();
        break;
      case 3:
        // Two times in three the integer stands alone; otherwise ".25e-3" follows it.
        out.append(std::to_string(next(100000)) + (next(3) ? "" : ".25e-3"));
        break;
      case 4:
        out.append(next(2) ? "true" : "false");
        break;
      default:
        out.append("null");
        break;
    }
  };
  // Whole values are appended until the size is reached, so the text can run past `size` by up to
  // one value and its newline.
  while (out.size() < size) {
    value(value, 0);
    out.push_back('\n');
  }
  return out;
}

}  // namespace veltra::fixtures
