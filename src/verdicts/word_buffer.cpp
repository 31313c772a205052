#include "verdicts/word_buffer.h"

#include <array>
#include <cstring>
#include <string>

#include "common/errors.h"

namespace veltra {

namespace {

// The most dimensions a buffer can have (the buffer protocol's own bound).
constexpr std::size_t kMaxDims = 64;

void store(char* p, std::uint32_t w) {
  std::memcpy(p, &w, sizeof w);
}

// Writes words[i] into item i, in C (row-major) order, whatever the layout, with `mask` ORed into
// item `at` (mask 0: none).
void write_words(const WordBuffer& buf, std::span<const std::uint32_t> words, std::size_t at,
                 std::uint32_t mask) {
  if (buf.readonly) fail_buffer("cannot write to read-only buffer");
  if (words.size() != buf.items)
    fail_internal("row of " + std::to_string(words.size()) + " words for a buffer of " +
                  std::to_string(buf.items) + " items");
  if (words.empty()) return;
  if (buf.contiguous) {
    std::memcpy(buf.data, words.data(), 4 * words.size());
    if (mask) store(buf.data + 4 * at, words[at] | mask);
    return;
  }
  const std::size_t nd = buf.shape.size();
  if (nd > kMaxDims || buf.strides.size() != nd)
    fail_internal("buffer of " + std::to_string(nd) + " dimensions");
  // An odometer over the index, last dimension fastest: C order for any strides.
  std::array<std::ptrdiff_t, kMaxDims> index{};
  char* p = buf.data;
  for (std::size_t i = 0;;) {
    store(p, i == at ? words[i] | mask : words[i]);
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

}  // namespace

void copy_row_with_eos(const WordBuffer& buf, std::span<const std::uint32_t> words,
                       std::int64_t eos_id) {
  const bool bit = eos_id >= 0 && static_cast<std::uint64_t>(eos_id) / 32 < words.size();
  if (!bit) return write_words(buf, words, 0, 0);
  write_words(buf, words, static_cast<std::size_t>(eos_id) / 32, std::uint32_t{1} << (eos_id % 32));
}

}  // namespace veltra
