#include "verdicts/word_buffer.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"

namespace veltra {

namespace {

// The most dimensions a buffer can have (the buffer protocol's own bound).
constexpr std::size_t kMaxDims = 64;

void store(char* p, std::uint32_t w) { std::memcpy(p, &w, sizeof w); }

}  // namespace

void write_words(const WordBuffer& buf, std::span<const std::uint32_t> words) {
  if (buf.readonly) fail_buffer("cannot write to read-only buffer");
  if (words.size() != buf.items)
    fail_internal("row of " + std::to_string(words.size()) + " words for a buffer of " +
                  std::to_string(buf.items) + " items");
  if (words.empty()) return;
  if (buf.contiguous) {
    std::memcpy(buf.data, words.data(), 4 * words.size());
    return;
  }
  const std::size_t nd = buf.shape.size();
  if (nd > kMaxDims || buf.strides.size() != nd)
    fail_internal("buffer of " + std::to_string(nd) + " dimensions");
  // An odometer over the index, last dimension fastest: C order for any strides.
  std::array<std::ptrdiff_t, kMaxDims> index{};
  char* p = buf.data;
  for (std::size_t i = 0;;) {
    store(p, words[i]);
    if (++i == words.size()) return;
    for (std::size_t d = nd; d-- > 0;) {
      if (++index[d] < buf.shape[d]) {
        p += buf.strides[d];
        break;
      }
      p -= buf.strides[d] * (buf.shape[d] - 1);
      index[d] = 0;
    }
  }
}

void copy_row_with_eos(const WordBuffer& buf, std::span<const std::uint32_t> words,
                       std::int64_t eos_id) {
  const bool bit = eos_id >= 0 && static_cast<std::uint64_t>(eos_id) / 32 < words.size();
  if (!bit) return write_words(buf, words);
  const std::size_t w = static_cast<std::size_t>(eos_id) / 32;
  const std::uint32_t mask = std::uint32_t{1} << (eos_id % 32);
  if (!buf.readonly && buf.contiguous && buf.items == words.size()) {
    // The hot path: store the row, then set the bit in place, without a temporary copy.
    write_words(buf, words);
    std::uint32_t x;
    std::memcpy(&x, buf.data + 4 * w, sizeof x);
    store(buf.data + 4 * w, x | mask);
    return;
  }
  std::vector<std::uint32_t> copy(words.begin(), words.end());
  copy[w] |= mask;
  write_words(buf, copy);
}

}  // namespace veltra
