// What a walk needs of a trie beyond its node words, computed once when the walker is built.
//
// - The token ids in pre-order, each token's alias list in place of its id: the ids of any run of
//   consecutive node positions, a whole subtree in particular, are one contiguous run, so a walk
//   appends a subtree's ids in one step without visiting its nodes.
// - For a trie whose ids are unique, each id's position in that array and a bitmap of the ids it
//   lacks: a ci made mostly of whole subtrees is then sorted by marking positions and taking the
//   trie's ids less those at unmarked positions, without touching its ids one by one.
// - Per node, the loop parts (below) of the edge bytes under it. A walk that finds every one of
//   those parts looping on the node's lexer state knows that the subtree can neither leave that
//   state nor complete a lexeme.
// - Per node and interior slot (below), whether the subtree stays in the slot's group of states:
//   the same conclusion for lexers whose interiors are several states.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/checked.h"
#include "common/hashing.h"
#include "walker/sort_ids.h"

namespace veltra {

// Byte values grouped so that in every lexer state either all bytes of a part step the state to
// itself or none does: a state's loops are then a set of parts, 64 bits. Scanners with more kinds
// of bytes share part 63 among the rest, which then counts as looping only when all of them do.
using LoopParts = std::array<std::uint8_t, 256>;

// Groups of lexer states that share their live terminals, one of them looping on some byte: the
// interior of a string whose characters are checked as UTF-8, say, where lead and continuation
// bytes move the lexer among several states. Each state of a group has a slot (at most 64 in
// all); next[slot][byte] is the slot that byte steps it to within its group, -1 for a step out of
// the group or a dead one.
struct Interiors {
  std::vector<std::array<std::int8_t, 256>> next;
};

class TrieIndex {
 public:
  TrieIndex() = default;
  // `nodes` must be a valid forest (validate_trie); aliases map a token id to its replacement ids.
  TrieIndex(std::span<const std::uint64_t> nodes,
            const HashMap<std::uint32_t, std::vector<std::uint32_t>>& aliases,
            const LoopParts& parts, const Interiors& interiors = {});

  // The ids of the tokens at node positions [from, to), in pre-order, aliases expanded.
  std::span<const std::uint32_t> ids(std::size_t from, std::size_t to) const {
    return std::span(ids_).subspan(first_[from], first_[to] - first_[from]);
  }
  // The loop parts of the edge bytes strictly below node h, one bit each.
  std::uint64_t below(std::size_t h) const { return below_[h]; }
  // Whether every path strictly below node h, lexed from the state of interior slot `slot`, stays
  // in that slot's group: its tokens then share the node's live terminals, and none of their
  // bytes is dead, so none completes a lexeme.
  bool stays_inside(std::size_t h, std::size_t slot) const {
    return (at(inside_, h * stride_ + slot / 8) >> (slot % 8)) & 1;
  }

  // The ids of `runs`, each a span of ids() or ids of this trie, ascending with repeats; and
  // those of `with` too, in the same pass when its bitmap is there.
  IdVector sorted(IdRuns runs, SortedIds with = {}) const;

  // Bytes held, for the benchmark's report.
  std::size_t memory() const;

 private:
  IdVector merged(IdRuns runs, SortedIds base) const;
  // Whether a ci of n ids is dense enough here to be read back from marked positions.
  bool marks_pay(std::size_t n) const;
  // The ids of `runs` as a bitmap of at least `words` words, read from marked positions.
  std::vector<std::uint64_t> marked_bits(IdRuns runs, std::size_t words) const;

  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> first_;  // one per node and one past the end
  std::vector<std::uint64_t> below_;
  std::vector<std::uint8_t> inside_;  // per node, stride_ bytes: a bit per interior slot
  std::size_t stride_ = 0;
  // Per id up to max_id_, ids_.size() for one not here; only for unique, dense enough ids.
  std::vector<std::uint32_t> position_;
  std::vector<std::uint64_t> absent_;  // with position_: a bit per id up to the word's end not here
  std::uint32_t max_id_ = 0;           // the largest id (0 when there is none)
  bool unique_ = true;                 // no id twice: no aliases, and no token id at two nodes
};

}  // namespace veltra
