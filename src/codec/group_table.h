// GroupTable: the groups of one walk in flat storage. Events (a lexeme with its candidate mask) are
// logged once and referred to by every group whose path holds them; each group's event references,
// partial lexeme and ids are runs of arrays that all groups share. A walk that finds hundreds of
// groups thus allocates a few buffers rather than a few per group and per event, and the tuple
// conversion can build one object per logged lexeme and mask word instead of one per use.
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

  struct Event {
    std::size_t off, len;  // the lexeme, in the table's bytes
  };
  // One group's runs, read with no check per item: event i of the group is logged event
  // events[i].
  struct View {
    std::size_t width;
    std::span<const std::uint32_t> events;
    std::span<const std::uint64_t> masks;  // of all logged events, width words each
    std::span<const Event> log;
    BytesView bytes;  // the table's bytes, where the lexemes are
    BytesView partial;
    std::span<const std::uint32_t> ids;
    std::span<const std::uint64_t> mask(std::size_t i) const {
      return masks.subspan(std::size_t{events[i]} * width, width);
    }
    BytesView segment(std::size_t i) const {
      const Event& ev = log[events[i]];
      return bytes.substr(ev.off, ev.len);
    }
  };

  std::size_t width() const { return width_; }
  std::size_t size() const { return groups_.size(); }
  std::size_t logged() const { return log_.size(); }

  // An event for any number of groups; a mask of other than width words is an internal failure.
  std::uint32_t log_event(std::span<const std::uint64_t> mask, BytesView lexeme);
  // A group is built from its logged events in path order, then closed with its partial lexeme,
  // which gives its index.
  void add_event(std::uint32_t event) {
    if (event >= log_.size()) fail_index(event, log_.size(), std::source_location::current());
    refs_.push_back(event);
  }
  std::uint32_t close_group(BytesView partial);
  // A group of another table, events and partial lexeme (not its ids), as a new group here.
  std::uint32_t copy_group(const View& from);

  // Member ids, in any order across groups; each group keeps its own in the order given.
  void add_ids(std::uint32_t g, std::span<const std::uint32_t> ids) {
    for (auto id : ids) pending_.emplace_back(g, id);
  }
  // Gathers every group's ids, once, after the last add_ids; group() reads what it gathered.
  void finish();

  // Group g of a finished table.
  View group(std::size_t g) const {
    const Group& r = at(groups_, g);
    const std::size_t from = at(id_start_, g), to = at(id_start_, g + 1);
    return {width_,
            std::span(refs_).subspan(r.first_ref, r.n_events),
            masks_,
            log_,
            bytes_,
            BytesView(bytes_).substr(r.partial_off, r.partial_len),
            std::span(ids_).subspan(from, to - from)};
  }

 private:
  struct Group {
    std::size_t first_ref, n_events;
    std::size_t partial_off, partial_len;
  };
  std::size_t width_;
  std::vector<std::uint64_t> masks_;  // width_ words per logged event
  std::vector<Event> log_;
  Bytes bytes_;
  std::vector<std::uint32_t> refs_;  // every group's logged events, a run per group
  std::vector<Group> groups_;
  std::size_t open_ = 0;  // the first reference of the group being built
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;  // (group, id) as added
  std::vector<std::uint32_t> ids_;
  std::vector<std::size_t> id_start_;  // per group and one past the last, after finish
};

}  // namespace veltra
