// GroupTables to and from lists of CdGroups, so that tests can state groups as records.
#pragma once

#include <vector>

#include "codec/group.h"
#include "codec/group_table.h"

namespace veltra {

// Adds the groups (masks of exactly the table's width) to `table`, unfinished.
inline void add_groups(GroupTable& table, const std::vector<CdGroup>& groups) {
  for (const CdGroup& g : groups) {
    for (std::size_t e = 0; e < g.events.size(); ++e)
      table.add_event(table.log_event(g.events[e].mask, g.segments[e]));
    table.add_ids(table.close_group(g.partial), g.ids);
  }
}

inline GroupTable table_of(std::size_t width, const std::vector<CdGroup>& groups) {
  GroupTable table(width);
  add_groups(table, groups);
  table.finish();
  return table;
}

inline std::vector<CdGroup> groups_of(const GroupTable& table) {
  std::vector<CdGroup> out(table.size());
  for (std::size_t g = 0; g < table.size(); ++g) {
    const auto v = table.group(g);
    for (std::size_t e = 0; e < v.events.size(); ++e) {
      const auto mask = v.mask(e);
      out[g].segments.emplace_back(v.segment(e));
      out[g].events.push_back(
          {{mask.begin(), mask.end()}, static_cast<std::uint32_t>(v.segment(e).size())});
    }
    out[g].partial = Bytes(v.partial);
    out[g].ids.assign(v.ids.begin(), v.ids.end());
  }
  return out;
}

}  // namespace veltra
