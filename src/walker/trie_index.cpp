#include "walker/trie_index.h"

#include <algorithm>
#include <limits>

#include "common/errors.h"
#include "walker/trie.h"

namespace veltra {

TrieIndex::TrieIndex(std::span<const std::uint64_t> nodes,
                     const HashMap<std::uint32_t, std::vector<std::uint32_t>>& aliases,
                     const LoopParts& parts) {
  const std::size_t n = nodes.size();
  first_.resize(n + 1);
  ids_.reserve(static_cast<std::size_t>(
      std::count_if(nodes.begin(), nodes.end(), [](std::uint64_t w) { return node_token(w); })));
  for (std::size_t h = 0; h < n; ++h) {
    first_[h] = static_cast<std::uint32_t>(ids_.size());
    const auto token = node_token(nodes[h]);
    if (!token) continue;
    const auto it = aliases.empty() ? aliases.end() : aliases.find(*token);
    if (it == aliases.end())
      ids_.push_back(*token);
    else
      ids_.insert(ids_.end(), it->second.begin(), it->second.end());
    if (ids_.size() > std::numeric_limits<std::uint32_t>::max())
      fail_internal("the trie's token ids with their aliases exceed 2^32 - 1");
  }
  first_[n] = static_cast<std::uint32_t>(ids_.size());
  if (!ids_.empty()) max_id_ = *std::max_element(ids_.begin(), ids_.end());
  // Alias targets may be any u32 and repeat freely; token ids are below 2^24 and rarely repeat.
  unique_ = aliases.empty();
  if (unique_) {
    std::vector<std::uint64_t> seen(max_id_ / 64 + 1);
    for (auto x : ids_) {
      const std::uint64_t m = std::uint64_t{1} << (x % 64);
      unique_ = unique_ && !(seen[x / 64] & m);
      seen[x / 64] |= m;
    }
  }
  // Children before parents: a node's set is its children's sets and edge bytes.
  below_.resize(n);
  for (std::size_t h = n; h-- > 0;) {
    const std::size_t end = std::min<std::uint64_t>(h + node_size(nodes[h]), n);
    std::uint64_t below = 0;
    for (std::size_t c = h + 1; c < end; c += std::max<std::uint64_t>(node_size(nodes[c]), 1))
      below |= below_[c] | std::uint64_t{1} << parts[node_byte(nodes[c])];
    below_[h] = below;
  }
}

std::size_t TrieIndex::memory() const {
  return 4 * (ids_.capacity() + first_.capacity()) + 8 * below_.capacity();
}

}  // namespace veltra
