#include "codec/group_table.h"

#include <limits>
#include <string>

#include "common/errors.h"

namespace veltra {

// A mask of the wrong width would shift every later event's mask inside masks_.
std::uint32_t GroupTable::log_event(std::span<const std::uint64_t> mask, BytesView lexeme) {
  if (mask.size() != width_)
    fail_internal("group event mask of " + std::to_string(mask.size()) + " words in a table of " +
                  std::to_string(width_));
  // The returned index is u32, so the log stops at 2^32 - 1 events.
  if (log_.size() == std::numeric_limits<std::uint32_t>::max())
    fail_internal("more than 2^32 - 1 group events");
  masks_.insert(masks_.end(), mask.begin(), mask.end());
  log_.push_back({bytes_.size(), lexeme.size()});
  bytes_.append(lexeme);
  return static_cast<std::uint32_t>(log_.size() - 1);
}

std::uint32_t GroupTable::close_group(BytesView partial) {
  if (groups_.size() == std::numeric_limits<std::uint32_t>::max())
    fail_internal("more than 2^32 - 1 groups");
  // A group owns the references added since the last close, and its partial lexeme goes into
  // bytes_ after the lexemes.
  groups_.push_back({open_, refs_.size() - open_, bytes_.size(), partial.size()});
  bytes_.append(partial);
  open_ = refs_.size();
  return static_cast<std::uint32_t>(groups_.size() - 1);
}

std::uint32_t GroupTable::copy_group(const View& from) {
  // Each event is logged again in this table, so the copied group does not depend on the source
  // table.
  for (std::size_t i = 0; i < from.events.size(); ++i)
    add_event(log_event(from.mask(i), from.segment(i)));
  return close_group(from.partial);
}

void GroupTable::finish() {
  if (!id_start_.empty()) fail_internal("group ids gathered twice");
  // A counting sort by group, stable: each group's ids stay in the order they came.
  id_start_.assign(groups_.size() + 1, 0);
  // Counts sit one slot ahead, so the prefix sums give starts. For example, pending (1,a), (0,b),
  // (1,c) gives starts [0,1,3] and ids b, a, c.
  for (const auto& [g, id] : pending_) ++at(id_start_, std::size_t{g} + 1);
  for (std::size_t g = 0; g < groups_.size(); ++g) id_start_[g + 1] += id_start_[g];
  ids_.resize(pending_.size());
  std::vector<std::size_t> next(id_start_.begin(), id_start_.end() - 1);
  for (const auto& [g, id] : pending_) ids_[next[g]++] = id;
  pending_ = {};
}

}  // namespace veltra
