/*
 * Converts the lexicon dict and the groups list into core codec values by composing the generic
 * converters.
 */
#include "kernel/codec_args.h"

#include "kernel/convert.h"

namespace veltra::py {

Lexicon parse_lexicon(PyObject* dict_or_none) {
  if (!dict_or_none || dict_or_none == Py_None) return Lexicon();
  // An empty dict still gives a present lexicon, which stays distinct from the absent one that
  // None gives.
  Lexicon lex = Lexicon::present();
  const auto words_of = seq_of(as_byte_string);
  for_each_dict_item(dict_or_none, [&](PyObject* key, PyObject* value) {
    // Each key must fit in 32 bits, and each value is a sequence of byte strings.
    const std::uint32_t t = as_u32(key);
    lex.set(t, words_of(value));
  });
  return lex;
}

std::vector<CdGroup> as_groups(PyObject* obj) {
  // Each event is a 2-tuple of a u64 sequence and a u32; each group is a 4-tuple in the order
  // events, segments, partial, ids.
  const auto event = tuple_of(seq_of(as_u64), as_u32);
  const auto group =
      tuple_of(seq_of(event), seq_of(as_byte_string), as_byte_string, seq_of(as_u32));
  std::vector<CdGroup> out;
  for_each_item(
      obj, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) {
        auto [events, segments, partial, ids] = group(item);
        CdGroup g;
        g.events.reserve(events.size());
        // Each event tuple is unpacked into its mask and length, and the mask is moved rather than
        // copied.
        for (auto& [mask, len] : events) g.events.push_back({std::move(mask), len});
        g.segments = std::move(segments);
        g.partial = std::move(partial);
        g.ids = std::move(ids);
        out.push_back(std::move(g));
      });
  return out;
}

}  // namespace veltra::py
