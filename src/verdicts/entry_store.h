// Registered cache entries of a verdict engine. Handles are dense indices, never reused.
#pragma once

#include <cstddef>

namespace veltra {

// Empty until registration fills it in.
template <std::size_t N>
struct EntryStore {};

}  // namespace veltra
