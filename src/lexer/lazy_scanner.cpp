/*
 * Builds product lexer states on demand from per-terminal components. CompStore steps one
 * component by one byte class: a dense component reads its table, an nfa component unions the
 * successors of its interned state set and caches the result in the CompSlot. LazyScanner's
 * constructor compacts the byte classes, interns each nfa start set and then product 0. A miss in
 * tr reaches class_step_slow, which locks and runs step_locked over every component in the key and
 * interns the survivors through intern_prod. Both intern functions push a slot into an arena and
 * then key their map by a span into that slot.
 */
#include "lexer/lazy_scanner.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "common/room.h"

namespace veltra {

namespace {

// Narrows the global classes to those some byte maps to, in ascending order, rewriting gclass_of
// and every cmap row; returns their number (at most 256). Classes no byte maps to are never
// stepped, so the numbering change is invisible.
std::size_t compact_classes(LazyParts& parts) {
  // For gclass_of entries only {0, 5, 9}, used becomes [0, 5, 9]; gclass_of is rewritten to 0, 1,
  // 2 and each cmap row to row[0], row[5], row[9].
  std::vector<std::uint16_t> used(parts.gclass_of.begin(), parts.gclass_of.end());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  for (std::uint16_t& g : parts.gclass_of)
    g = static_cast<std::uint16_t>(std::lower_bound(used.begin(), used.end(), g) - used.begin());
  for (std::vector<std::uint16_t>& row : parts.cmap) {
    std::vector<std::uint16_t> narrowed(used.size());
    for (std::size_t k = 0; k < used.size(); ++k) narrowed[k] = at(row, used[k]);
    row = std::move(narrowed);
  }
  return used.size();
}

}  // namespace

CompStore::CompStore(std::vector<CompMachine> comps, std::vector<std::vector<std::uint16_t>> cmap)
    : comps_(std::move(comps)),
      cmap_(std::move(cmap)),
      arenas_(comps_.size()),
      maps_(comps_.size()) {}

// Lock: the scanner mutex.
std::int32_t CompStore::step(std::uint32_t i, std::uint32_t t, std::uint32_t g) {
  // g is a compacted global class; the component's cmap row turns it into class c of component i.
  const std::uint32_t c = at(at(cmap_, i), g);
  const CompMachine& m = at(comps_, i);
  // For a dense component t is the state number and its row starts at t * n_classes.
  if (const auto* d = std::get_if<CompMachine::Dense>(&m.v))
    return at(d->trans, std::uint64_t{t} * d->n_classes + c);

  const auto& nfa = std::get<CompMachine::Nfa>(m.v);
  // For an nfa component t is an interned set id in that component's arena.
  const CompSlot& from = at(arenas_, i).get(t);
  std::atomic<std::int32_t>& entry = at(from.trans, c);
  if (const std::int32_t v = entry.load(std::memory_order_relaxed); v != kNotComputed) return v;

  // The plain union of the members' successors: no closure, not narrowed by live_set.
  std::vector<std::uint64_t> next(nfa.n_words, 0);
  bool any = false;
  for (std::size_t k = 0; k < from.set.size(); ++k) {
    // w &= w - 1 clears the lowest set bit, so each pass visits one member: with k = 1 and w =
    // 0b101 the states are 64 and 66.
    for (std::uint64_t w = from.set[k]; w; w &= w - 1) {
      const std::uint64_t row = (64 * k + std::countr_zero(w)) * nfa.n_classes + c;
      for (std::uint64_t e = at(nfa.offsets, row), end = at(nfa.offsets, row + 1); e < end; ++e) {
        const std::uint32_t d = at(nfa.dests, e);
        at(next, d / 64) |= std::uint64_t{1} << (d % 64);
        any = true;
      }
    }
  }
  // An empty successor set is dead and is never interned; arena ids stay below 262,144, so they
  // fit the signed entry.
  const std::int32_t v = any ? static_cast<std::int32_t>(intern_comp(i, std::move(next))) : -1;
  // The store comes after intern_comp pushed the slot, so the cached id always names a published
  // set.
  entry.store(v, std::memory_order_release);
  return v;
}

// Lock: the scanner mutex.
std::uint32_t CompStore::intern_comp(std::uint32_t i, std::vector<std::uint64_t> set) {
  set.shrink_to_fit();
  auto& map = at(maps_, i);
  // An equal set found in the map returns its existing id, so each distinct set has one id.
  if (auto it = map.find(absl::MakeConstSpan(set)); it != map.end()) return it->second;
  const auto* nfa = std::get_if<CompMachine::Nfa>(&at(comps_, i).v);
  if (!nfa) fail_internal("intern_comp on a dense component");

  Arena<CompSlot>& arena = at(arenas_, i);
  const std::size_t id = arena.size();
  const bool accepting = (at(set, nfa->final_state / 64) >> (nfa->final_state % 64)) & 1;
  bool live = false;
  for (std::size_t k = 0; k < std::min(set.size(), nfa->live_set.size()); ++k)
    live = live || (set[k] & nfa->live_set[k]) != 0;
  // The map key spans the slot's own vector; the arena holds the slot by pointer and never moves
  // it.
  auto slot = std::make_unique<CompSlot>(std::move(set), CacheRow(nfa->n_classes), accepting, live);
  const absl::Span<const std::uint64_t> stored(slot->set);
  make_room(map);  // before the push: the slot is kept only with its key
  arena.push(id, std::move(slot));
  // The key goes in after the push, so the map never names an id the arena lacks.
  map.emplace(stored, static_cast<std::uint32_t>(id));
  return static_cast<std::uint32_t>(id);
}

// Lock: the scanner mutex.
CompStore::Flags CompStore::flags(std::uint32_t i, std::uint32_t t) const {
  const CompMachine& m = at(comps_, i);
  // Dense flags come from the tables by state number; nfa flags were fixed when the set was
  // interned.
  if (const auto* d = std::get_if<CompMachine::Dense>(&m.v))
    return {at(d->accepting, t), at(d->live, t)};
  const CompSlot& s = at(arenas_, i).get(t);
  return {s.accepting, s.live};
}

// n_classes_ is declared before gclass_of_ and comps_: compact_classes rewrites the parts first.
template <std::size_t N>
LazyScanner<N>::LazyScanner(LazyParts parts)
    : n_classes_(compact_classes(parts)),
      gclass_of_(parts.gclass_of),
      comps_(std::move(parts.comps), std::move(parts.cmap)) {
  const std::size_t n = comps_.size();
  // Each component needs a bit in TermMask<N>, which has 64 * N bits: N = 2 allows 128 components.
  if (n > 64 * N)
    fail_internal(std::to_string(n) + " lazy components exceed width " + std::to_string(N));
  // The intern functions run under the mutex, so it is taken even before the scanner is shared.
  MutexGuard guard(lock_);
  for (std::uint32_t j = 0; j < n; ++j)
    if (at(parts.starts, j)) comps_.intern_comp(j, std::move(*parts.starts[j]));
  std::vector<CompState> key(n);
  for (std::uint32_t j = 0; j < n; ++j) key[j] = {j, 0};
  // As the first product interned, this key gets id 0.
  intern_prod(std::move(key));
}

template <std::size_t N>
std::int32_t LazyScanner<N>::class_step_slow(std::int32_t s, std::uint32_t g) const {
  MutexGuard guard(lock_);
  return step_locked(s, g);
}

template <std::size_t N>
std::int32_t LazyScanner<N>::step_locked(std::int32_t s, std::uint32_t g) const {
  const ProdSlot<N>& from = prod_arena_.get(s);
  std::atomic<std::int32_t>& entry = at(from.trans, g);
  // Another thread may have computed it while this one waited for the mutex.
  if (const std::int32_t v = entry.load(std::memory_order_relaxed); v != kNotComputed) return v;

  std::vector<CompState> key;
  key.reserve(from.key.size());
  // Dead components drop out; the survivors keep the ascending order of from.key.
  for (const CompState& p : from.key)
    if (const std::int32_t t = comps_.step(p.comp, p.state, g); t != -1)
      key.push_back({p.comp, static_cast<std::uint32_t>(t)});
  // When every component died the transition is dead and nothing is interned.
  const std::int32_t next = key.empty() ? -1 : intern_prod(std::move(key));
  // The release store follows intern_prod's publication, pairing with the acquire load in tr.
  entry.store(next, std::memory_order_release);
  return next;
}

// Lock: the mutex.
template <std::size_t N>
std::int32_t LazyScanner<N>::intern_prod(std::vector<CompState> key) const {
  key.shrink_to_fit();
  // A key interned before returns its existing product id.
  if (auto it = prod_map_.find(absl::MakeConstSpan(key)); it != prod_map_.end()) return it->second;
  const std::size_t id = prod_arena_.size();
  TermMask<N> accept, live;
  // Bit p.comp is set only for components still in the key; dropped ones contribute nothing.
  for (const CompState& p : key) {
    const CompStore::Flags f = comps_.flags(p.comp, p.state);
    if (f.accepting) accept.set(p.comp);
    if (f.live) live.set(p.comp);
  }
  auto slot = std::make_unique<ProdSlot<N>>(std::move(key), CacheRow(n_classes_), accept, live,
                                            accept.any());
  const absl::Span<const CompState> stored(slot->key);
  make_room(prod_map_);  // before the push: the slot is kept only with its key
  prod_arena_.push(id, std::move(slot));
  prod_map_.emplace(stored, static_cast<std::int32_t>(id));
  return static_cast<std::int32_t>(id);
}

// Only widths 1, 2, 4 and 8 are instantiated here, matching the extern declarations.
template class LazyScanner<1>;
template class LazyScanner<2>;
template class LazyScanner<4>;
template class LazyScanner<8>;

}  // namespace veltra
