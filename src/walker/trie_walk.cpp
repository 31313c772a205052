// The trie walk: depth first over the pre-order node words, every token lexed as a continuation
// of the remainder by maximal munch with backtracking. One frame stack, one path buffer and one
// event stack serve the whole walk and are cut back on every step up the trie, so a node costs
// only the bytes it lexes; a pruned node skips its subtree in one step.
#include <algorithm>

#include "common/checked.h"
#include "walker/sort_ids.h"
#include "walker/trie.h"
#include "walker/walker.h"

namespace veltra {

namespace {

struct Frame {
  std::size_t end;  // one past the node's subtree
  std::size_t lex_start, lex_len, accept_len, n_events;
  std::int32_t state, accept_state;
  bool past_first;  // a lexeme taken as a non-ignored terminal is complete on this path
  bool cd;          // a later lexeme had a non-ignored (or no) candidate
};

template <std::size_t N>
struct Ev {
  std::size_t off, len;  // the lexeme, in the walk's event byte arena
  TermMask<N> cand, admitted;
  std::int64_t win;
};

// Walks node positions [start, end) of `nodes` with the working state of one call. `Sc` is the
// concrete scanner, so the byte loop is compiled once per scanner kind without a variant test.
template <std::size_t N, class Sc>
class TrieWalk {
 public:
  TrieWalk(const KernelWalkerImpl<N>& w, const Sc& sc, BytesView remainder,
           const TermMask<N>& a_mask, const TermMask<N>& viable, bool keep_keys)
      : w_(w), sc_(sc), rules_(w.rules()), a_mask_(a_mask), viable_(viable),
        keep_keys_(keep_keys) {
    path_.reserve(remainder.size() + 64);
    path_.assign(remainder);
    key_.reserve(key_capacity(8));
  }

  void run(std::span<const std::uint64_t> nodes, std::size_t start, std::size_t end,
           const Seed& seed) {
    frames_.push_back(Frame{end + 1, 0, path_.size(), seed.accept_len, 0, seed.state,
                            seed.accept_state, false, false});
    for (std::size_t h = start; h < end;) {
      while (frames_.size() > 1 && frames_.back().end <= h) frames_.pop_back();
      const Frame& parent = frames_.back();
      const std::uint64_t word = at(nodes, h);
      const std::size_t size = static_cast<std::size_t>(node_size(word));
      if (size == 0) fail_internal("trie node " + std::to_string(h) + " has subtree size 0");
      cut_events(parent.n_events);
      Frame cur = parent;
      const std::size_t base = parent.lex_start + parent.lex_len;
      path_.resize(base);
      cur.end = h + size;
      if (lex(node_byte(word), base, cur) && decide(node_token(word), cur)) {
        cur.n_events = events_.size();
        frames_.push_back(cur);
        h += 1;
      } else {
        cut_events(frames_.back().n_events);
        h += size;
      }
    }
  }

  std::vector<std::uint32_t> ci;
  std::vector<CdGroup> groups;
  std::vector<Bytes> keys;  // kept only for range walks

 private:
  std::size_t key_capacity(std::size_t n_events) const {
    return (8 * N + 8) * n_events + 16 * N + 2;
  }

  void cut_events(std::size_t n) {
    if (n < events_.size()) {
      ev_bytes_.resize(events_[n].off);
      events_.resize(n);
    }
  }

  // Lexes the edge byte c into `cur`; false when the node is pruned.
  bool lex(std::uint8_t c, std::size_t base, Frame& cur) {
    pending_.assign(1, static_cast<char>(c));
    std::size_t k = 0;
    while (k < pending_.size()) {
      const auto b = static_cast<std::uint8_t>(pending_[k]);
      const std::int32_t next = sc_.tr(cur.state, b);
      if (next != -1) {
        path_.push_back(static_cast<char>(b));
        ++cur.lex_len;
        if (sc_.accepting(next)) {
          cur.accept_len = cur.lex_len;
          cur.accept_state = next;
        }
        cur.state = next;
        ++k;
        continue;
      }
      if (cur.accept_state == -1) return false;
      if (!complete_lexeme(cur)) return false;
      // Re-lex what followed the accept point, then the dead byte and the rest, from base.
      repending_.assign(path_, cur.lex_start + cur.accept_len, cur.lex_len - cur.accept_len);
      repending_.append(pending_, k, std::string::npos);
      std::swap(pending_, repending_);
      path_.resize(base);
      cur.lex_start = base;
      cur.lex_len = cur.accept_len = 0;
      cur.accept_state = -1;
      cur.state = w_.dfa_start();
      k = 0;
    }
    return true;
  }

  // The lexeme up to the last accept point is complete; false when no terminal can take it.
  bool complete_lexeme(Frame& cur) {
    const BytesView lexeme(path_.data() + cur.lex_start, cur.accept_len);
    const TermMask<N> cand = sc_.accepts_all(cur.accept_state);
    if (!cur.past_first) {
      const std::int32_t t = rules_.pick_viable(cand, lexeme, a_mask_);
      if (t < 0) return false;
      cur.past_first = !rules_.ignored.test(static_cast<std::uint32_t>(t));
    } else if (!cand.any() || cand.and_not(rules_.ignored).any()) {
      cur.cd = true;
    }
    events_.push_back(Ev<N>{ev_bytes_.size(), lexeme.size(), cand, rules_.admitted(cand, lexeme),
                            rules_.win(cand)});
    ev_bytes_.append(lexeme);
    return true;
  }

  // Keeps or prunes the node after lexing; records its token as ci or CD.
  bool decide(std::optional<std::uint32_t> token, const Frame& cur) {
    const BytesView partial(path_.data() + cur.lex_start, cur.lex_len);
    const TermMask<N> live = sc_.live(cur.state);
    bool is_ci;
    if (!cur.past_first) {
      if (!rules_.partial_viable(partial, live, viable_)) return false;
      is_ci = true;
    } else {
      is_ci = !cur.cd && (live & rules_.ignored).any();
    }
    if (!token) return true;
    if (is_ci)
      record(*token, ci);
    else
      record(*token, group_for(partial, live).ids);
    return true;
  }

  void record(std::uint32_t token, std::vector<std::uint32_t>& into) const {
    const AliasMap& aliases = w_.aliases();
    if (auto it = aliases.empty() ? aliases.end() : aliases.find(token); it != aliases.end())
      into.insert(into.end(), it->second.begin(), it->second.end());
    else
      into.push_back(token);
  }

  CdGroup& group_for(BytesView partial, const TermMask<N>& live) {
    build_key(partial, live);
    auto [it, fresh] = index_.try_emplace(key_, groups.size());
    if (!fresh) return groups[it->second];
    CdGroup& g = groups.emplace_back();
    g.events.reserve(events_.size());
    g.segments.reserve(events_.size());
    for (const auto& ev : events_) {
      g.events.push_back(CdEvent{ev.cand.words(), static_cast<std::uint32_t>(ev.len)});
      g.segments.emplace_back(ev_bytes_, ev.off, ev.len);
    }
    g.partial = Bytes(partial);
    if (keep_keys_) keys.push_back(key_);
    return g;
  }

  void build_key(BytesView partial, const TermMask<N>& live) {
    key_.clear();
    const Lexicon* lex = rules_.lexicon;
    if (lex->is_present()) {
      for (const auto& ev : events_) {
        append_mask(key_, ev.admitted);
        append_le<std::int64_t>(key_, ev.win);
      }
      key_.push_back(1);
      append_mask(key_, live);
      TermMask<N> prefix_live;
      live.for_each([&](std::uint32_t t) {
        if (rules_.prefix_ok(t, partial)) prefix_live.set(t);
      });
      append_mask(key_, prefix_live);
      key_.push_back((live & rules_.ignored).any() ? 1 : 0);
    } else {
      for (const auto& ev : events_) append_mask(key_, ev.cand);
      append_mask(key_, live);
    }
  }

  const KernelWalkerImpl<N>& w_;
  const Sc& sc_;
  const TerminalRules<N>& rules_;
  TermMask<N> a_mask_, viable_;
  bool keep_keys_;

  Bytes path_, pending_, repending_, ev_bytes_, key_;
  std::vector<Frame> frames_;
  std::vector<Ev<N>> events_;
  BytesMap<std::size_t> index_;
};

}  // namespace

template <std::size_t N>
Seed KernelWalkerImpl<N>::seed(BytesView remainder) const {
  Seed s{0, dfa_start_, -1};
  for (std::size_t i = 0; i < remainder.size(); ++i) {
    s.state = scanner_.tr(s.state, static_cast<std::uint8_t>(remainder[i]));
    if (scanner_.accepting(s.state)) {
      s.accept_len = i + 1;
      s.accept_state = s.state;
    }
  }
  return s;
}

template <std::size_t N>
WalkResult KernelWalkerImpl<N>::walk_nodes(std::span<const std::uint64_t> nodes,
                                           BytesView remainder, const TermMask<N>& a_mask) const {
  const Seed s = seed(remainder);
  return scanner_.visit([&](const auto& sc) {
    TrieWalk<N, std::decay_t<decltype(sc)>> walk(*this, sc, remainder, a_mask, viable_of(a_mask),
                                                 false);
    walk.run(nodes, 0, nodes.size(), s);
    sort_ids(walk.ci);
    return WalkResult{std::move(walk.ci), std::move(walk.groups)};
  });
}

template <std::size_t N>
RangeResult KernelWalkerImpl<N>::walk_range(BytesView remainder, const TermMask<N>& a_mask,
                                            const TermMask<N>& viable, const Seed& seed,
                                            std::size_t start, std::size_t end) const {
  if (start < end && end > nodes_.size()) fail_index(end - 1, nodes_.size(),
                                                     std::source_location::current());
  return scanner_.visit([&](const auto& sc) {
    TrieWalk<N, std::decay_t<decltype(sc)>> walk(*this, sc, remainder, a_mask, viable, true);
    if (start < end) walk.run(nodes_, start, end, seed);
    RangeResult r;
    r.ci = std::move(walk.ci);
    r.groups.reserve(walk.groups.size());
    for (std::size_t i = 0; i < walk.groups.size(); ++i)
      r.groups.emplace_back(std::move(walk.keys[i]), std::move(walk.groups[i]));
    return r;
  });
}

#define VELTRA_INSTANTIATE(N)                                                               \
  template Seed KernelWalkerImpl<N>::seed(BytesView) const;                                 \
  template WalkResult KernelWalkerImpl<N>::walk_nodes(std::span<const std::uint64_t>,      \
                                                      BytesView, const TermMask<N>&) const; \
  template RangeResult KernelWalkerImpl<N>::walk_range(BytesView, const TermMask<N>&,       \
                                                       const TermMask<N>&, const Seed&,     \
                                                       std::size_t, std::size_t) const;
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
