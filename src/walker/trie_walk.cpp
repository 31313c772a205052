// The trie walk: which vocabulary tokens may follow a pending remainder under a set of allowed
// terminals (a_mask), split into ci (allowed whatever the parser does next) and cd groups (allowed
// or not depending on the parser, decided later per node by the group passes).
//
// What it computes. Every token is lexed as a continuation of the remainder, by maximal munch with
// backtracking. While the first lexeme is still pending the token is ci when that partial lexeme
// can still become an allowed (or ignored) terminal, and pruned otherwise. Once the first lexeme
// completes, it must be taken as an allowed terminal (the terminal choice of lexer/
// terminal_choice.h) or the token dies; every later completed lexeme becomes an event (its
// lexeme and candidate terminals), and the token joins the cd group keyed by its events and its
// trailing partial lexeme, unless every later lexeme can only be an ignored terminal and one is
// live for the trailing partial lexeme, which makes it ci again.
//
// How. Depth first over the pre-order node words (edge byte, token id, subtree size): a node's
// lexer situation is its parent's plus one byte, so the walk keeps one Frame per open ancestor
// and lexes one byte per node. One frame stack, one path buffer, one event stack and the key
// stacks serve the whole walk and are cut back on every step up the trie; nothing is allocated
// per node. A pruned node skips its subtree in one step (its size), and a subtree that can
// complete no lexeme and prune nothing (every byte below loops on the node's state, or every path
// stays inside the state's interior group, a UTF-8 string's body say: the trie index's bits) is
// taken whole, its ids one span of the index, without visiting it.
//
// Invariants. A frame describes exactly the path down to its node; events past a frame's count
// belong to a cut-off path and are dropped before they are read. ci is kept as runs of index
// ids in walk order and sorted once at the end; groups keep the order of their first token. A
// range walk (the parallel walk) replays the frames of its start's ancestors without recording
// their tokens, so the ranges' results merged in order equal the whole walk.
//
// Never: read a node word, a table or the path out of bounds (every read is checked or sized
// first); take a lock or touch anything of a KernelVerdicts; hold state across calls but the
// lazy scanner's built states.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/checked.h"
#include "walker/group_keys.h"
#include "walker/scan_step.h"
#include "walker/trie.h"
#include "walker/trie_index.h"
#include "walker/walker.h"

namespace veltra {

namespace {

// The lexer situation after the path down to a node. Only lexeme completions change lex_start,
// n_events, past_first and cd, so a child that just continues the lexeme copies them unchanged.
struct Frame {
  std::size_t end;  // one past the node's subtree
  std::size_t lex_start, lex_len, accept_len;
  std::size_t n_events;
  std::int32_t state, accept_state;
  bool past_first;  // a lexeme taken as a non-ignored terminal is complete on this path
  bool cd;          // a later lexeme had a non-ignored (or no) candidate
};

constexpr std::uint32_t kNotLogged = ~std::uint32_t{0};

template <std::size_t N>
struct Ev {
  std::size_t off, len;  // the lexeme, in the walk's event byte arena
  TermMask<N> cand;
  std::uint32_t logged;    // its event in the walk's group table, once a group holds it
  std::uint64_t key_hash;  // of the group key's parts of the path's events up to this one
};

// The walk's stacks of short strings (lexemes, group keys): appended to and cut back inline, where
// a string's resize and append are calls.
class ByteStack {
 public:
  std::size_t size() const { return n_; }
  BytesView view(std::size_t from = 0) const { return BytesView(buf_.data() + from, n_ - from); }
  void cut(std::size_t n) { n_ = n; }
  void append(const char* p, std::size_t k) {
    if (n_ + k > buf_.size()) [[unlikely]]
      buf_.resize(std::max(2 * buf_.size(), n_ + k + 64));
    std::memcpy(buf_.data() + n_, p, k);
    n_ += k;
  }
  void append(BytesView b) { append(b.data(), b.size()); }
  void push_back(char c) { append(&c, 1); }

 private:
  Bytes buf_;
  std::size_t n_ = 0;
};

// Walks node positions [start, end) of `nodes` with the working state of one call. `Sc` is the
// scanner's step (DenseStep or LazyStep), so the loop is compiled once per scanner kind.
template <std::size_t N, class Sc>
class TrieWalk {
 public:
  TrieWalk(const KernelWalkerImpl<N>& w, const Sc& sc, const TrieIndex& trie, BytesView remainder,
           const TermMask<N>& a_mask, const TermMask<N>& viable)
      : w_(w),
        sc_(sc),
        trie_(trie),
        rules_(w.rules()),
        a_mask_(a_mask),
        // A live terminal here makes the partial lexeme viable whatever its bytes: it is ignored,
        // or no lexicon entry restricts its prefixes.
        viable_free_((viable & rules_.ignored) | viable.and_not(w.lexicon_terminals())),
        viable_lex_((viable & w.lexicon_terminals()).and_not(rules_.ignored)),
        remainder_len_(remainder.size()) {
    path_.resize(remainder.size() + 64);
    std::copy(remainder.begin(), remainder.end(), path_.begin());
    frames_.resize(frame_cap_);
  }

  // Walks [start, end) and returns where it stopped: end, or an earlier node once `deadline` has
  // passed (looked at every 64 nodes). A start inside a subtree first replays the path down to it,
  // the frames of its ancestors (outermost first), whose own tokens belong to an earlier range.
  std::size_t run(std::span<const std::uint64_t> nodes, std::size_t start, std::size_t end,
                  const Seed& seed, std::span<const std::size_t> ancestors = {},
                  Clock::time_point deadline = Clock::time_point::max()) {
    if (end > nodes.size()) fail_index(end - 1, nodes.size(), std::source_location::current());
    const std::uint64_t* words = nodes.data();
    frames_[0] = Frame{end + 1,           0,     remainder_len_, seed.accept_len, 0, seed.state,
                       seed.accept_state, false, false};
    std::size_t depth = 0, h = start;
    for (std::size_t a : ancestors) {
      if (const std::size_t next = visit<false>(words, a, start, end, depth); next != a + 1) {
        h = next;  // the ancestor was pruned or taken whole: so is the range's part below it
        break;
      }
    }
    for (std::size_t visits = 1; h < end; ++visits) {
      if (visits % 64 == 0 && Clock::now() > deadline) return h;
      while (depth > 0 && frames_[depth].end <= h) --depth;
      h = visit<true>(words, h, start, end, depth);
    }
    return end;
  }

  // The result of a walk of a whole forest: ci sorted with the base ids, groups as they are.
  WalkResult result(SortedIds base = {}) {
    groups_.finish();
    return WalkResult{trie_.sorted(ci_runs_, base), std::move(groups_)};
  }

  // The result of a walk of a range, stopped at `stop`: ci as collected, runs of the index's ids,
  // groups with their keys.
  RangeResult range_result(std::size_t stop) {
    groups_.finish();
    return RangeResult{{}, ci_runs_, std::move(groups_), keys_.keys(), stop};
  }

 private:
  // Lexes and decides node h under the frame at `depth` and returns the next position; a node
  // whose children follow keeps its frame at depth + 1. Without kRecord (an ancestor replayed)
  // the node's own token is not recorded.
  template <bool kRecord>
  std::size_t visit(const std::uint64_t* words, std::size_t h, std::size_t start, std::size_t end,
                    std::size_t& depth) {
    const std::uint64_t word = words[h];
    const std::size_t size = subtree_size(word, h);
    // The walk goes on at the next sibling when the node is pruned or taken whole, which is most
    // often: its word is fetched while this node is lexed.
    __builtin_prefetch(words + h + size);
    const std::size_t parent_events = frames_[depth].n_events;
    cut_events(parent_events);
    // The node's frame is built in place, one above its parent's, and kept by moving up to it.
    Frame& cur = frames_[depth + 1];
    cur = frames_[depth];
    cur.end = h + size;
    const Verdict v = lex(node_byte(word), cur) ? decide<kRecord>(h, word, cur) : kPrune;
    if (v == kPrune) {
      cut_events(parent_events);
      return h + size;
    }
    // A subtree whose every byte loops on the node's state keeps that state, or whose every path
    // stays among the states of the node's interior group keeps its live terminals: either way it
    // completes no lexeme and prunes nothing, so all its tokens are ci, appended without visiting
    // it.
    if (size > 1 && v == kKeepAll && takes_whole(h, cur.state)) {
      add_ci(trie_.ids(std::max(h + 1, start), std::min(h + size, end)));
      return h + size;
    }
    // A leaf's frame would be popped at once by the next node: only inner nodes keep one.
    if (size > 1) {
      cur.n_events = n_events_;
      if (++depth + 1 == frame_cap_) {
        frame_cap_ *= 2;
        frames_.resize(frame_cap_);
      }
    }
    return h + 1;
  }

  // ci is kept as runs of the index's ids, a run that continues the last one joining it: a ci
  // token and the subtree taken whole below it are one run, and the sort marks positions with
  // no lookup.
  void add_ci(std::span<const std::uint32_t> ids) {
    if (ids.empty()) return;
    if (!ci_runs_.empty() && ci_runs_.back().data() + ci_runs_.back().size() == ids.data()) {
      ci_runs_.back() = std::span(ci_runs_.back().data(), ci_runs_.back().size() + ids.size());
      return;
    }
    ci_runs_.push_back(ids);
  }

  bool takes_whole(std::size_t h, std::int32_t state) {
    if ((trie_.below(h) & sc_.exits(state)) == 0) return true;
    const int slot = sc_.slot(state);
    return slot >= 0 && trie_.stays_inside(h, static_cast<std::size_t>(slot));
  }

  // Bytes of one event's part of a group key.
  std::size_t key_part() const { return rules_.lexicon->is_present() ? 8 * N + 8 : 8 * N; }

  void cut_events(std::size_t n) {
    if (n < n_events_) [[unlikely]] {
      ++key_gen_;
      ev_bytes_.cut(events_[n].off);
      events_.resize(n);
      key_.cut(n * key_part());
      n_events_ = n;
    }
  }

  // The path buffer is written in place; only cur's partial lexeme region has meaning.
  void put(std::size_t pos, std::uint8_t b) {
    if (pos >= path_.size()) [[unlikely]]
      path_.resize(2 * pos);
    path_[pos] = static_cast<char>(b);
  }

  // Appends c to cur's partial lexeme, whose lexer state becomes next (not -1).
  void advance(Frame& cur, std::uint8_t c, std::int32_t next) {
    put(cur.lex_start + cur.lex_len, c);
    ++cur.lex_len;
    if (sc_.accepting(next)) {
      cur.accept_len = cur.lex_len;
      cur.accept_state = next;
    }
    cur.state = next;
  }

  // Lexes the edge byte c into `cur`; false when the node is pruned. The common case, a byte that
  // continues the lexeme, is one step and one store.
  bool lex(std::uint8_t c, Frame& cur) {
    const std::int32_t next = sc_.tr(cur.state, c);
    if (next == -1) [[unlikely]]
      return lex_restart(c, cur);
    advance(cur, c, next);
    return true;
  }

  // c is dead after cur's partial lexeme. Mostly that lexeme ends at its last accept point: it is
  // complete and c starts the next one. Otherwise maximal munch backtracks.
  [[gnu::noinline]] bool lex_restart(std::uint8_t c, Frame& cur) {
    if (cur.accept_state == -1) return false;
    if (cur.accept_len != cur.lex_len) return lex_backtrack(c, cur);
    const std::size_t base = cur.lex_start + cur.lex_len;
    if (!complete_lexeme(cur)) return false;
    restart(cur, base);
    const std::int32_t next = sc_.tr(cur.state, c);
    if (next == -1) return false;
    advance(cur, c, next);
    return true;
  }

  // Maximal munch with backtracking over the pending bytes, each completed lexeme restarting the
  // lexer at base (where the path stood at the parent).
  [[gnu::noinline]] bool lex_backtrack(std::uint8_t c, Frame& cur) {
    const std::size_t base = cur.lex_start + cur.lex_len;
    pending_.assign(1, static_cast<char>(c));
    for (std::size_t k = 0; k < pending_.size();) {
      const auto b = static_cast<std::uint8_t>(pending_[k]);
      if (const std::int32_t next = sc_.tr(cur.state, b); next != -1) {
        advance(cur, b, next);
        ++k;
        continue;
      }
      if (cur.accept_state == -1) return false;
      if (!complete_lexeme(cur)) return false;
      // Re-lex what followed the accept point, then the dead byte and the rest, from base.
      if (const std::size_t relex = cur.lex_len - cur.accept_len; relex != 0) {
        pending_.replace(0, k, path_, cur.lex_start + cur.accept_len, relex);
        k = 0;
      }
      restart(cur, base);
    }
    return true;
  }

  // A new lexeme at path position base.
  void restart(Frame& cur, std::size_t base) const {
    cur.lex_start = base;
    cur.lex_len = cur.accept_len = 0;
    cur.accept_state = -1;
    cur.state = w_.dfa_start();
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
    // The group key's part for this event: with a lexicon the admitted set and the fallback, else
    // the candidates. Keys are built along the path, a frame's events' parts in front.
    const std::size_t part = key_.size();
    if (rules_.lexicon->is_present()) {
      append_mask(key_, rules_.admitted(cand, lexeme));
      append_le<std::int64_t>(key_, rules_.win(cand));
    } else {
      append_mask(key_, cand);
    }
    // Built in place: a temporary's field stores would stall its wide copy into the vector.
    events_.emplace_back(ev_bytes_.size(), lexeme.size(), cand, kNotLogged,
                         key_hash(path_key_hash(), key_.view(part)));
    ++n_events_;
    ++key_gen_;
    ev_bytes_.append(lexeme);
    return true;
  }

  enum Verdict {
    kPrune,
    kKeep,
    kKeepAll
  };  // kKeepAll: every token below that stays in the
      // node's lexer state is ci too

  // Keeps or prunes node h after lexing; records its token as ci or CD.
  template <bool kRecord>
  Verdict decide(std::size_t h, std::uint64_t word, const Frame& cur) {
    const TermMask<N> live = sc_.live(cur.state);
    const BytesView partial(path_.data() + cur.lex_start, cur.lex_len);
    bool is_ci, all;
    if (!cur.past_first) {
      // The partial-lexeme test: one mask test, and the lexicon's prefix sets only for live
      // terminals that have an entry.
      all = (live & viable_free_).any();
      if (!all && !rules_.partial_viable(partial, live, viable_lex_)) return kPrune;
      is_ci = true;
    } else {
      all = is_ci = !cur.cd && (live & rules_.ignored).any();
    }
    if constexpr (kRecord) {
      if ((word >> 8) & 0xffffff) {  // the node holds a token
        const auto ids = trie_.ids(h, h + 1);
        if (is_ci)
          add_ci(ids);
        else
          groups_.add_ids(group_for(partial, live), ids);
      }
    }
    return all ? kKeepAll : kKeep;
  }

  // The group of a CD token: its key is the path's event parts, already in key_, and the part of
  // the partial lexeme, appended for the lookup and cut off again. Without a lexicon that part is
  // the live terminals alone, so a token with the last one's events and live terminals (a child
  // continuing its parent's partial lexeme, say) is in the last one's group.
  std::uint32_t group_for(BytesView partial, const TermMask<N>& live) {
    if (last_.gen == key_gen_ && last_.live == live && !rules_.lexicon->is_present())
      return last_.group;
    last_ = {key_gen_, live, group_of_key(partial, live)};
    return last_.group;
  }

  [[gnu::noinline]] std::uint32_t group_of_key(BytesView partial, const TermMask<N>& live) {
    const std::size_t path_part = key_.size();
    append_partial_key(partial, live);
    const auto [g, fresh] =
        keys_.find_or_add(key_.view(), key_hash(path_key_hash(), key_.view(path_part)));
    key_.cut(path_part);
    if (fresh) {
      for (auto& ev : events_) {
        if (ev.logged == kNotLogged)
          ev.logged = groups_.log_event(ev.cand.w, ev_bytes_.view().substr(ev.off, ev.len));
        groups_.add_event(ev.logged);
      }
      groups_.close_group(partial);  // group g: keys and groups are numbered alike
    }
    return g;
  }

  // The hash of the group key's parts of the path's events.
  std::uint64_t path_key_hash() const { return n_events_ ? events_.back().key_hash : 0; }

  void append_partial_key(BytesView partial, const TermMask<N>& live) {
    if (rules_.lexicon->is_present()) {
      key_.push_back(1);
      append_mask(key_, live);
      TermMask<N> prefix_live;
      live.for_each([&](std::uint32_t t) {
        if (rules_.prefix_ok(t, partial)) prefix_live.set(t);
      });
      append_mask(key_, prefix_live);
      key_.push_back((live & rules_.ignored).any() ? 1 : 0);
    } else {
      append_mask(key_, live);
    }
  }

  const KernelWalkerImpl<N>& w_;
  Sc sc_;  // a copy: its table pointers then stay in this object, one load away
  const TrieIndex& trie_;
  const TerminalRules<N>& rules_;
  TermMask<N> a_mask_, viable_free_, viable_lex_;
  std::size_t remainder_len_;

  Bytes path_, pending_;
  ByteStack ev_bytes_, key_;
  std::vector<Frame> frames_;  // indexed by depth; frames_[0] is the root
  std::size_t frame_cap_ = 64;
  std::vector<std::span<const std::uint32_t>> ci_runs_;
  std::vector<Ev<N>> events_;
  std::size_t n_events_ = 0;   // events_.size(), kept apart so the loop does not divide
  std::uint64_t key_gen_ = 0;  // counts the changes of key_'s event parts
  struct {
    std::uint64_t gen;
    TermMask<N> live;
    std::uint32_t group;
  } last_{~std::uint64_t{0}, {}, 0};  // the last group_for's lookup
  GroupKeys keys_;                    // numbers the groups of groups_
  GroupTable groups_{N};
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
                                           const TrieIndex& index, BytesView remainder,
                                           const TermMask<N>& a_mask, SortedIds base) const {
  const Seed s = seed(remainder);
  return scanner_.visit([&](const auto& sc) {
    const auto step = step_of(sc, loops_);
    TrieWalk<N, std::decay_t<decltype(step)>> walk(*this, step, index, remainder, a_mask,
                                                   viable_of(a_mask));
    walk.run(nodes, 0, nodes.size(), s);
    return walk.result(base);
  });
}

template <std::size_t N>
std::variant<WalkResult, RangeResult> KernelWalkerImpl<N>::walk_start(
    BytesView remainder, const TermMask<N>& a_mask, const TermMask<N>& viable, const Seed& seed,
    Clock::time_point deadline) const {
  return scanner_.visit([&](const auto& sc) -> std::variant<WalkResult, RangeResult> {
    const auto step = step_of(sc, loops_);
    TrieWalk<N, std::decay_t<decltype(step)>> walk(*this, step, index_, remainder, a_mask, viable);
    const std::size_t stop = walk.run(nodes_, 0, nodes_.size(), seed, {}, deadline);
    if (stop == nodes_.size()) return walk.result();
    return walk.range_result(stop);
  });
}

template <std::size_t N>
RangeResult KernelWalkerImpl<N>::walk_range(BytesView remainder, const TermMask<N>& a_mask,
                                            const TermMask<N>& viable, const Seed& seed,
                                            const PathRange& range) const {
  return scanner_.visit([&](const auto& sc) {
    const auto step = step_of(sc, loops_);
    TrieWalk<N, std::decay_t<decltype(step)>> walk(*this, step, index_, remainder, a_mask, viable);
    return walk.range_result(range.start < range.end
                                 ? walk.run(nodes_, range.start, range.end, seed, range.path)
                                 : range.end);
  });
}

#define VELTRA_INSTANTIATE(N)                                                                     \
  template Seed KernelWalkerImpl<N>::seed(BytesView) const;                                       \
  template WalkResult KernelWalkerImpl<N>::walk_nodes(                                            \
      std::span<const std::uint64_t>, const TrieIndex&, BytesView, const TermMask<N>&, SortedIds) \
      const;                                                                                      \
  template std::variant<WalkResult, RangeResult> KernelWalkerImpl<N>::walk_start(                 \
      BytesView, const TermMask<N>&, const TermMask<N>&, const Seed&, Clock::time_point) const;   \
  template RangeResult KernelWalkerImpl<N>::walk_range(                                           \
      BytesView, const TermMask<N>&, const TermMask<N>&, const Seed&, const PathRange&) const;
VELTRA_EACH_WIDTH(VELTRA_INSTANTIATE)
#undef VELTRA_INSTANTIATE

}  // namespace veltra
