// KernelWalkerImpl<N>: everything a walk reads, assembled once at construction and immutable after
// it but for the lazy scanner's built states, the slice-proof memo and the two slice counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "codec/group_table.h"
#include "codec/lexicon.h"
#include "common/bytes.h"
#include "common/hashing.h"
#include "common/locks.h"
#include "common/term_mask.h"
#include "lexer/lazy_payload.h"
#include "lexer/scanner.h"
#include "lexer/terminal_choice.h"
#include "walker/scan_step.h"
#include "walker/slices.h"
#include "walker/trie_index.h"
#include "walker/walk_env.h"

namespace veltra {

using AliasMap = HashMap<std::uint32_t, std::vector<std::uint32_t>>;

// The walk's result: ci ascending, groups in order of first appearance.
struct WalkResult {
  IdVector ci;
  GroupTable groups;
};

// The lexer situation after the remainder.
struct Seed {
  std::size_t accept_len;
  std::int32_t state;
  std::int32_t accept_state;
};

// Node positions [start, end) of the main trie, and `path`: the ancestors of start, outermost
// first, whose frames a walk of the range replays before its first node.
struct PathRange {
  std::size_t start, end;
  std::vector<std::size_t> path;
  friend bool operator==(const PathRange&, const PathRange&) = default;
};

// One range of the main trie: ci, as ids one by one and as runs of the walker's index ids (a walk
// gives all of its ci as runs: its tokens and the subtrees it takes whole), groups in order of
// appearance with a key each, and the position the walk stopped at (the range's end unless a
// deadline cut it short).
struct RangeResult {
  std::vector<std::uint32_t> ci;
  std::vector<std::span<const std::uint32_t>> subtrees;
  GroupTable groups;
  std::vector<Bytes> keys;
  std::size_t stop = 0;
};

using Clock = std::chrono::steady_clock;

template <std::size_t N>
struct WalkerParts {
  std::vector<std::uint64_t> nodes;
  std::variant<DenseDfa<N>, LazyParts> lexer;
  std::optional<SliceTables> slices;
  AliasMap aliases;
  TermMask<N> ignored_mask, literal_mask;
  Lexicon lexicon;
  std::int32_t dfa_start;
};

template <std::size_t N>
class KernelWalkerImpl {
 public:
  static constexpr std::size_t kWidth = N;
  using Mask = TermMask<N>;
  explicit KernelWalkerImpl(WalkerParts<N> parts);

  // The entry of every walk: sliced when the slice proof holds, else the dispatch.
  WalkResult walk_auto(BytesView remainder, const TermMask<N>& a_mask, const WalkEnv& env);

  Seed seed(BytesView remainder) const;
  // The whole forest `nodes` (the main trie or the rest trie) with its index; `base` ids (the
  // slice ids) are merged into its ci.
  WalkResult walk_nodes(std::span<const std::uint64_t> nodes, const TrieIndex& index,
                        BytesView remainder, const TermMask<N>& a_mask, SortedIds base = {}) const;
  // The main trie from its start: the whole walk, or the range walked when `deadline` passed.
  std::variant<WalkResult, RangeResult> walk_start(BytesView remainder, const TermMask<N>& a_mask,
                                                   const TermMask<N>& viable, const Seed& seed,
                                                   Clock::time_point deadline) const;
  // A range of the main trie.
  RangeResult walk_range(BytesView remainder, const TermMask<N>& a_mask, const TermMask<N>& viable,
                         const Seed& seed, const PathRange& range) const;

  bool slice_proof(std::int32_t start, const TermMask<N>& a_mask) const;

  std::pair<std::uint64_t, std::uint64_t> slice_stats() const {
    return {sliced_.load(std::memory_order_relaxed), fallback_.load(std::memory_order_relaxed)};
  }
  bool lazy() const { return lazy_; }
  const std::vector<std::uint64_t>& nodes() const { return nodes_; }
  const TrieIndex& index() const { return index_; }
  // Bytes of what construction precomputed for the walks (the trie indexes, the loop table).
  std::size_t table_memory() const {
    return index_.memory() + rest_index_.memory() + sizeof(LoopParts) +
           8 * loops_.exits.capacity() + loops_.slot_of.capacity() +
           256 * loops_.interiors.next.capacity() + (slices_ ? 8 * slices_->bits.capacity() : 0);
  }
  const TrieIndex& rest_index() const { return rest_index_; }
  TermMask<N> viable_of(const TermMask<N>& a_mask) const { return a_mask | rules_.ignored; }

  const TerminalRules<N>& rules() const { return rules_; }
  const TermMask<N>& lexicon_terminals() const { return lexicon_terminals_; }
  const AliasMap& aliases() const { return aliases_; }
  std::int32_t dfa_start() const { return dfa_start_; }

 private:
  std::vector<std::uint64_t> nodes_;
  TrieIndex index_;
  bool lazy_;
  Scanner<N> scanner_;
  std::optional<SliceTables> slices_;
  AliasMap aliases_;
  LoopTable loops_;
  TrieIndex rest_index_;  // of the slice tables' rest trie; empty without them
  Lexicon lexicon_;
  TerminalRules<N> rules_;
  TermMask<N> lexicon_terminals_;
  std::int32_t dfa_start_;
  SliceProofMemo<N> memo_;
  std::atomic<std::uint64_t> sliced_{0};
  std::atomic<std::uint64_t> fallback_{0};
};

using WalkerByWidth = std::variant<KernelWalkerImpl<1>, KernelWalkerImpl<2>, KernelWalkerImpl<4>,
                                   KernelWalkerImpl<8>>;

// The constructor's arguments after conversion, the lexicon already parsed.
struct WalkerArgs {
  BytesView nodes, trans, accept;
  std::uint64_t n_terminals;
  std::vector<std::vector<std::uint64_t>> accepts_all, live;
  std::int32_t dfa_start;
  std::vector<std::uint64_t> ignored_mask, literal_mask;
  Lexicon lexicon;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> aliases;
  std::optional<std::tuple<std::vector<std::uint64_t>, Bytes, Bytes>> slices;
  std::optional<LazyPayload> lazy_scanner;
};

struct KernelWalker {
  template <std::size_t N>
  KernelWalker(std::in_place_type_t<KernelWalkerImpl<N>> t, WalkerParts<N> parts)
      : core(t, std::move(parts)), width(N) {}
  WalkerByWidth core;
  std::uint64_t width;
};

// Every check of construction in order, the width rule last; the error of the first that fails.
std::unique_ptr<KernelWalker> make_walker(WalkerArgs args);

}  // namespace veltra
