// GroupBlob version 1: a list of CdGroups as one little-endian byte string.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "codec/blob_reader.h"
#include "codec/group.h"
#include "codec/group_table.h"
#include "common/bytes.h"
#include "common/checked.h"

namespace veltra {

// The blob of a finished table, at the table's width; counts and lengths must fit 32 bits. A
// group breaking that is an internal failure, never a corrupt blob.
Bytes blob_encode(const GroupTable& groups);

// One group of a checked blob, read in place: its events and ids stay the blob's bytes.
struct BlobGroup {
  std::uint32_t n_events;
  BytesView events;  // n_events records: the mask's u64-le words, a u32-le length, the lexeme
  BytesView partial;
  BytesView ids;  // u32-le
};

// The groups of a blob, the whole blob checked first. ValueError with the blob's own texts on any
// malformed input; never reads past the end.
std::vector<BlobGroup> blob_groups(BytesView blob, std::size_t width);

// Calls f(mask words, lexeme) for each event of a group of blob_groups at that width.
template <class F>
void for_each_event(const BlobGroup& g, std::size_t width, F&& f) {
  BlobReader r(g.events);
  std::array<std::uint64_t, 8> words;
  if (width > words.size()) fail_index(width, words.size() + 1, std::source_location::current());
  const std::span<std::uint64_t> mask = std::span(words).first(width);
  for (std::uint32_t e = 0; e < g.n_events; ++e) {
    for (auto& w : mask) w = r.u64();
    f(std::span<const std::uint64_t>(mask), r.take(r.u32()));
  }
}

// blob_groups as CdGroup records, with its errors.
std::vector<CdGroup> blob_decode(BytesView blob, std::size_t width);

}  // namespace veltra
