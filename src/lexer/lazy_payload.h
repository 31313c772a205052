// The lazy scanner payload: one small automaton per terminal (a component blob each) and the byte
// class maps that tie them together, parsed into LazyParts for the product scanner.
//
// Component blob (little-endian, no padding): kind u8 (0 dense, 1 nfa), n_classes u16 (1..256),
// then
//   dense: n_states u32 (S >= 1, state 0 starts), S*C i32 transitions (s*C + c, -1 dead),
//          S accepting flag bytes, S live flag bytes;
//   nfa:   n_states u32, final_state u32, n_words u32 (= ceil(S/64)), live_set and start_set
//          (n_words u64 each, state s at bit s%64 of word s/64), S*C + 1 u32 offsets (from 0,
//          never decreasing), then E = the last offset u32 successor states; the successors of
//          (s, c) are dests[offsets[s*C + c] .. offsets[s*C + c + 1]).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.h"

namespace veltra {

struct CompMachine {
  struct Dense {
    std::vector<std::int32_t> trans;  // s * n_classes + c: next state or -1
    std::vector<bool> accepting;
    std::vector<bool> live;
    std::uint32_t n_classes;
  };
  // A set-of-states automaton without empty moves; a state set accepts when it holds final_state.
  struct Nfa {
    std::vector<std::uint64_t> live_set;
    std::vector<std::uint32_t> offsets;  // S * n_classes + 1 entries
    std::vector<std::uint32_t> dests;
    std::uint32_t n_classes;
    std::uint32_t n_words;
    std::uint32_t final_state;
  };
  std::variant<Dense, Nfa> v;

  std::uint32_t n_classes() const {
    return std::visit([](const auto& m) { return m.n_classes; }, v);
  }
};

// One parsed blob: the machine, and for an nfa component its start_set words.
struct ParsedComponent {
  CompMachine machine;
  std::optional<std::vector<std::uint64_t>> start;
};

// The payload as it arrives from the host, already converted.
struct LazyPayload {
  std::vector<std::uint16_t> gclass_of;          // byte value -> global class
  std::vector<Bytes> blobs;                      // blob i: the component of terminal i
  std::vector<std::vector<std::uint16_t>> cmap;  // row i: global class -> class of comp i
};

struct LazyParts {
  std::vector<CompMachine> comps;
  std::vector<std::optional<std::vector<std::uint64_t>>> starts;  // none for a dense component
  std::vector<std::vector<std::uint16_t>> cmap;
  std::array<std::uint16_t, 256> gclass_of;
  std::size_t n_gclasses;  // largest gclass_of entry + 1
};

// Refuses a malformed payload with a ValueError ("lazy scanner payload: ...", or the component
// blob's own error); n_terminals is the walker's terminal count as given.
LazyParts parse_lazy_scanner(LazyPayload payload, std::uint64_t n_terminals);

// Refuses a malformed blob with a ValueError ("lazy component blob: ..." or "truncated v7 blob").
// State-set bits at or above n_states are refused too, after every other check.
ParsedComponent parse_component(BytesView blob);

}  // namespace veltra
