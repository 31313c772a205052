// GroupTable: the groups of one walk in flat storage. Every group's events, lexemes, partial lexeme
// and ids are runs of arrays that all groups share, so a walk that finds hundreds of groups
// allocates a few buffers rather than a few per group and per event; the blob writer and the tuple
// conversion read the runs in place.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/checked.h"

namespace veltra {

class GroupTable {
 public:
  // `width`: the mask words of every event.
  explicit GroupTable(std::size_t width = 1) : width_(width) {}

  std::size_t width() const { return width_; }
  std::size_t size() const { return groups_.size(); }

  // A group is built from its events in path order, then closed with its partial lexeme, which
  // gives its index. A mask of other than width words is an internal failure.
  void add_event(std::span<const std::uint64_t> mask, BytesView lexeme);
  std::uint32_t close_group(BytesView partial);
  // Group g's events and partial lexeme (not its ids) as a new group of this table.
  std::uint32_t copy_group(const GroupTable& from, std::size_t g);

  // Member ids, in any order across groups; each group keeps its own in the order given.
  void add_id(std::uint32_t g, std::uint32_t id) { pending_.emplace_back(g, id); }
  void add_ids(std::uint32_t g, std::span<const std::uint32_t> ids) {
    for (auto id : ids) pending_.emplace_back(g, id);
  }
  // Gathers every group's ids, once, after the last add_id; ids() reads what it gathered.
  void finish();

  std::size_t n_events(std::size_t g) const { return rec(g).n_events; }
  std::span<const std::uint64_t> mask(std::size_t g, std::size_t e) const {
    return std::span(masks_).subspan(event_index(g, e) * width_, width_);
  }
  BytesView segment(std::size_t g, std::size_t e) const {
    const Event& ev = events_[event_index(g, e)];
    return BytesView(bytes_).substr(ev.off, ev.len);
  }
  BytesView partial(std::size_t g) const {
    const Group& r = rec(g);
    return BytesView(bytes_).substr(r.partial_off, r.partial_len);
  }
  std::span<const std::uint32_t> ids(std::size_t g) const {
    const std::size_t from = at(id_start_, g), to = at(id_start_, g + 1);
    return std::span(ids_).subspan(from, to - from);
  }

 private:
  struct Event {
    std::size_t off, len;  // the lexeme, in bytes_
  };
  struct Group {
    std::size_t first_event, n_events;
    std::size_t partial_off, partial_len;
  };
  const Group& rec(std::size_t g) const { return at(groups_, g); }
  std::size_t event_index(std::size_t g, std::size_t e) const {
    const Group& r = rec(g);
    if (e >= r.n_events) fail_index(e, r.n_events, std::source_location::current());
    return r.first_event + e;
  }

  std::size_t width_;
  std::vector<std::uint64_t> masks_;  // width_ words per event
  std::vector<Event> events_;
  Bytes bytes_;
  std::vector<Group> groups_;
  std::size_t open_ = 0;  // the first event of the group being built
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;  // (group, id) as added
  std::vector<std::uint32_t> ids_;
  std::vector<std::size_t> id_start_;  // per group and one past the last, after finish
};

}  // namespace veltra
