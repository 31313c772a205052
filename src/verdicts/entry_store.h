// Registered cache entries of a verdict engine. Handles are dense indices, never reused, and an
// entry never changes once stored, so a handle stays valid for the engine's whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/entry_id.h"
#include "codec/id_buffer.h"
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
  // ci's bytes are copied only when the packed row cannot give them back: ids strictly
  // ascending, as every walk gives them, are not stored twice (nor is a large ci copied at all).
  Entry(std::vector<VGroup<N>> g, BytesView registered, PackedIds packed)
      : groups(std::move(g)),
        ci_ids(registered.size() / 4),
        ci_in_bits(packed.rising),
        ci(packed.rising ? Bytes() : Bytes(registered)),
        ci_bits(std::move(packed.row)) {}

  // Appends the ci IdBuffer exactly as registered.
  void append_ci(Bytes& out) const {
    if (ci_in_bits)
      append_row_ids(out, ci_bits, ci_ids);
    else
      out.append(ci);
  }
  std::size_t ci_size() const { return 4 * ci_ids; }

  std::vector<VGroup<N>> groups;
  std::size_t ci_ids;                  // ids in ci, repeats included
  bool ci_in_bits;                     // ci is the ids of ci_bits, ascending
  Bytes ci;                            // the ci IdBuffer as registered, unless ci_in_bits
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
