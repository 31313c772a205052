// Hash containers of the kernel: Abseil's, seeded per process.
#pragma once

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace veltra {

template <class K, class V>
using HashMap = absl::flat_hash_map<K, V>;
template <class K>
using HashSet = absl::flat_hash_set<K>;

// Byte-string keyed containers look up by string_view without copying the probe.
template <class V>
using BytesMap = absl::flat_hash_map<std::string, V>;

}  // namespace veltra
