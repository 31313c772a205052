// Registered cache entries of a verdict engine. Handles are dense indices, never reused, and an
// entry never changes once stored, so a handle stays valid for the engine's whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/entry_id.h"
#include "common/bytes.h"
#include "common/hashing.h"
#include "common/term_mask.h"

namespace veltra {

// One completed lexeme of a group, reduced at registration to what a pass needs.
template <std::size_t N>
struct VEvent {
  TermMask<N> mask;  // candidates whose lexicon words admit the lexeme
  std::int64_t ign;  // ignored terminal to fall back to, -1 for none
};

enum TailState : std::uint8_t { kTailNone = 0, kTailDead = 1, kTailLive = 2 };

// A CdGroup prepared for passes: everything that does not depend on the parser node.
template <std::size_t N>
struct VGroup {
  std::vector<VEvent<N>> events;
  Bytes ids;  // member token ids, i32-le
  std::uint8_t tail = kTailNone;
  bool tail_ignored = false;  // the partial lexeme can still become an ignored terminal
  TermMask<N> tail_live;      // terminals it can still become, narrowed by the lexicon prefixes
};

// One registered entry, built whole before the store's lock is taken.
template <std::size_t N>
struct Entry {
  std::vector<VGroup<N>> groups;
  Bytes ci;                            // the ci IdBuffer exactly as registered
  std::vector<std::uint32_t> ci_bits;  // the ci ids as a packed row
};

// Guarded by entry_store_mu of VerdictEngine. One record per entry keeps groups, ci and
// ci_bits the same length by construction; the handle is the index.
template <std::size_t N>
struct EntryStore {
  std::vector<Entry<N>> entries;
  HashMap<EntryId, std::uint32_t> by_id;  // written by register_blob only

  std::size_t size() const { return entries.size(); }
};

}  // namespace veltra
