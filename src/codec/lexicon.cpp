/*
 * Builds per-terminal word sets. LexWords sorts and deduplicates its words, then indexes views of
 * them in a hash set for whole-word tests, while prefix tests binary-search the sorted vector.
 * Lexicon admits anything when it is absent or the terminal has no entry.
 */
#include "codec/lexicon.h"

#include <algorithm>

#include "common/room.h"

namespace veltra {

LexWords::LexWords(std::vector<Bytes> words) : sorted_(std::move(words)) {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  for (const auto& w : sorted_) {
    // Room is made before the insert, so a failed allocation leaves the set whole.
    make_room(words_);
    words_.insert(BytesView(w));
  }
}

bool LexWords::has_prefix(BytesView p) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), p,
                             [](const Bytes& w, BytesView q) { return BytesView(w) < q; });
  // With words {"ab", "cd"} and p = "c", lower_bound lands on "cd", which starts with "c".
  return it != sorted_.end() && BytesView(*it).starts_with(p);
}

void Lexicon::set(std::uint32_t t, std::vector<Bytes> words) {
  LexWords w(std::move(words));
  make_room(*terms_);
  terms_->insert_or_assign(t, std::move(w));
}

bool Lexicon::admits_word(std::uint32_t t, BytesView x) const {
  if (!terms_) return true;
  auto it = terms_->find(t);
  return it == terms_->end() || it->second.has_word(x);
}

bool Lexicon::admits_partial(std::uint32_t t, BytesView p) const {
  if (!terms_) return true;
  auto it = terms_->find(t);
  return it == terms_->end() || it->second.has_prefix(p);
}

}  // namespace veltra
