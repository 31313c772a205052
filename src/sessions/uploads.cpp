// set_token_bytes and set_dfa_accept: every check runs before the write lock, so a refused upload
// leaves both pairs as they were; the old tables are freed after the lock is released.
#include <utility>

#include "common/errors.h"
#include "common/locks.h"
#include "lexer/dense_dfa.h"
#include "sessions/sessions.h"

namespace veltra {

template <std::size_t N>
void set_token_bytes(KernelVerdictsImpl<N>& v, BytesView blob, BytesView offsets) {
  // Offsets are whole little-endian i32 words, so 12 bytes give three offsets; 0 to 3 bytes, or a
  // length like 6, is refused.
  if (offsets.size() < 4 || offsets.size() % 4 != 0)
    fail_value("offsets must be i32-le with at least one entry");
  std::vector<std::int32_t> offs = words_from_le<std::int32_t>(offsets);
  // Both ends are compared as int64, so a negative offset is not turned into a huge unsigned
  // value; a 5-byte blob passes with {0, 2, 5} and fails with {0, 3, 2, 5}.
  bool monotone = offs.front() == 0 &&
                  static_cast<std::int64_t>(offs.back()) == static_cast<std::int64_t>(blob.size());
  for (std::size_t i = 1; monotone && i < offs.size(); ++i) monotone = offs[i - 1] <= offs[i];
  if (!monotone) fail_value("offsets must be monotone from 0 to len(blob)");

  // The copy is made before the lock, so writers hold it only for the swaps, which leave the old
  // tables in these locals.
  Bytes bytes(blob);
  {
    WriteGuard g(v.sess.tabs_mu);
    std::swap(v.sess.tabs.blob, bytes);
    std::swap(v.sess.tabs.offsets, offs);
  }
}

template <std::size_t N>
void set_dfa_accept(KernelVerdictsImpl<N>& v, BytesView accept,
                    const std::vector<std::vector<std::uint64_t>>& accepts_all) {
  std::vector<std::int32_t> acc = words_from_le<std::int32_t>(accept);
  // Both tables need one row per DFA state, the count of `live`.
  if (acc.size() != v.engine.live.size() || accepts_all.size() != acc.size())
    fail_value("accept table length must match the DFA state count");
  std::vector<TermMask<N>> rows = masks_from_rows<N>(accepts_all);
  {
    WriteGuard g(v.sess.tabs_mu);
    std::swap(v.sess.tabs.accept, acc);
    std::swap(v.sess.tabs.accepts_all, rows);
    // Status memos record the version they were derived under, so this bump makes every earlier
    // one a miss.
    ++v.sess.tabs.accept_version;
  }
}

#define VELTRA_INSTANTIATE(N)                                                     \
  template void set_token_bytes<N>(KernelVerdictsImpl<N>&, BytesView, BytesView); \
  template void set_dfa_accept<N>(KernelVerdictsImpl<N>&, BytesView,              \
                                  const std::vector<std::vector<std::uint64_t>>&);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
