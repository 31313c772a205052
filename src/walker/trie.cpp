/*
 * Checks that pre-order subtree sizes nest: one pass keeps a stack of the open ancestors' subtree
 * ends, drops those already passed, and requires every size to be nonzero and within the innermost
 * end.
 */
#include "walker/trie.h"

#include <string>
#include <vector>

#include "common/errors.h"

namespace veltra {

void fail_empty_subtree(std::size_t h) {
  fail_internal("trie node " + std::to_string(h) + " has subtree size 0");
}

void validate_trie(std::span<const std::uint64_t> nodes, const char* what) {
  std::vector<std::uint64_t> ends;  // ends of the open ancestors' subtrees, innermost last
  for (std::uint64_t i = 0; i < nodes.size(); ++i) {
    while (!ends.empty() && ends.back() <= i) ends.pop_back();
    const std::uint64_t size = node_size(nodes[i]);
    const std::uint64_t limit = ends.empty() ? nodes.size() : ends.back();
    // For example, in a 3-node trie whose node 0 has size 3, node 1 may have size at most 3 - 1 =
    // 2.
    if (size == 0 || size > limit - i)
      fail_value(std::string(what) + " node " + std::to_string(i) + " has subtree size " +
                 std::to_string(size) + ", outside its parent's subtree of the " +
                 std::to_string(nodes.size()) + "-node trie");
    ends.push_back(i + size);
  }
}

}  // namespace veltra
