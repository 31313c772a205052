/*
 * Writes a GroupTable into a version-1 blob and reads one back. blob_encode sizes the whole output
 * first, then writes a version byte, the width, the group count and, per group, the event count,
 * each event's mask words and length-prefixed lexeme, the length-prefixed partial and the counted
 * ids. blob_groups checks the header, then walks every group with a BlobReader, keeping views into
 * the blob. blob_decode copies those views into CdGroup records through for_each_event.
 */
#include "codec/group_blob.h"

#include <algorithm>
#include <limits>
#include <string>

#include "codec/blob_reader.h"
#include "common/checked.h"
#include "common/errors.h"

namespace veltra {

namespace {

// The input here is a table, so an oversized count is an internal failure rather than a value
// error.
std::uint32_t count32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    fail_internal("group blob field of " + std::to_string(n) + " does not fit 32 bits");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Bytes blob_encode(const GroupTable& groups) {
  // Sized first, then written in place: a walk's blob takes one allocation and no appends.
  const std::size_t width = groups.width();
  // The header is 9 bytes: the version byte, the u32 width and the u32 group count.
  std::size_t size = 9;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto v = groups.group(g);
    // 12 covers the three u32 counts (events, partial length, ids), and each event takes 8 bytes
    // per mask word plus a u32 length. For example, width 1 with one group, one event "ab", an
    // empty partial and two ids gives 12 + 0 + 8 + 12 + 2 = 34, so 43 bytes with the header.
    size += 12 + v.partial.size() + 4 * v.ids.size() + (8 * width + 4) * v.events.size();
    for (std::size_t i = 0; i < v.events.size(); ++i) size += v.segment(i).size();
  }
  Bytes out(size, '\0');
  char* p = out.data();
  const auto put = [&p](BytesView b) {
    p = store_le(p, count32(b.size()));
    p = std::copy(b.begin(), b.end(), p);
  };
  *p++ = 1;
  p = store_le(p, count32(width));
  p = store_le(p, count32(groups.size()));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto v = groups.group(g);
    p = store_le(p, count32(v.events.size()));
    for (std::size_t e = 0; e < v.events.size(); ++e) {
      for (auto word : v.mask(e)) p = store_le(p, word);
      put(v.segment(e));
    }
    put(v.partial);
    p = store_le(p, count32(v.ids.size()));
    for (auto id : v.ids) p = store_le(p, id);
  }
  return out;
}

std::vector<BlobGroup> blob_groups(BytesView blob, std::size_t width) {
  // The version check comes before the width check, which comes before the count check, so each
  // message reports the first field that is wrong.
  if (blob.empty()) fail_value("unknown v7 blob version: None");
  if (blob[0] != 1)
    fail_value("unknown v7 blob version: Some(" +
               std::to_string(static_cast<unsigned char>(blob[0])) + ")");
  // The width sits at offsets 1 to 4, so at least 5 bytes are needed, and 9 bytes are needed for
  // the group count.
  if (blob.size() <= 4) fail_value(kTruncatedBlob);
  const std::uint32_t blob_width = load_le<std::uint32_t>(blob.data() + 1);
  if (blob_width != width)
    fail_value("v7 blob width " + std::to_string(blob_width) + " != kernel width " +
               std::to_string(width));
  if (blob.size() <= 8) fail_value(kTruncatedBlob);

  BlobReader r(blob, 5);
  const std::uint32_t n_groups = r.u32();
  std::vector<BlobGroup> groups;
  // Each group takes at least 12 bytes, so a false count cannot reserve more than the blob could
  // hold.
  groups.reserve(r.bounded_capacity(n_groups, 12));
  for (std::uint32_t gi = 0; gi < n_groups; ++gi) {
    BlobGroup g;
    g.n_events = r.u32();
    const std::size_t events = r.pos();
    for (std::uint32_t e = 0; e < g.n_events; ++e) {
      // The mask words and the lexeme are skipped here only to find the end of the events run.
      r.take(8 * std::uint64_t{width});
      r.take(r.u32());
    }
    g.events = blob.substr(events, r.pos() - events);
    g.partial = r.take(r.u32());
    g.ids = r.take(4 * std::uint64_t{r.u32()});
    groups.push_back(g);
  }
  // Every byte must belong to some group.
  if (r.remaining() != 0) fail_value("v7 blob trailing bytes");
  return groups;
}

std::vector<CdGroup> blob_decode(BytesView blob, std::size_t width) {
  const std::vector<BlobGroup> views = blob_groups(blob, width);
  std::vector<CdGroup> groups(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const BlobGroup& v = views[i];
    CdGroup& g = groups[i];
    g.events.reserve(v.n_events);
    g.segments.reserve(v.n_events);
    for_each_event(v, width, [&](std::span<const std::uint64_t> mask, BytesView lexeme) {
      g.events.push_back({{mask.begin(), mask.end()}, static_cast<std::uint32_t>(lexeme.size())});
      g.segments.emplace_back(lexeme);
    });
    g.partial = Bytes(v.partial);
    g.ids = words_from_le<std::uint32_t>(v.ids);
  }
  return groups;
}

}  // namespace veltra
