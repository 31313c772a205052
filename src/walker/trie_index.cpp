#include "walker/trie_index.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.h"
#include "walker/trie.h"

namespace veltra {

namespace {
// sorted() reads marks back for a ci of at least one id in this many of the trie's id range.
constexpr std::uint32_t kMarkedShare = 4;
}  // namespace

TrieIndex::TrieIndex(std::span<const std::uint64_t> nodes,
                     const HashMap<std::uint32_t, std::vector<std::uint32_t>>& aliases,
                     const LoopParts& parts, const Interiors& interiors) {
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
  // Only ids dense enough for sorted() ever to read positions back get them.
  if (unique_ && max_id_ / kMarkedShare <= ids_.size()) {
    position_.assign(std::size_t{max_id_} + 1, static_cast<std::uint32_t>(ids_.size()));
    for (std::size_t p = 0; p < ids_.size(); ++p)
      position_[ids_[p]] = static_cast<std::uint32_t>(p);
    // Every id up to the word's end that is not a token here, so that all ones less these and
    // less the unmarked positions' ids are a ci.
    absent_.assign(std::size_t{max_id_} / 64 + 1, 0);
    for (std::size_t id = 0; id < 64 * absent_.size(); ++id)
      if (id > max_id_ || position_[id] == ids_.size())
        absent_[id / 64] |= std::uint64_t{1} << (id % 64);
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
  // The same order for the interior bits: slot j holds at h when every child's byte steps j to a
  // slot that holds at the child. A leaf holds every slot.
  const std::size_t slots = interiors.next.size();
  if (slots > 64) fail_internal("more than 64 interior slots");
  if (slots == 0) return;
  stride_ = (slots + 7) / 8;
  inside_.resize(n * stride_);
  const std::uint64_t all = slots == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << slots) - 1;
  std::vector<std::uint64_t> holds(n);
  for (std::size_t h = n; h-- > 0;) {
    const std::size_t end = std::min<std::uint64_t>(h + node_size(nodes[h]), n);
    std::uint64_t mask = all;
    for (std::size_t c = h + 1; c < end && mask;
         c += std::max<std::uint64_t>(node_size(nodes[c]), 1)) {
      const std::uint8_t b = node_byte(nodes[c]);
      std::uint64_t via = 0;
      for (std::size_t j = 0; j < slots; ++j) {
        const std::int8_t to = interiors.next[j][b];
        via |= static_cast<std::uint64_t>(to >= 0 && ((holds[c] >> to) & 1)) << j;
      }
      mask &= via;
    }
    holds[h] = mask;
    for (std::size_t k = 0; k < stride_; ++k)
      inside_[h * stride_ + k] = static_cast<std::uint8_t>(mask >> (8 * k));
  }
}

bool TrieIndex::marks_pay(std::size_t n) const {
  // Marking positions passes over every position of the trie once; below a quarter of its ids,
  // setting and emitting a bit per ci id costs less.
  return !position_.empty() && n >= 1024 && n >= max_id_ / kMarkedShare;
}

std::vector<std::uint64_t> TrieIndex::marked_bits(IdRuns runs, std::size_t words) const {
  // A bit per position of ids_, set where it holds a ci id: a subtree's span sets a range.
  const std::size_t positions = ids_.size();
  std::vector<std::uint64_t> marked(positions / 64 + 1);
  const auto mark = [&](std::size_t from, std::size_t to) {
    const std::size_t first = from / 64, last = (to - 1) / 64;
    const std::uint64_t head = ~std::uint64_t{0} << (from % 64);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (to - 1) % 64);
    if (first == last) {
      marked[first] |= head & tail;
      return;
    }
    marked[first] |= head;
    std::fill(marked.begin() + static_cast<std::ptrdiff_t>(first + 1),
              marked.begin() + static_cast<std::ptrdiff_t>(last), ~std::uint64_t{0});
    marked[last] |= tail;
  };
  const std::uint32_t* const base = ids_.data();
  const std::less_equal<const std::uint32_t*> le;  // a total order even across arrays
  for (const auto& run : runs) {
    if (!run.empty() && le(base, run.data()) && le(run.data() + run.size(), base + positions)) {
      const auto from = static_cast<std::size_t>(run.data() - base);
      mark(from, from + run.size());
      continue;
    }
    for (auto x : run) {
      if (x > max_id_ || position_[x] == positions)
        fail_internal("ci id " + std::to_string(x) + " is not a token of the trie");
      mark(position_[x], position_[x] + 1);
    }
  }
  // The ids of the trie, less those at unmarked positions (few in a dense ci, found a word of
  // marks at a time).
  std::vector<std::uint64_t> bits(std::max(words, absent_.size()));
  for (std::size_t w = 0; w < absent_.size(); ++w) bits[w] = ~absent_[w];
  for (std::size_t w = 0; w < marked.size(); ++w) {
    std::uint64_t unmarked = ~marked[w];
    if (w + 1 == marked.size()) unmarked &= (std::uint64_t{1} << (positions % 64)) - 1;
    for (; unmarked; unmarked &= unmarked - 1) {
      const std::uint32_t id = ids_[64 * w + static_cast<std::size_t>(std::countr_zero(unmarked))];
      bits[id / 64] &= ~(std::uint64_t{1} << (id % 64));
    }
  }
  return bits;
}

namespace {
// The ids of `bits`, ascending, when it holds n of them: the writing itself counts them.
std::optional<IdVector> emitted(std::span<const std::uint64_t> bits, std::size_t n) {
  IdVector out(n);
  if (emit_ids(bits, 0, {}, out.data(), out.data() + n) != out.data() + n) return std::nullopt;
  return out;
}
}  // namespace

IdVector TrieIndex::sorted(IdRuns runs, SortedIds with) const {
  if (!with.ids.empty()) return merged(runs, with);
  const std::size_t n = count_ids(runs);
  if (!marks_pay(n)) {
    IdVector out(n);
    sort_ids_into(runs, max_id_, unique_, out);
    return out;
  }
  // The ci is written by the bitmap's bytes.
  std::optional<IdVector> out = emitted(marked_bits(runs, 0), n);
  if (!out) fail_internal("ci runs repeat ids of a trie whose ids are unique");
  return std::move(*out);
}

IdVector TrieIndex::merged(IdRuns runs, SortedIds base) const {
  const std::size_t from_runs = count_ids(runs), n = from_runs + base.ids.size();
  const std::uint32_t top = std::max(max_id_, base.ids.back());
  if (!base.bits.empty() && bitmap_fits(top, n)) {
    // The runs' bits read from marks with the base's or'ed in, written in one pass. An id in
    // both (the base is another trie's) leaves fewer bits than ids: the general pass keeps it.
    if (marks_pay(from_runs)) {
      std::vector<std::uint64_t> bits = marked_bits(runs, std::size_t{top} / 64 + 1);
      for (std::size_t k = 0; k < base.bits.size() && k < bits.size(); ++k) bits[k] |= base.bits[k];
      if (std::optional<IdVector> out = emitted(bits, n)) return std::move(*out);
    }
    // The base's bits, copied, take the runs' ids: one pass writes the merged ids.
    std::vector<std::uint64_t> bits(top / 64 + 1);
    std::copy_n(base.bits.begin(), std::min(base.bits.size(), bits.size()), bits.begin());
    IdVector out(n);
    bitmap_sort_into(runs, std::move(bits), false, out);
    return out;
  }
  // Both ascending as unsigned values; on equal ids the runs' come first; nothing dropped.
  IdVector out(n);
  const IdVector rest = sorted(runs);
  std::merge(rest.begin(), rest.end(), base.ids.begin(), base.ids.end(), out.begin());
  return out;
}

std::size_t TrieIndex::memory() const {
  return 4 * (ids_.capacity() + first_.capacity() + position_.capacity()) +
         8 * (below_.capacity() + absent_.capacity()) + inside_.capacity();
}

}  // namespace veltra
