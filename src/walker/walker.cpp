// Walker construction: the checks in their order, then one core of the width the terminal count
// asks for.
#include "walker/walker.h"

#include "codec/id_buffer.h"
#include "common/checked.h"
#include "common/room.h"
#include "walker/trie.h"

namespace veltra {

namespace {

// Turns the slice argument into tables: the classes named by the 256-bit bitmap in ascending byte
// order, the ids decoded from little-endian bytes, an optional dense bitmap of those ids, and the
// rest trie's nodes; each malformed part fails with a value error.
SliceTables make_slices(const std::tuple<std::vector<std::uint64_t>, Bytes, Bytes>& arg) {
  const auto& [bitmap, id_bytes, rest_bytes] = arg;
  if (bitmap.size() != 4) fail_value("slice class bitmap must be 4 u64 words (256 bits)");
  SliceTables t;
  // Byte b is a class when bit b % 64 of word b / 64 is set, so byte 65 is bit 1 of word 1.
  for (unsigned b = 0; b < 256; ++b)
    if ((bitmap[b / 64] >> (b % 64)) & 1u) t.classes.push_back(static_cast<std::uint8_t>(b));
  for (std::int32_t id : ids_from_le(id_bytes)) {
    const auto u = static_cast<std::uint32_t>(id);
    // Strictly ascending also rejects duplicates: ids 3, 3 fail at the second.
    if (!t.ids.empty() && t.ids.back() >= u)
      fail_value("slice ids must be strictly ascending (sorted-merge contract)");
    t.ids.push_back(u);
  }
  // The dense bitmap is built only when bitmap_fits allows it; its word count covers the largest
  // id, so a largest id of 130 gives 130 / 64 + 1 = 3 words.
  if (!t.ids.empty() && bitmap_fits(t.ids.back(), t.ids.size())) {
    t.bits.resize(t.ids.back() / 64 + 1);
    for (const std::uint32_t id : t.ids) t.bits[id / 64] |= std::uint64_t{1} << (id % 64);
  }
  if (rest_bytes.size() % 8 != 0)
    fail_value("rest-trie byte buffer length must be a multiple of 8 (u64-le nodes)");
  t.rest = words_from_le<std::uint64_t>(rest_bytes);
  return t;
}

}  // namespace

template <std::size_t N>
KernelWalkerImpl<N>::KernelWalkerImpl(WalkerParts<N> parts)
    : nodes_(std::move(parts.nodes)),
      lazy_(std::holds_alternative<LazyParts>(parts.lexer)),
      scanner_(std::visit([](auto&& lexer) { return Scanner<N>(std::move(lexer)); },
                          std::move(parts.lexer))),
      slices_(std::move(parts.slices)),
      aliases_(std::move(parts.aliases)),
      lexicon_(std::move(parts.lexicon)),
      rules_{parts.ignored_mask, parts.literal_mask, &lexicon_},
      dfa_start_(parts.dfa_start) {
  // index_ and rest_index_ are assigned here rather than in the initialiser list because they need
  // the loop table, which comes from the finished scanner.
  loops_ = scanner_.visit([](const auto& sc) { return loop_table(sc); });
  index_ = TrieIndex(nodes_, aliases_, loops_.parts, loops_.interiors);
  if (slices_) rest_index_ = TrieIndex(slices_->rest, aliases_, loops_.parts, loops_.interiors);
  if (const auto* terms = lexicon_.terms()) {
    for (const auto& [t, words] : *terms) {
      // A lexicon terminal must fit the mask: with N = 1 only ids 0 to 63 pass.
      if (t >= 64 * N) fail_index(t, 64 * N, std::source_location::current());
      lexicon_terminals_.set(t);
    }
  }
}

std::unique_ptr<KernelWalker> make_walker(WalkerArgs args) {
  auto nodes = words_from_le<std::uint64_t>(args.nodes);
  auto trans = words_from_le<std::int32_t>(args.trans);
  auto accept = words_from_le<std::int32_t>(args.accept);

  AliasMap aliases;
  // insert_or_assign lets a repeated id keep the last targets given.
  for (auto& [id, targets] : args.aliases) {
    make_room(aliases);
    aliases.insert_or_assign(id, std::move(targets));
  }

  std::optional<SliceTables> slices;
  if (args.slices) slices = make_slices(*args.slices);

  std::optional<LazyParts> lazy;
  if (args.lazy_scanner) {
    lazy = parse_lazy_scanner(std::move(*args.lazy_scanner), args.n_terminals);
    // A lazy scanner must come alone: any dense table, slice tables or a nonzero dfa_start fails,
    // in that order, before either trie is validated.
    if (!trans.empty() || !accept.empty() || !args.accepts_all.empty() || !args.live.empty())
      fail_value("lazy_scanner excludes dense trans/accept/accepts_all/live");
    if (slices) fail_value("lazy_scanner excludes slice tables");
    if (args.dfa_start != 0) fail_value("lazy_scanner requires dfa_start == 0");
  }

  validate_trie(nodes, "trie");
  if (slices) validate_trie(slices->rest, "rest trie");

  // Builds the core at the width chosen for the terminal count, moving the decoded tables into it.
  return with_width(pick_width(args.n_terminals), [&](auto width) {
    constexpr std::size_t N = decltype(width)::value;
    WalkerParts<N> parts{
        std::move(nodes),
        lazy ? std::variant<DenseDfa<N>, LazyParts>(std::move(*lazy))
             : std::variant<DenseDfa<N>, LazyParts>(
                   DenseDfa<N>(std::move(trans), std::move(accept), args.accepts_all, args.live)),
        std::move(slices),
        std::move(aliases),
        TermMask<N>::from_words(args.ignored_mask),
        TermMask<N>::from_words(args.literal_mask),
        std::move(args.lexicon),
        args.dfa_start};
    return std::make_unique<KernelWalker>(std::in_place_type<KernelWalkerImpl<N>>,
                                          std::move(parts));
  });
}

// Instantiates the constructor for every width that VELTRA_EACH_WIDTH lists.
#define VELTRA_INSTANTIATE(N) template KernelWalkerImpl<N>::KernelWalkerImpl(WalkerParts<N>);
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
