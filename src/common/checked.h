// The one way to index a table the host handed over: out of range is an internal failure.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "common/errors.h"

namespace veltra {

[[noreturn]] inline void fail_index_text(const std::string& index, std::uint64_t length,
                                         std::source_location where) {
  fail_internal(
      "index out of range: the len is " + std::to_string(length) + " but the index is " + index,
      where);
}

[[noreturn]] inline void fail_index(std::uint64_t index, std::uint64_t length,
                                    std::source_location where) {
  fail_index_text(std::to_string(index), length, where);
}

// `index` may come straight from a table (a signed state number): negatives fail too.
template <class Container, class Index>
inline decltype(auto) at(Container& c, Index index,
                         std::source_location where = std::source_location::current()) {
  if constexpr (std::is_signed_v<Index>) {
    // Printed signed: -1 is not 18446744073709551615.
    if (index < 0) fail_index_text(std::to_string(index), c.size(), where);
  }
  const auto i = static_cast<std::uint64_t>(index);
  if (i >= c.size()) fail_index(i, c.size(), where);
  return c[static_cast<std::size_t>(i)];
}

}  // namespace veltra
