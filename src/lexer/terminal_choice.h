// The small rules the walk, the group passes and the session steps all turn on: which terminal a
// completed lexeme is taken as, whether a partial lexeme can still become one, the
// lexicon-derived event fields, and the group key's mask bytes.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/lexicon.h"
#include "common/bytes.h"
#include "common/term_mask.h"

namespace veltra {

template <std::size_t N>
struct TerminalRules {
  TermMask<N> ignored;
  TermMask<N> literal;
  const Lexicon* lexicon;

  bool word_ok(std::uint32_t t, BytesView x) const { return lexicon->admits_word(t, x); }
  bool prefix_ok(std::uint32_t t, BytesView p) const { return lexicon->admits_partial(t, p); }

  // The lowest ignored-and-literal terminal of cand, else its lowest ignored one, else -1.
  std::int32_t ignored_fallback(const TermMask<N>& cand) const {
    const std::int32_t lit = (cand & ignored & literal).lowest();
    return lit >= 0 ? lit : (cand & ignored).lowest();
  }

  // Allowed literals first, then other allowed terminals, each the lowest admitting the lexeme;
  // then the ignored fallback; -1 when nothing qualifies.
  std::int32_t pick_viable(const TermMask<N>& cand, BytesView lexeme,
                           const TermMask<N>& allowed) const {
    const TermMask<N> a = cand & allowed;
    for (const TermMask<N>& cls : {a & literal, a.and_not(literal)}) {
      std::int32_t found = -1;
      cls.for_each_until([&](std::uint32_t t) {
        if (!word_ok(t, lexeme)) return false;
        found = static_cast<std::int32_t>(t);
        return true;
      });
      if (found >= 0) return found;
    }
    return ignored_fallback(cand);
  }

  // Some live terminal in `mask` is ignored or admits the partial lexeme as a prefix.
  bool partial_viable(BytesView partial, const TermMask<N>& live, const TermMask<N>& mask) const {
    bool ok = false;
    (live & mask).for_each_until([&](std::uint32_t t) {
      ok = ignored.test(t) || prefix_ok(t, partial);
      return ok;
    });
    return ok;
  }

  // Terminals of cand admitting the lexeme; none without a lexicon.
  TermMask<N> admitted(const TermMask<N>& cand, BytesView lexeme) const {
    TermMask<N> out;
    if (!lexicon->is_present()) return out;
    cand.for_each([&](std::uint32_t t) {
      if (word_ok(t, lexeme)) out.set(t);
    });
    return out;
  }

  std::int64_t win(const TermMask<N>& cand) const {
    return lexicon->is_present() ? ignored_fallback(cand) : -1;
  }
};

// The mask's words, each 8 bytes little-endian: one copy on a little-endian host. `out` as for
// append_le.
template <std::size_t N, class Out>
inline void append_mask(Out& out, const TermMask<N>& m) {
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(m.w.data()), 8 * N);
  } else {
    for (auto w : m.w) append_le<std::uint64_t>(out, w);
  }
}

}  // namespace veltra
