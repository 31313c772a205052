"""Terminal patterns compiled into dense lexer tables and lazy scanner payloads.

Patterns are small byte-level combinators (host.regex builds them from a terminal's regular
expression): Lit(b"if"), Cls(b"a-z_"), Seq, Alt, Star, Plus,
Opt, Rep (a counted repeat; plain bytes stand for Lit).  Terminal i is pattern i of the list;
None is a terminal without a pattern (it never matches).

Each pattern becomes an automaton without empty moves (the position automaton
plus one final state), so the same automaton serves as an nfa component, as
the source of a dense component and, all terminals together, as the source of
the dense product tables.  With `trim` the states that can no longer reach
the final state are dropped, so a transition dies as soon as no terminal can
be completed; without it a lexeme lives on while any automaton state is left.
Dense tables and lazy payload built with the same `trim` lex identically.
"""

import re
import struct
from dataclasses import dataclass


class Pat:
    """Base of the pattern combinators."""


def _pat(p):
    """Coerce bytes to Lit."""
    return Lit(p) if isinstance(p, (bytes, bytearray)) else p


class Lit(Pat):
    """A literal byte string."""

    def __init__(self, text):
        self.text = bytes(text)

    def regex(self):
        """Equivalent Python bytes regex."""
        return b"(?:" + re.escape(self.text) + b")"


class Cls(Pat):
    """One byte from a class: a text such as b"a-z_" or b"^0-9" (ranges, leading ^), or a set of
    byte values."""

    def __init__(self, chars):
        if isinstance(chars, (set, frozenset)):
            self.byteset = frozenset(chars)
            return
        chars = bytes(chars)
        neg = chars[:1] == b"^"
        if neg:
            chars = chars[1:]
        s, i = set(), 0
        while i < len(chars):
            if i + 2 < len(chars) and chars[i + 1] == ord("-"):
                s.update(range(chars[i], chars[i + 2] + 1))
                i += 3
            else:
                s.add(chars[i])
                i += 1
        self.byteset = frozenset(set(range(256)) - s if neg else s)

    def regex(self):
        """Equivalent Python bytes regex."""
        if not self.byteset:
            return b"(?!)"
        return b"[" + b"".join(b"\\x%02x" % b for b in sorted(self.byteset)) + b"]"


class Seq(Pat):
    """Concatenation."""

    def __init__(self, *parts):
        self.parts = [_pat(p) for p in parts]

    def regex(self):
        """Equivalent Python bytes regex."""
        return b"(?:" + b"".join(p.regex() for p in self.parts) + b")"


class Alt(Pat):
    """Alternation."""

    def __init__(self, *parts):
        self.parts = [_pat(p) for p in parts]

    def regex(self):
        """Equivalent Python bytes regex."""
        if not self.parts:
            return b"(?!)"
        return b"(?:" + b"|".join(p.regex() for p in self.parts) + b")"


class _Rep(Pat):
    op = b""

    def __init__(self, item):
        self.item = _pat(item)

    def regex(self):
        """Equivalent Python bytes regex."""
        return b"(?:" + self.item.regex() + self.op + b")"


class Star(_Rep):
    """Zero or more."""

    op = b"*"


class Plus(_Rep):
    """One or more."""

    op = b"+"


class Opt(_Rep):
    """Zero or one."""

    op = b"?"


class Rep(Pat):
    """From lo to hi repeats of item; hi None is unbounded."""

    def __init__(self, item, lo, hi):
        self.item, self.lo, self.hi = _pat(item), lo, hi

    def regex(self):
        """Equivalent Python bytes regex."""
        return b"(?:%s){%d,%s}" % (self.item.regex(), self.lo, b"" if self.hi is None else b"%d" % self.hi)


def width_of(n_terminals):
    """Words per terminal mask for a terminal count (1, 2, 4 or 8)."""
    w = max(1, -(-n_terminals // 64))
    for n in (1, 2, 4, 8):
        if w <= n:
            return n
    raise ValueError(f"{n_terminals} terminals exceeds 512")


def mask(terms, n_words=1):
    """Word list with the bits of the given terminal ids set."""
    words = [0] * n_words
    for t in terms:
        words[t // 64] |= 1 << (t % 64)
    return words


def terms_of(words):
    """Terminal ids set in a word list, ascending."""
    return [64 * k + b for k, w in enumerate(words) for b in range(64) if w >> b & 1]


class Nfa:
    """Automaton of one terminal: states 0 (initial), 1..P (positions), P+1 (final)."""

    def __init__(self, pattern, trim=True):
        labels, follow = [], []

        def link(lasts, firsts):
            for x in lasts:
                follow[x - 1] |= firsts

        def walk(p):
            # (nullable, first, last) of p, filling labels and follow; a generator that yields each
            # sub-pattern and is sent its triple, so deep nesting needs no deep recursion
            if isinstance(p, Lit):
                if not p.text:
                    return True, set(), set()
                ids = []
                for b in p.text:
                    labels.append(frozenset([b]))
                    follow.append(set())
                    ids.append(len(labels))
                for a, b in zip(ids, ids[1:]):
                    follow[a - 1].add(b)
                return False, {ids[0]}, {ids[-1]}
            if isinstance(p, Cls):
                labels.append(p.byteset)
                follow.append(set())
                return False, {len(labels)}, {len(labels)}
            if isinstance(p, Seq):
                null, first, last = True, set(), set()
                for q in p.parts:
                    n2, f2, l2 = yield q
                    link(last, f2)
                    first = first | f2 if null else first
                    last = last | l2 if n2 else l2
                    null = null and n2
                return null, first, last
            if isinstance(p, Alt):
                null, first, last = False, set(), set()
                for q in p.parts:
                    n2, f2, l2 = yield q
                    null, first, last = null or n2, first | f2, last | l2
                return null, first, last
            if isinstance(p, _Rep):
                n2, f2, l2 = yield p.item
                if not isinstance(p, Opt):
                    link(l2, f2)
                return n2 or not isinstance(p, Plus), f2, l2
            if isinstance(p, Rep):
                # lo copies in a row, then each further copy only after the one before it (the
                # match may stop before any of them); with hi None the last copy loops
                n_copies = p.lo + (1 if p.hi is None else p.hi - p.lo)
                prefix_null, first, cont, ends, null = True, set(), set(), set(), None
                for j in range(n_copies):
                    if j == p.lo:
                        null = prefix_null
                    if j >= p.lo:
                        ends |= cont
                    n2, f2, l2 = yield p.item
                    link(cont, f2)
                    if prefix_null:
                        first |= f2
                    if p.hi is None and j == p.lo:
                        link(l2, f2)
                        n2 = True
                    cont = l2 | cont if n2 else l2
                    prefix_null = prefix_null and n2
                return prefix_null if null is None else null, first, ends | cont
            raise TypeError(f"not a pattern: {p!r}")

        def run(p):
            stack, sent = [walk(p)], None
            while True:
                try:
                    sub = stack[-1].send(sent)
                except StopIteration as done:
                    stack.pop()
                    if not stack:
                        return done.value
                    sent = done.value
                    continue
                stack.append(walk(_pat(sub)))
                sent = None

        if pattern is None:
            null, first, last = False, set(), set()
        else:
            null, first, last = run(_pat(pattern))
        npos = len(labels)
        self.n_states = npos + 2
        self.final = npos + 1
        self.labels = labels
        succ = [first] + follow + [set()]
        # edges[s]: (byte set, destination); entering a last position also enters final
        self.edges = [
            [(labels[p - 1], p) for p in sorted(ss)]
            + ([(frozenset().union(*(labels[p - 1] for p in ss & last)), self.final)] if ss & last else [])
            for ss in succ
        ]
        coreach = {self.final}
        changed = True
        while changed:
            changed = False
            for s, es in enumerate(self.edges):
                if s not in coreach and any(d in coreach and bs for bs, d in es):
                    coreach.add(s)
                    changed = True
        self.coreach = frozenset(coreach)
        self.start = frozenset([0] + ([self.final] if null else []))
        if trim:
            self.edges = [[(bs, d) for bs, d in es if d in coreach and bs] for es in self.edges]
            self.start &= self.coreach

    def step(self, s, b):
        """Successor states of state s on byte b."""
        return {d for bs, d in self.edges[s] if b in bs}

    def step_set(self, states, b):
        """Union of the successors of a state set on byte b."""
        out = set()
        for s in states:
            out |= self.step(s, b)
        return frozenset(out)


def _classes(label_sets):
    """Byte classes splitting 0..255 by membership in each label: (class_of, representatives)."""
    sig_ids, class_of, reps = {}, [], []
    for b in range(256):
        sig = tuple(b in ls for ls in label_sets)
        if sig not in sig_ids:
            sig_ids[sig] = len(reps)
            reps.append(b)
        class_of.append(sig_ids[sig])
    return class_of, reps


@dataclass
class DenseTables:
    """Dense lexer tables, fields named as the KernelWalker arguments."""

    trans: bytes
    accept: bytes
    n_terminals: int
    accepts_all: list
    live: list
    dfa_start: int

    def kwargs(self):
        """The six KernelWalker keyword arguments."""
        return dict(trans=self.trans, accept=self.accept, n_terminals=self.n_terminals,
                    accepts_all=self.accepts_all, live=self.live, dfa_start=self.dfa_start)


def compile_dense(terminals, trim=True, n_terminals=None, rng=None, minimize=False):
    """Subset construction of all terminals into DenseTables.

    `accept` holds the lowest accepted terminal (the kernel only tests it
    against -1); `live` includes the terminals a state already accepts.  With
    `rng` (a random.Random) the state numbers are shuffled, so dfa_start is
    rarely 0.  With `minimize` states that no lexing can tell apart (same
    accepted and live terminals now and after every byte string) are merged,
    so a string's inside is one state that loops on its plain characters.
    """
    nfas = [Nfa(p, trim) for p in terminals]
    n_terminals = len(terminals) if n_terminals is None else n_terminals
    n_words = width_of(n_terminals)
    class_of, reps = _classes([ls for a in nfas for ls in a.labels])
    start = frozenset((t, s) for t, a in enumerate(nfas) for s in a.start)
    sets, rows = _subsets(start, lambda cur, b: frozenset((t, d) for t, s in cur
                                                          for d in nfas[t].step(s, b)), reps)
    accs = [tuple(sorted({t for t, s in x if s == nfas[t].final})) for x in sets]
    lives = [frozenset(t for t, s in x if s in nfas[t].coreach) for x in sets]
    if minimize:
        rows, accs, lives = _minimize(rows, accs, lives)
    perm = list(range(len(rows)))
    if rng is not None:
        rng.shuffle(perm)
    order = sorted(range(len(rows)), key=lambda i: perm[i])  # order[new id] = old id
    trans, accept, acc_all, live = [], [], [], []
    for old in order:
        trans += [-1 if rows[old][c] < 0 else perm[rows[old][c]] for c in class_of]
        accept.append(accs[old][0] if accs[old] else -1)
        acc_all.append(mask(accs[old], n_words))
        live.append(mask(lives[old], n_words))
    return DenseTables(struct.pack(f"<{len(trans)}i", *trans), struct.pack(f"<{len(accept)}i", *accept),
                       n_terminals, acc_all, live, perm[0])


def _minimize(rows, accs, lives):
    """Moore's partition refinement: the merged rows, accepted and live sets; state 0 stays the
    start."""
    block = _renumber([(a, l) for a, l in zip(accs, lives)])
    while True:
        finer = _renumber([(block[s], tuple(block[t] if t >= 0 else -1 for t in row))
                           for s, row in enumerate(rows)])
        if max(finer) == max(block):
            break
        block = finer
    first = {}
    for s, b in enumerate(block):
        first.setdefault(b, s)
    keep = sorted(first.values())  # block of state 0 first
    new_id = {block[s]: i for i, s in enumerate(keep)}
    return ([[new_id[block[t]] if t >= 0 else -1 for t in rows[s]] for s in keep],
            [accs[s] for s in keep], [lives[s] for s in keep])


def _renumber(signatures):
    """Block numbers, one per distinct signature, in order of first appearance."""
    ids = {}
    return [ids.setdefault(sig, len(ids)) for sig in signatures]


def _subsets(start, step, reps):
    """Subset construction from start: the state sets in discovery order and, per set, the id of
    step(set, b) for each representative byte b (-1 for an empty set)."""
    ids, sets, rows = {start: 0}, [start], []
    while len(rows) < len(sets):
        row = []
        for b in reps:
            nxt = step(sets[len(rows)], b)
            if not nxt:
                row.append(-1)
                continue
            if nxt not in ids:
                ids[nxt] = len(sets)
                sets.append(nxt)
            row.append(ids[nxt])
        rows.append(row)
    return sets, rows


def _dense_blob(a, reps):
    """Dense component blob of one automaton over its own byte classes."""
    sets, rows = _subsets(a.start, a.step_set, reps)
    trans = [nxt for row in rows for nxt in row]
    s, c = len(sets), len(reps)
    return (struct.pack("<BHI", 0, c, s) + struct.pack(f"<{s * c}i", *trans)
            + bytes(a.final in x for x in sets) + bytes(bool(x & a.coreach) for x in sets))


def _set_words(states, n_words):
    """State set as n_words little-endian u64 words."""
    words = [0] * n_words
    for s in states:
        words[s // 64] |= 1 << (s % 64)
    return struct.pack(f"<{n_words}Q", *words)


def _nfa_blob(a, reps):
    """Nfa component blob of one automaton over its own byte classes."""
    s, c = a.n_states, len(reps)
    w = -(-s // 64)
    offsets, dests = [0], []
    for st in range(s):
        for b in reps:
            dests += sorted(a.step(st, b))
            offsets.append(len(dests))
    return (struct.pack("<BHIII", 1, c, s, a.final, w) + _set_words(a.coreach, w) + _set_words(a.start, w)
            + struct.pack(f"<{len(offsets)}I", *offsets) + struct.pack(f"<{len(dests)}I", *dests))


def compile_lazy(terminals, kinds="mixed", trim=True):
    """The `lazy_scanner` argument (gclass_of, component blobs, cmap) for the terminals.

    kinds: "dense", "nfa", "mixed" (even terminals dense, odd nfa) or a list
    with one of "dense"/"nfa" per terminal.
    """
    nfas = [Nfa(p, trim) for p in terminals]
    if isinstance(kinds, str):
        kinds = [{"dense": "dense", "nfa": "nfa"}.get(kinds, "dense" if i % 2 == 0 else "nfa")
                 for i in range(len(nfas))]
    gclass_of, greps = _classes([ls for a in nfas for ls in a.labels])
    blobs, cmap = [], []
    for a, kind in zip(nfas, kinds):
        class_of, reps = _classes(a.labels)
        blobs.append((_dense_blob if kind == "dense" else _nfa_blob)(a, reps))
        cmap.append([class_of[b] for b in greps])
    return gclass_of, blobs, cmap
