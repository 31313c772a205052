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
No deterministic automaton grows past MAX_STATES states, and no position automaton past
MAX_POSITIONS positions: building one that would is NotSupported.
"""

import re
import struct
from dataclasses import dataclass

import numpy as np

# No deterministic automaton the host builds (of a terminal, of the lexer tables of all
# terminals) grows past this many states: a long counted repeat would otherwise take minutes and
# gigabytes before the kernel ever saw it.
MAX_STATES = 30_000
# Nor a terminal's position automaton past this many positions, refused before its deterministic
# states are built. A Unicode class repeated takes about two positions per deterministic state
# (\w: 698 and 365), so for it the states bound comes first.
MAX_POSITIONS = 3 * MAX_STATES


class NotSupported(ValueError):
    """A grammar or regular-expression construct the host compiler does not take."""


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


def run_nested(gen, nested):
    """What generator `gen` returns, where each value it yields is a nested call: `nested(value)`
    is run the same way and its result sent back. Recursion on a stack of our own, so that
    patterns nested deeper than Python's recursion limit still compile."""
    stack, sent = [gen], None
    while True:
        try:
            value = stack[-1].send(sent)
        except StopIteration as done:
            stack.pop()
            if not stack:
                return done.value
            sent = done.value
            continue
        stack.append(nested(value))
        sent = None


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

        def position(label):
            if len(labels) >= MAX_POSITIONS:
                raise NotSupported(f"an automaton of more than {MAX_POSITIONS:,} positions")
            labels.append(label)
            follow.append(set())

        def walk(p):
            # (nullable, first, last) of p, filling labels and follow; a generator that yields each
            # sub-pattern and is sent its triple, so deep nesting needs no deep recursion
            if isinstance(p, Lit):
                if not p.text:
                    return True, set(), set()
                ids = []
                for b in p.text:
                    position(frozenset([b]))
                    ids.append(len(labels))
                for a, b in zip(ids, ids[1:]):
                    follow[a - 1].add(b)
                return False, {ids[0]}, {ids[-1]}
            if isinstance(p, Cls):
                position(p.byteset)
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
            return run_nested(walk(p), lambda sub: walk(_pat(sub)))

        if pattern is None:
            null, first, last = False, set(), set()
        else:
            null, first, last = run(_pat(pattern))
        npos = len(labels)
        self.n_states = npos + 2
        self.final = npos + 1
        self.labels = labels
        succ = [frozenset(first)] + list(map(frozenset, follow)) + [frozenset()]
        self.succ, self.last, self.trim = succ, last, trim  # what _subsets steps on
        # states with the same successors share their edges and their reach: the last positions
        # of a class's trie are all followed by what comes after the class
        holders = {}
        for s, ss in enumerate(succ):
            holders.setdefault(ss, []).append(s)
        # edges of a successor set: (byte set, destination); entering a last position also
        # enters final
        edges = {ss: [(labels[p - 1], p) for p in sorted(ss)]
                 + ([(frozenset().union(*(labels[p - 1] for p in ss & last)), self.final)] if ss & last else [])
                 for ss in holders}
        into = [[] for _ in range(self.n_states)]
        for ss, es in edges.items():
            for bs, d in es:
                if bs:
                    into[d].append(ss)
        coreach, todo, done = {self.final}, [self.final], set()
        while todo:
            for ss in into[todo.pop()]:
                if ss not in done:
                    done.add(ss)
                    fresh = [s for s in holders[ss] if s not in coreach]
                    coreach.update(fresh)
                    todo += fresh
        self.coreach = frozenset(coreach)
        self.start = frozenset([0] + ([self.final] if null else []))
        if trim:
            edges = {ss: [(bs, d) for bs, d in es if d in coreach and bs] for ss, es in edges.items()}
            self.start &= self.coreach
        self.edges = [edges[ss] for ss in succ]

    def stand_ins(self):
        """Per state, the first state with the same successors and reach: the two are alike in
        any state set, so a set may hold either."""
        first = {}
        return [first.setdefault((ss, s in self.coreach), s) for s, ss in enumerate(self.succ)]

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
    label_sets = list(dict.fromkeys(label_sets))  # a label met twice splits nothing more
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
    numbered, sets, rows = _subsets(nfas, class_of, len(reps), merge=minimize)
    accs = [tuple(sorted(numbered.finals(x))) for x in sets]
    lives = [frozenset(numbered.lives(x)) for x in sets]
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
    """Hopcroft's partition refinement: the merged rows, accepted and live sets; state 0 stays the
    start, and each block keeps its first state, in order.

    The first blocks part the states by their accepted and live sets and by the classes they go
    nowhere on (-1 tells states apart as a state of its own would), so on each class a block's
    states all go somewhere or none do, and the largest first block need not split the others."""
    table = np.array(rows, dtype=np.int64)
    n, n_classes = table.shape
    block_of = _renumber(list(zip(accs, lives, map(bytes, (table >= 0).tolist()))))
    blocks = [set() for _ in range(max(block_of) + 1)]
    for s, b in enumerate(block_of):
        blocks[b].add(s)
    into = []  # per class c: the states c takes to t are into[c][0][into[c][1][t]:into[c][1][t + 1]]
    entered_on = [set() for _ in range(n)]  # the classes some state takes to t
    for c in range(n_classes):
        col = table[:, c]
        froms = np.flatnonzero(col >= 0)
        froms = froms[np.argsort(col[froms], kind="stable")]
        starts = np.searchsorted(col[froms], np.arange(n + 1))
        into.append((froms.tolist(), starts.tolist()))
        for t in np.unique(col[froms]).tolist():
            entered_on[t].add(c)

    def splitters(b):
        return [(b, c) for c in set().union(*(entered_on[t] for t in blocks[b]))]

    largest = max(range(len(blocks)), key=lambda b: len(blocks[b]))
    work = [w for b in range(len(blocks)) if b != largest for w in splitters(b)]
    while work:
        b, c = work.pop()
        froms, starts = into[c]
        hit = {}
        for t in blocks[b]:
            for s in froms[starts[t]:starts[t + 1]]:
                hit.setdefault(block_of[s], set()).add(s)
        for x, part in hit.items():
            if len(part) == len(blocks[x]):
                continue
            rest = blocks[x] - part
            small, blocks[x] = (part, rest) if len(part) <= len(rest) else (rest, part)
            y = len(blocks)
            blocks.append(small)
            for s in small:
                block_of[s] = y
            # the smaller half suffices as a splitter, also where x is still waiting to split
            work += splitters(y)
    first = {}
    for s, b in enumerate(block_of):
        first.setdefault(b, s)
    keep = sorted(first.values())  # block of state 0 first
    new_id = {block_of[s]: i for i, s in enumerate(keep)}
    return ([[new_id[block_of[t]] if t >= 0 else -1 for t in rows[s]] for s in keep],
            [accs[s] for s in keep], [lives[s] for s in keep])


def _renumber(signatures):
    """Block numbers, one per distinct signature, in order of first appearance."""
    ids = {}
    return [ids.setdefault(sig, len(ids)) for sig in signatures]


class _Numbered:
    """The states of several automata numbered one after the other: state s of automaton t is
    bases[t] + s."""

    def __init__(self, nfas):
        self.bases, self.owner = [], []
        for t, a in enumerate(nfas):
            self.bases.append(len(self.owner))
            self.owner += [t] * a.n_states
        self.final = {b + a.final for b, a in zip(self.bases, nfas)}
        self.coreach = {b + s for b, a in zip(self.bases, nfas) for s in a.coreach}

    def finals(self, x):
        """The automata whose final state the set x holds."""
        return {self.owner[g] for g in x if g in self.final}

    def lives(self, x):
        """The automata whose states in x can still reach their final state."""
        return {self.owner[g] for g in x if g in self.coreach}


def _subsets(nfas, class_of, n_classes, merge=False):
    """Subset construction of the automata together from their start states: their _Numbered
    states, the state sets in discovery order (frozensets of those numbers) and, per set, the
    id of the set each byte class leads to (-1 for none).

    Positions are entered by their label, so a set's successor on a class is the part of the
    union of its members' successor positions whose labels hold the class (an automaton's final
    state comes with its last positions); the classes that cut that union alike are taken once,
    as a union holds few labels, and the same ones again and again.

    With `merge` a set holds one state for all of its states that are alike (Nfa.stand_ins): the
    sets are fewer, and what each accepts and is live for after every byte string is the same, so
    minimizing gives the same tables. A repeated class then builds a state per inner byte of its
    characters, not one per leaf of its byte trie."""
    numbered = _Numbered(nfas)
    label_ids, classes_of, entering = {}, [], []
    for a in nfas:
        for label in a.labels:
            if label not in label_ids:
                label_ids[label] = len(classes_of)
                classes_of.append({class_of[b] for b in label})
    for a, base in zip(nfas, numbered.bases):
        # what entering position p makes: p itself unless trimmed, and the final state after a
        # last position
        stand = a.stand_ins() if merge else range(a.n_states)
        makes = [((base + stand[p],) if not a.trim or p in a.coreach else ())
                 + ((base + a.final,) if p in a.last else ()) for p in range(a.n_states)]
        of_successors = {}
        for ss in a.succ:
            if ss not in of_successors:
                by_label = {}
                for p in ss:
                    by_label.setdefault(label_ids[a.labels[p - 1]], []).extend(makes[p])
                of_successors[ss] = list(by_label.items())
            entering.append(of_successors[ss])
    cuts = {}  # labels -> (per class, its cut or -1; per cut, its labels)

    def cut(labels):
        if labels not in cuts:
            by_signature = {}
            of_class = [by_signature.setdefault(tuple(l for l in labels if c in classes_of[l]),
                                                len(by_signature)) for c in range(n_classes)]
            sigs = list(by_signature)
            cuts[labels] = [k if sigs[k] else -1 for k in of_class], sigs
        return cuts[labels]

    start = frozenset(b + s for b, a in zip(numbered.bases, nfas) for s in a.start)
    ids, sets, rows = {start: 0}, [start], []
    while len(rows) < len(sets):
        groups = {}
        for g in sets[len(rows)]:
            for label, made in entering[g]:
                groups.setdefault(label, []).extend(made)
        of_class, sigs = cut(tuple(sorted(groups)))
        targets = []
        for sig in sigs:
            x = frozenset(g for label in sig for g in groups[label])
            if not x:
                targets.append(-1)
                continue
            if x not in ids:
                if len(sets) >= MAX_STATES:
                    raise NotSupported(f"an automaton of more than {MAX_STATES:,} states")
                ids[x] = len(sets)
                sets.append(x)
            targets.append(ids[x])
        rows.append([targets[k] if k >= 0 else -1 for k in of_class])
    return numbered, sets, rows


def dfa_states(pattern):
    """The number of states the deterministic automaton of a pattern is built with, before it is
    minimized (as compile_dense builds it with minimize); NotSupported past MAX_STATES."""
    a = Nfa(pattern)
    class_of, reps = _classes(a.labels)
    return len(_subsets([a], class_of, len(reps), merge=True)[1])


def _dense_blob(a, class_of, n_classes):
    """Dense component blob of one automaton over its own byte classes, built as the bound
    counts it (dfa_states), so that every terminal compile_grammar takes has one."""
    _, sets, rows = _subsets([a], class_of, n_classes, merge=True)
    trans = [nxt for row in rows for nxt in row]
    s = len(sets)
    return (struct.pack("<BHI", 0, n_classes, s) + struct.pack(f"<{s * n_classes}i", *trans)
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
        blobs.append(_dense_blob(a, class_of, len(reps)) if kind == "dense" else _nfa_blob(a, reps))
        cmap.append([class_of[b] for b in greps])
    return gclass_of, blobs, cmap
