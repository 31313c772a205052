"""Per-token reference of the trie walk.

Each token is lexed on its own, as the remainder followed by the token's bytes,
one byte at a time by maximal munch with backtracking.  After every byte the
keep-or-prune decision of the node for that prefix is taken, so a token is
dropped when any of its prefixes is pruned, as a trie walk skips the subtree.
The last decision is the token's fate: ci, a CD group, or nothing.

Masks are Python ints inside (bit t = terminal t) and word lists outside.

Readings of the walk's definition that this reference fixes:
- The remainder is seeded before anything else: a remainder on which the
  lexer dies raises InternalFailure even when the vocabulary is empty.
- A CD token whose alias list is empty still forms (or finds) its group, so a
  group may come back with no ids.
- An accepting state is one whose `accept` entry is not -1, while a completed
  lexeme's candidates come from `accepts_all`; tables where the two disagree
  are followed as given (an empty `cand` has no terminal choice and, after the
  first terminal, sets `cd`).
- After the first non-ignored terminal, later lexemes get no terminal choice:
  only a dead byte without an accept point prunes.
- The start state's own acceptance is never an accept point: empty lexemes
  are never completed.
"""

import struct
from collections import namedtuple

from host.lexer import width_of
from host.trie import preorder
from support.masks import bits, lowest, to_int, to_words
from support.munch import Munch

Ev = namedtuple("Ev", "lexeme cand admitted win")


class InternalFailure(Exception):
    """The walk would end with the kernel's internal failure."""


def pick_terminal(cand, lexeme, allowed, literal, ignored, word_admits):
    """Terminal a completed lexeme is taken as, or -1: allowed literals first, then the other
    allowed terminals, each the lowest that admits it; then the lowest ignored literal, then the
    lowest ignored terminal."""
    a = cand & allowed
    for m in (a & literal, a & ~literal):
        for t in bits(m):
            if word_admits(t, lexeme):
                return t
    for m in (cand & ignored & literal, cand & ignored):
        if m:
            return lowest(m)
    return -1


class RefWalker:
    """Reference for a KernelWalker built from dense tables (same arguments)."""

    def __init__(self, tables, ignored_mask, literal_mask, lexicon=None, aliases=None):
        """Tables is a lexer.DenseTables; lexicon maps terminal -> words; aliases id -> ids."""
        self.n = width_of(tables.n_terminals)
        self.trans = struct.unpack_from(f"<{len(tables.trans) // 4}i", tables.trans)
        self.accept = struct.unpack_from(f"<{len(tables.accept) // 4}i", tables.accept)
        self.acc_rows = [to_int(r, self.n) for r in tables.accepts_all]
        self.live_rows = [to_int(r, self.n) for r in tables.live]
        self.start = tables.dfa_start
        self.ignored = to_int(ignored_mask, self.n)
        self.literal = to_int(literal_mask, self.n)
        self.aliases = {k: list(v) for k, v in (aliases or {}).items()}
        if lexicon is None:
            self.lex_words = self.lex_prefixes = None
        else:
            self.lex_words = {t: {bytes(w) for w in ws} for t, ws in lexicon.items()}
            self.lex_prefixes = {t: {bytes(w)[:k] for w in ws for k in range(len(w) + 1)}
                                 for t, ws in lexicon.items()}

    # lexer access, failing where the kernel's bounds checks fail

    def tr(self, s, b):
        """Next state or -1."""
        i = s * 256 + b
        if s < 0 or i >= len(self.trans):
            raise InternalFailure(f"no transition for state {s} byte {b}")
        return self.trans[i]

    def _row(self, rows, s):
        """Row s of a per-state table."""
        if not 0 <= s < len(rows):
            raise InternalFailure(f"no row for state {s}")
        return rows[s]

    def accepting(self, s):
        """Whether state s accepts."""
        return self._row(self.accept, s) != -1

    def accepts_all(self, s):
        """Candidate terminals of state s."""
        return self._row(self.acc_rows, s)

    def live(self, s):
        """Live terminals of state s."""
        return self._row(self.live_rows, s)

    # terminal choice

    def word_admits(self, t, x):
        """Terminal t admits the complete lexeme x."""
        return self.lex_words is None or t not in self.lex_words or x in self.lex_words[t]

    def prefix_admits(self, t, x):
        """Terminal t admits the partial lexeme x."""
        return self.lex_prefixes is None or t not in self.lex_prefixes or x in self.lex_prefixes[t]

    def fallback(self, cand):
        """Ignored fallback of a candidate set, or -1."""
        return pick_terminal(cand, b"", 0, self.literal, self.ignored, self.word_admits)

    def pick_viable(self, cand, lexeme, allowed):
        """Terminal a completed lexeme is taken as, or None."""
        t = pick_terminal(cand, lexeme, allowed, self.literal, self.ignored, self.word_admits)
        return None if t < 0 else t

    def partial_viable(self, partial, state, m):
        """Whether the partial lexeme can still become a terminal of m."""
        return any(self.ignored >> t & 1 or self.prefix_admits(t, partial)
                   for t in bits(self.live(state) & m))

    def event(self, lexeme, cand):
        """The Ev record of a completed lexeme."""
        if self.lex_words is None:
            return Ev(lexeme, cand, 0, -1)
        admitted = sum(1 << t for t in bits(cand) if self.word_admits(t, lexeme))
        return Ev(lexeme, cand, admitted, self.fallback(cand))

    def group_key(self, events, partial, state):
        """Group key bytes of a CD token."""
        w = lambda m: struct.pack(f"<{self.n}Q", *to_words(m, self.n))
        live = self.live(state)
        if self.lex_words is None:
            return b"".join(w(e.cand) for e in events) + w(live)
        pre = sum(1 << t for t in bits(live) if self.prefix_admits(t, partial))
        return (b"".join(w(e.admitted) + struct.pack("<q", e.win) for e in events)
                + b"\x01" + w(live) + w(pre) + bytes([bool(live & self.ignored)]))

    # the walk

    def run(self, remainder):
        """A lexer run seeded with the remainder."""
        return Munch(self.start, self.tr, self.accepting, seed=remainder)

    def seed(self, remainder):
        """(accept_len, state, accept_state) after the remainder."""
        run = self.run(remainder)
        return run.accept_len, run.state, -1 if run.accept_state is None else run.accept_state

    def fate(self, token, remainder, a_mask):
        """('ci', None, None, None), ('cd', events, partial, state) or None (pruned)."""
        if not token:
            raise ValueError("an empty token is not in a trie")
        a = to_int(a_mask, self.n)
        viable = a | self.ignored
        run = self.run(remainder)
        past_first = cd = False
        events = []
        for c in token:
            for done in run.feed(c):
                if done is None:
                    return None
                lexeme, cand = done[0], self.accepts_all(done[1])
                if not past_first:
                    t = self.pick_viable(cand, lexeme, a)
                    if t is None:
                        return None
                    past_first = not self.ignored >> t & 1
                elif not (cand and cand & ~self.ignored == 0):
                    cd = True
                events.append(self.event(lexeme, cand))
            # the node of this prefix: keep or prune
            partial, state = bytes(run.part), run.state
            if not past_first:
                if not self.partial_viable(partial, state, viable):
                    return None
                kind = "ci"
            elif not cd and self.live(state) & self.ignored:
                kind = "ci"
            else:
                kind = "cd"
        return ("ci", None, None, None) if kind == "ci" else ("cd", events, partial, state)

    def walk(self, tokens, remainder, a_mask):
        """(ci ids ascending, groups as 4-tuples) as KernelWalker.walk gives them, ci decoded."""
        remainder = bytes(remainder)
        self.seed(remainder)  # seeded even over an empty trie
        ci, groups, index = [], [], {}
        for tid in preorder(tokens):
            f = self.fate(bytes(tokens[tid]), remainder, a_mask)
            if f is None:
                continue
            ids = self.aliases.get(tid, [tid])
            if f[0] == "ci":
                ci += ids
                continue
            _, events, partial, state = f
            key = self.group_key(events, partial, state)
            if key not in index:
                index[key] = len(groups)
                groups.append(([(to_words(e.cand, self.n), len(e.lexeme)) for e in events],
                               [e.lexeme for e in events], partial, []))
            groups[index[key]][3].extend(ids)
        return sorted(i & 0xFFFFFFFF for i in ci), groups
