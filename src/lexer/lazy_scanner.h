// The lazy product scanner: a lexer automaton whose states are built only when a walk reaches them.
//
// Design
// ------
// The host describes each terminal by its own small automaton (a component: a dense DFA or a
// set-of-states NFA over that component's byte classes). A product state is the list of the
// components still alive, each with its own state, in ascending component index; its accept and
// live masks have bit i set when component i's state accepts, or can still complete, terminal i.
// An NFA component's state is a state set, interned to a small id per component (a CompSlot); a
// dense component's state is its own state number. Product keys are interned to product ids
// (ProdSlots). Product 0 is every component at its state 0 and is built with the scanner.
//
// Each ProdSlot caches its transition per byte class; each CompSlot caches its successor per
// component class. A cache entry starts NOT_COMPUTED and changes exactly once, to -1 (dead) or to
// an id. Slots live in arenas of set-once cells that never move, so readers keep plain references.
//
// Concurrency
// -----------
// Any number of threads step one scanner. The fast path (LazyScanner::tr and the per-state
// queries) takes no lock, allocates nothing and hashes nothing: an acquire load of the chunk
// cell, of the slot cell and of the cache entry, and two bounds tests. A miss goes to
// class_step_slow, which takes the scanner's one mutex and computes the whole transition under
// it: every component step, every interning, every cache store. A thread that waited for the
// mutex first re-checks the entry it missed, so each transition is computed once per scanner.
// The interning maps and the CompSlot caches are touched only under the mutex.
//
// Why readers never see a half-built state: every id a reader holds came from product 0
// (published before the scanner is shared) or from an acquire load of a cache entry, and the
// entry's release store comes after the publication of the id it names (see Arena below).
//
// Failure
// -------
// The state cap (262,144 ids per arena) or an index failure on malformed tables breaks the mutex
// for good (the failed state). Transitions already cached keep answering through the fast path;
// every miss then fails at once, even one whose target exists. The failing step published nothing
// of the state it was building, and its cache entry stays NOT_COMPUTED.
//
// Running out of memory breaks nothing: every allocation of a step comes before the first store
// it publishes (room is made in the interning map before the push), so the step ends with the
// arenas, maps and caches as they were, or with whole states interned that no cache entry names
// yet, which the next step that reaches them finds in the map.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/types/span.h"
#include "common/checked.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "common/locks.h"
#include "common/term_mask.h"
#include "lexer/lazy_payload.h"

namespace veltra {

inline constexpr std::int32_t kNotComputed = INT32_MIN;
inline constexpr const char* kStateCapText = "veltra_core lazy scanner: state intern cap exceeded";

// A set-once store of up to 262,144 values with dense ids, read without a lock.
//
// Publication order, every step under the scanner mutex, for a new id = size():
//   1. the chunk cell of id / 1024, on the chunk's first use (release store),
//   2. the slot cell of id % 1024 (release store),
//   3. len = id + 1 (release store),
//   4. the caller's insert into its interning map,
//   5. the caller's release store of id into the cache entry that leads to it.
// A reader's acquire load of that cache entry therefore finds 1 and 2 done.
template <class T>
class Arena {
 public:
  static constexpr std::size_t kChunkBits = 10;
  static constexpr std::size_t kChunkSlots = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunks = 256;
  static constexpr std::size_t kCap = kChunks * kChunkSlots;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (auto& cell : chunks_) {
      Chunk* chunk = cell.load(std::memory_order_relaxed);
      if (!chunk) continue;
      for (auto& slot : chunk->slots) delete slot.load(std::memory_order_relaxed);
      delete chunk;
    }
  }

  // Lock-free. A negative id (sign-extended) lands far past the last chunk and fails like any
  // id that was never handed out.
  const T& get(std::int64_t id) const {
    const auto u = static_cast<std::uint64_t>(id);
    if ((u >> kChunkBits) >= kChunks) fail_unpublished();
    const Chunk* chunk = chunks_[u >> kChunkBits].load(std::memory_order_acquire);
    if (!chunk) fail_unpublished();
    const T* slot = chunk->slots[u & (kChunkSlots - 1)].load(std::memory_order_acquire);
    if (!slot) fail_unpublished();
    return *slot;
  }

  std::size_t size() const { return len_.load(std::memory_order_acquire); }

  // Lock: the scanner mutex, with id == size().
  void push(std::uint64_t id, std::unique_ptr<T> value) {
    if (id >= kCap) fail_internal(kStateCapText);
    std::atomic<Chunk*>& cell = chunks_[id >> kChunkBits];
    Chunk* chunk = cell.load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new Chunk();
      cell.store(chunk, std::memory_order_release);
    }
    std::atomic<T*>& slot = chunk->slots[id & (kChunkSlots - 1)];
    if (slot.load(std::memory_order_relaxed)) fail_internal("arena slot double-publish");
    slot.store(value.release(), std::memory_order_release);
    len_.store(id + 1, std::memory_order_release);
  }

 private:
  struct Chunk {
    std::array<std::atomic<T*>, kChunkSlots> slots{};
  };
  [[noreturn, gnu::cold, gnu::noinline]] static void fail_unpublished() {
    fail_internal(T::kUnpublishedText);
  }

  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
  std::atomic<std::size_t> len_{0};
};

// A slot's transition cache: one entry per class, each NOT_COMPUTED until stored once.
class CacheRow {
 public:
  explicit CacheRow(std::size_t n) : cells_(new std::atomic<std::int32_t>[n]), size_(n) {
    for (std::size_t k = 0; k < n; ++k) cells_[k].store(kNotComputed, std::memory_order_relaxed);
  }
  std::size_t size() const { return size_; }
  std::atomic<std::int32_t>& operator[](std::size_t k) const { return cells_[k]; }

 private:
  std::unique_ptr<std::atomic<std::int32_t>[]> cells_;
  std::size_t size_;
};

// One interned state set of an nfa component.
struct CompSlot {
  static constexpr const char* kUnpublishedText = "unpublished comp state";
  std::vector<std::uint64_t> set;  // n_words words
  CacheRow trans;                  // per component class; read and written under the mutex only
  bool accepting;                  // holds final_state
  bool live;                       // meets live_set
};

// (component index, component state); a product key lists these in ascending component index.
struct CompState {
  std::uint32_t comp;
  std::uint32_t state;
  friend bool operator==(const CompState&, const CompState&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CompState& p) {
    return H::combine(std::move(h), p.comp, p.state);
  }
};

template <std::size_t N>
struct ProdSlot {
  static constexpr const char* kUnpublishedText = "unpublished product state";
  std::vector<CompState> key;
  CacheRow trans;  // per byte class: product id, -1 dead, or NOT_COMPUTED
  TermMask<N> accept;
  TermMask<N> live;
  bool any_accept;
};

// The components with their arenas and interning maps; independent of the width. It has no lock
// of its own: every member function runs under the owning scanner's mutex.
class CompStore {
 public:
  CompStore(std::vector<CompMachine> comps, std::vector<std::vector<std::uint16_t>> cmap);

  std::size_t size() const { return comps_.size(); }
  // The state component i reaches from state t on byte class g, or -1 when it dies.
  std::int32_t step(std::uint32_t i, std::uint32_t t, std::uint32_t g);
  std::uint32_t intern_comp(std::uint32_t i, std::vector<std::uint64_t> set);
  struct Flags {
    bool accepting;
    bool live;
  };
  Flags flags(std::uint32_t i, std::uint32_t t) const;

 private:
  std::vector<CompMachine> comps_;
  std::vector<std::vector<std::uint16_t>> cmap_;  // row i: byte class -> class of component i
  std::vector<Arena<CompSlot>> arenas_;           // stays empty for a dense component
  std::vector<HashMap<absl::Span<const std::uint64_t>, std::uint32_t>> maps_;  // keys in slots
};

template <std::size_t N>
class LazyScanner {
 public:
  // The lazy start: interns product state 0 (and state 0 of every nfa component). The byte
  // classes are narrowed to those some byte maps to, so a slot caches at most 256 entries.
  explicit LazyScanner(LazyParts parts);
  LazyScanner(const LazyScanner&) = delete;
  LazyScanner& operator=(const LazyScanner&) = delete;

  // The fast path; a miss computes the transition under the mutex.
  std::int32_t tr(std::int32_t s, std::uint8_t b) const {
    const std::uint32_t g = gclass_of_[b];
    const std::int32_t v = at(slot(s).trans, g).load(std::memory_order_acquire);
    return v != kNotComputed ? v : class_step_slow(s, g);
  }
  bool accepting(std::int32_t s) const { return slot(s).any_accept; }
  TermMask<N> accepts_all(std::int32_t s) const { return slot(s).accept; }
  TermMask<N> live(std::int32_t s) const { return slot(s).live; }

  // The global byte class of b, as the slots' transition caches are indexed.
  std::uint32_t byte_class(std::uint8_t b) const { return gclass_of_[b]; }

  // The published slot of product state s; lock-free.
  const ProdSlot<N>& slot(std::int32_t s) const { return prod_arena_.get(s); }

  // The transition of s on byte class g on a cache miss. Takes the mutex; fails at once when an
  // earlier failure broke it.
  std::int32_t class_step_slow(std::int32_t s, std::uint32_t g) const;

 private:
  // Lock: the mutex.
  std::int32_t step_locked(std::int32_t s, std::uint32_t g) const;
  std::int32_t intern_prod(std::vector<CompState> key) const;

  std::size_t n_classes_;  // byte classes in use, at most 256
  std::array<std::uint16_t, 256> gclass_of_;
  // The built states: only added to, under lock_; the arena is read lock-free.
  mutable ForkSafeMutex lock_;
  mutable CompStore comps_;
  mutable Arena<ProdSlot<N>> prod_arena_;
  mutable HashMap<absl::Span<const CompState>, std::int32_t> prod_map_;  // keys in slots
};

extern template class LazyScanner<1>;
extern template class LazyScanner<2>;
extern template class LazyScanner<4>;
extern template class LazyScanner<8>;

}  // namespace veltra
