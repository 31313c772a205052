#include "codec/adaptive.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"

namespace veltra {

AdaptiveIds adaptive_encode_ids(std::span<const std::int32_t> ids, std::uint64_t vocab_size) {
  for (auto id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= vocab_size)
      fail_value("ci id " + std::to_string(id) + " outside vocab " + std::to_string(vocab_size));
  }
  // Exact sizes: 128 bits keep vocab sizes near 2^64 from wrapping into a wrong choice.
  using i128 = __int128;
  const i128 n = static_cast<i128>(ids.size());
  const i128 v = static_cast<i128>(vocab_size);
  const i128 list = 4 * n, complement = 4 * (v - n), bitmap = (v + 7) / 8;
  std::uint8_t tag;
  if (complement < list)
    tag = bitmap < complement ? 2 : 1;
  else
    tag = bitmap < list ? 2 : 0;

  AdaptiveIds out{tag, {}};
  if (tag == 0) {
    std::vector<std::int32_t> sorted(ids.begin(), ids.end());
    if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
    out.payload.reserve(4 * sorted.size());
    for (auto id : sorted) append_le<std::int32_t>(out.payload, id);
  } else if (tag == 1) {
    // Chosen only when vocab_size < 2n, so the flag table is bounded by the input.
    std::vector<bool> present(vocab_size, false);
    for (auto id : ids) present[static_cast<std::size_t>(id)] = true;
    out.payload.reserve(4 * static_cast<std::size_t>(std::max<i128>(v - n, 0)));
    for (std::uint64_t i = 0; i < vocab_size; ++i)
      if (!present[i]) append_le<std::uint32_t>(out.payload, static_cast<std::uint32_t>(i));
  } else {
    // Chosen only when vocab_size / 8 < 4n.
    out.payload.assign(static_cast<std::size_t>(bitmap), '\0');
    for (auto id : ids)
      out.payload[static_cast<std::size_t>(id) / 8] |= static_cast<char>(1u << (id % 8));
  }
  return out;
}

}  // namespace veltra
