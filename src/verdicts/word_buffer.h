// A caller's output buffer of u32 words, as the core sees it: plain memory with its layout.
// src/kernel/ acquires it through the buffer protocol and releases it after the core returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veltra {

struct WordBuffer {
  char* data = nullptr;   // the first item, aligned to 4 bytes
  std::size_t items = 0;  // the item count h: the row covers ids 0 .. 32h - 1
  bool readonly = false;
  bool contiguous = false;                  // C-contiguous u32 items
  std::span<const std::ptrdiff_t> shape;    // per dimension, for the element-by-element write
  std::span<const std::ptrdiff_t> strides;  // in bytes
};

// `words` (buf.items of them) into the buffer's items in C (row-major) order, whatever the
// layout, with bit eos_id % 32 of word eos_id / 32 set when 0 <= eos_id < 32 * words.size();
// `words` itself is not changed. A read-only buffer fails with BufferError "cannot write to
// read-only buffer".
void copy_row_with_eos(const WordBuffer& buf, std::span<const std::uint32_t> words,
                       std::int64_t eos_id);

}  // namespace veltra
