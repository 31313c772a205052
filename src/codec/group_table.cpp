#include "codec/group_table.h"

#include <string>

#include "common/checked.h"
#include "common/errors.h"

namespace veltra {

void GroupTable::add_event(std::span<const std::uint64_t> mask, BytesView lexeme) {
  if (mask.size() != width_)
    fail_internal("group event mask of " + std::to_string(mask.size()) + " words in a table of " +
                  std::to_string(width_));
  masks_.insert(masks_.end(), mask.begin(), mask.end());
  events_.push_back({bytes_.size(), lexeme.size()});
  bytes_.append(lexeme);
}

std::uint32_t GroupTable::close_group(BytesView partial) {
  groups_.push_back({open_, events_.size() - open_, bytes_.size(), partial.size()});
  bytes_.append(partial);
  open_ = events_.size();
  return static_cast<std::uint32_t>(groups_.size() - 1);
}

std::uint32_t GroupTable::copy_group(const GroupTable& from, std::size_t g) {
  for (std::size_t e = 0; e < from.n_events(g); ++e) add_event(from.mask(g, e), from.segment(g, e));
  return close_group(from.partial(g));
}

void GroupTable::finish() {
  if (!id_start_.empty()) fail_internal("group ids gathered twice");
  // A counting sort by group, stable: each group's ids stay in the order they came.
  id_start_.assign(groups_.size() + 1, 0);
  for (const auto& [g, id] : pending_) ++at(id_start_, std::size_t{g} + 1);
  for (std::size_t g = 0; g < groups_.size(); ++g) id_start_[g + 1] += id_start_[g];
  ids_.resize(pending_.size());
  std::vector<std::size_t> next(id_start_.begin(), id_start_.end() - 1);
  for (const auto& [g, id] : pending_) ids_[next[g]++] = id;
  pending_ = {};
}

}  // namespace veltra
