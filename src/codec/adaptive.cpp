#include "codec/adaptive.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "codec/id_buffer.h"
#include "common/errors.h"

namespace veltra {

namespace {

[[noreturn, gnu::noinline, gnu::cold]] void fail_outside(std::int32_t id,
                                                         std::uint64_t vocab_size) {
  fail_value("ci id " + std::to_string(id) + " outside vocab " + std::to_string(vocab_size));
}

std::uint8_t choose_tag(std::size_t count, std::uint64_t vocab_size) {
  // Exact sizes: 128 bits keep vocab sizes near 2^64 from wrapping into a wrong choice.
  using i128 = __int128;
  const i128 n = static_cast<i128>(count);
  const i128 v = static_cast<i128>(vocab_size);
  const i128 list = 4 * n, complement = 4 * (v - n), bitmap = (v + 7) / 8;
  if (complement < list) return bitmap < complement ? 2 : 1;
  return bitmap < list ? 2 : 0;
}

// One pass over the ids checks them and packs them; the payload is then written from the row,
// except the list, which is the ids themselves: without `want_row` a list is checked as it is
// copied and nothing is packed (its ids may be sparse in a vocabulary of any size). The
// complement and the bitmap are chosen only when vocab_size < 32n, so their loops over the
// vocabulary are bounded by the input.
template <class Ids>
EncodedBuffer encode(const Ids& ids, std::uint64_t vocab_size, bool want_row) {
  const auto ok = [vocab_size](std::int32_t id) {
    return id >= 0 && static_cast<std::uint64_t>(id) < vocab_size;
  };
  const auto fail = [vocab_size](std::int32_t id) { fail_outside(id, vocab_size); };
  EncodedBuffer out{{choose_tag(ids.size(), vocab_size), {}}, {}};
  const bool list = out.enc.tag == 0;
  if (want_row || !list) out.packed = pack_ids(ids, vocab_size, fail);
  Bytes& payload = out.enc.payload;
  const std::span<const std::uint32_t> row = out.packed.row;
  if (list) {
    std::vector<std::int32_t> sorted(ids.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      sorted[i] = ids[i];
      if (!want_row && !ok(sorted[i])) fail(sorted[i]);
    }
    if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
    payload.resize(4 * sorted.size());
    char* o = payload.data();
    for (const std::int32_t id : sorted) o = store_le(o, id);
  } else if (out.enc.tag == 1) {
    const auto v = static_cast<std::size_t>(vocab_size);
    const std::size_t words = (v + 31) / 32;
    // Distinct ids (rising ones are) set one bit each; repeats are counted off the row.
    std::size_t present = ids.size();
    if (!out.packed.rising) {
      present = 0;
      for (const std::uint32_t w : row) present += static_cast<std::size_t>(std::popcount(w));
    }
    append_bit_ids(payload, words, v - present, [&row, words, v](std::size_t k) {
      std::uint32_t absent = ~(k < row.size() ? row[k] : 0);
      if (k + 1 == words && v % 32 != 0) absent &= (std::uint32_t{1} << (v % 32)) - 1;
      return absent;
    });
  } else {
    payload.assign(static_cast<std::size_t>((vocab_size + 7) / 8), '\0');
    // Byte id/8 holds bit id%8: the row's words in little-endian order, the last one cut.
    for (std::size_t k = 0; k < row.size(); ++k) {
      char le[4];
      store_le(le, row[k]);
      std::copy_n(le, std::min<std::size_t>(4, payload.size() - 4 * k), payload.data() + 4 * k);
    }
  }
  return out;
}

}  // namespace

AdaptiveIds adaptive_encode_ids(std::span<const std::int32_t> ids, std::uint64_t vocab_size) {
  return encode(ids, vocab_size, false).enc;
}

EncodedBuffer adaptive_encode_buffer(BytesView ci, std::uint64_t vocab_size) {
  return encode(LeIds(ci), vocab_size, true);
}

}  // namespace veltra
