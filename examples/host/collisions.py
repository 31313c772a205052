"""Where the kernel's lexing and lark's split a text differently, each with a shortest witness.

The kernel lexes by longest match over all terminals of the grammar, a tie going to an allowed
literal terminal, then to the lowest allowed terminal id, then to an ignored one; it keeps a
pending lexeme only while it can still grow into a terminal the parser allows or skips. lark's
contextual lexer tries, in each parser state, the terminals that state has an action on and the
ignored ones, in its own order (longest pattern first); it takes the first that `re` matches at
all, by re's first match rather than its longest; and a literal that a regex of the state
matches whole it takes through that regex, retyped (and skipped, if that regex is ignored).

The two take every text alike when
- inside every terminal re's first match is its longest;
- wherever lark tries a terminal A of which a string is a proper prefix of a string of B that A
  does not match, lark tries B first, and the parser there shifts B or no pending lexeme past a
  string of A can grow into B alone (the kernel would refuse it where lark backs up to A);
- every string several terminals match is taken, or skipped, alike by both in every state.
`lexing_differences` checks these over lark's parser states and the grammar's automata, and
names each terminal or pair that fails, in each way it fails, with a shortest string on which the
two differ; the pairs that fail in one way share a line. A terminal with only a reduce action in
a state is a lookahead the parser may refuse there: whether it does on some stack of the state is
searched over lark's tables, and a difference that needs such a refusal is reported where it
does, dropped where it never does, and reported as one that may never happen where the search
passes its bound.
"""

import bisect
import re
import struct

from lark.lexer import PatternStr
from lark.parsers.lalr_analysis import Shift

from host.lexer import MAX_STATES, Alt, Lit, Opt, Plus, Seq, Star, run_nested, terms_of
from host.regex import Chars, char_pattern

# printable ASCII first, so a witness reads plainly where it can
_BYTE_ORDER = [*range(0x21, 0x7F), 0x20, *range(0x20), *range(0x7F, 0x100)]


def lexing_differences(parser, tables, regexes, dense):
    """The lines on which the kernel's lexing and lark's differ: parser is the grammar's Lark
    (LALR), tables its LalrTables, regexes lark's regular expression per terminal id and dense the
    lexer tables of the terminals' patterns (without a keyword lexicon). A terminal or pair can
    differ in several ways, each found with a shortest witness; the pairs that differ in one way
    share a line, one witness each."""
    lark = _LarkLexer(parser, tables, regexes)
    found = {}  # (kind, terminal ids) -> _Finding

    def note(finding):
        key = finding.kind, finding.pair
        if key not in found or finding.rank < found[key].rank:
            found[key] = finding

    for t, regex in enumerate(regexes[:-1]):
        if t in tables.literal:
            continue
        witness, line = _first_match_differs(regex, tables.terminals[t])
        if line:
            note(_Finding("first", (t, t), witness is None, witness or "", line))
    automaton = _Tables(dense)
    for m, w in automaton.shared().items():
        for finding in lark.ties(m, w):
            note(finding)
    for (a, b), v in automaton.prefixes().items():
        for finding in lark.prefix(a, b, v, automaton):
            note(finding)
    return _lines(found.values(), tables.terminals)


class _Finding:
    """One way a terminal or pair differs: its kind (the lines it may share), the pair (hub
    candidates for grouping), whether it may never happen, its witness and its clause."""

    def __init__(self, kind, pair, may, witness, clause):
        self.kind, self.pair, self.may, self.witness, self.clause = kind, pair, may, witness, clause
        self.rank = may, len(witness), witness


_HEADS = {
    "prefix": "a lexeme of one is a proper prefix of a longer one of the other, and where lark tries "
              "the shorter and not the longer, it takes the shorter where the kernel takes the longest "
              "match (and refuses it where the parser does not take it)",
    "prefix first": "a lexeme of one is a proper prefix of a longer one of the other, and where lark tries "
                    "the shorter first, it takes the shorter where the kernel takes the longest match (and "
                    "refuses it where the parser does not take it)",
    "pending": "lark tries the longer first where it is a lookahead of lark's tables, and where the "
               "parser refuses it, the kernel refuses a pending lexeme from which lark backs up to the "
               "shorter",
    "tie": "a string both match is taken differently",
}
_MAY = ("; this may never happen: the host could not tell whether the parser ever refuses those "
        "lookaheads there")


def _lines(findings, names):
    """The report: a terminal's own findings one line each, then the pairs of one kind grouped
    around the terminal most of them share (its partners in id order), by that terminal's id."""
    singles, kinds = [], {}
    for f in findings:
        if f.kind == "first":
            singles.append((f.pair, f.clause))
        else:
            kinds.setdefault((f.kind, f.may), []).append(f)
    grouped = []
    for (kind, may), group in kinds.items():
        left = {f.pair: f for f in group}
        while left:
            count = {}
            for pair in left:
                for t in set(pair):
                    count[t] = count.get(t, 0) + 1
            hub = min(count, key=lambda t: (-count[t], t))
            mine = sorted((p for p in left if hub in p), key=lambda p: (sum(p) - hub, p))
            partners = [names[t] for t in dict.fromkeys(sum(p) - hub for p in mine) if t != hub]
            terms = (f"terminals {names[hub]} and {', '.join(partners)}" if partners
                     else f"terminal {names[hub]}")
            clauses = "; ".join(dict.fromkeys(left.pop(p).clause for p in mine))  # pairs may share one
            line = f"{terms}: {_HEADS[kind]}: {clauses}" + (_MAY if may else "")
            grouped.append(((hub, kind, may), line))
    return [clause for _, clause in sorted(singles)] + [line for _, line in sorted(grouped)]


class _LarkLexer:
    """lark's contextual lexer and the kernel's terminal choice, state by state of lark's LALR
    tables (the states lexing happens in: the start state and those a terminal shifts into)."""

    def __init__(self, parser, tables, regexes):
        self.names = tables.terminals
        self.regexes = regexes
        self.literal, self.ignored = tables.literal, tables.ignored
        defs = {d.name: d for d in parser.terminals}
        terms = [defs[n] for n in self.names[:-1]]
        self.order = {t: (-d.priority, -d.pattern.max_width, -len(d.pattern.value), d.name)
                      for t, d in enumerate(terms)}
        self.value = {t: d.pattern.value for t, d in enumerate(terms) if isinstance(d.pattern, PatternStr)}
        self.flags = [d.pattern.flags for d in terms]
        # absorbs[r]: the literals regex terminal r matches whole (re's match), as lark tests it
        self.absorbs = {r: {k for k, v in self.value.items() if _match(regexes[r], v) == v}
                        for r in range(len(terms)) if r not in self.value}
        table = parser.parser.parser.parser.parse_table
        self.stacks = _Stacks(table)
        ids = {n: i for i, n in enumerate(self.names[:-1])}
        lexing = set(table.start_states.values())
        for actions in table.states.values():
            lexing.update(arg for sym, (action, arg) in actions.items() if sym in ids and action is Shift)
        # per state: its number, the terminals it has an action on, those lark tries, those lark
        # tries itself (not folded into a regex), those the parser shifts
        self.states = []
        for s in sorted(lexing):
            actions = table.states[s]
            expected = frozenset(ids[sym] for sym in actions if sym in ids)
            tried = expected | self.ignored
            folded = {k for k in tried & self.value.keys()
                      if any(k in self.absorbs[r] and self.flags[k] <= self.flags[r]
                             for r in tried - self.value.keys())}
            shifted = frozenset(ids[sym] for sym, (action, _) in actions.items()
                                if sym in ids and action is Shift)
            self.states.append((s, expected, tried, tried - folded, shifted))

    def _reached(self, s, shifted, allowed, refused):
        """Whether some stack on state s allows `allowed` and refuses `refused` (terminal ids):
        True, False, or None when the search passes its bound."""
        if set(refused) & shifted:
            return False
        return self.stacks.reached(s, {self.names[t] for t in set(allowed) - shifted},
                                   {self.names[t] for t in refused})

    def ties(self, m, w):
        """_Findings, one per pair, for the states where the two rules take w, which the terminals
        m match, differently; the kernel's outcomes that need refused lookaheads are kept only
        where the parser can refuse them, as ones that may never happen where the search cannot
        tell."""
        best = {}  # pair -> ((may never happen, needs a refusal), _Finding)
        for s, expected, tried, own, shifted in self.states:
            firsts = sorted(m & own, key=self.order.get)
            first = firsts[0] if firsts else None  # None: lark tries none of m itself
            took = first
            if first is not None and first not in self.value:
                took = min((k for k in m & tried if k in self.absorbs[first]), key=self.order.get,
                           default=first)
            lark = (("reject", None) if first is None else ("skip", first) if first in self.ignored
                    else ("feed", took))
            for kernel, took_allowed, refused in self._kernel_choices(m & expected, shifted, took):
                allowed = {kernel[1]} if kernel is not None and kernel[0] == "feed" else set()
                if kernel is None:
                    kernel = ("skip", min(m & self.ignored)) if m & self.ignored else ("reject", None)
                said = lark if lark[0] != "feed" or took_allowed else ("reject", None)
                if _kind(said) == _kind(kernel):
                    continue
                if took_allowed and took in expected:
                    allowed.add(took)
                reached = self._reached(s, shifted, allowed, refused)
                if reached is False:
                    continue
                pair = self._pair(m, tried, (kernel[1], took, first))
                where = ""
                if refused:
                    where = f", where the parser refuses {_names(self.names, refused)}, " + (
                        "a lookahead of lark's tables there (it does on some stack)" if reached else
                        "a lookahead of lark's tables there")
                clause = (f"on {w.decode()!r}{where}{',' if where else ''} the kernel {self._does(kernel)} "
                          f"where lark {self._does(said)}")
                finding = _Finding("tie", pair, reached is None, w.decode(), clause)
                if pair not in best or (finding.may, bool(refused)) < best[pair][0]:
                    best[pair] = (finding.may, bool(refused)), finding
        for _, finding in best.values():
            yield finding

    def _kernel_choices(self, cands, shifted, took):
        """What the kernel may take a lexeme as, whose candidates the parser state has an action
        on are cands: (its terminal, or None for none of cands; whether lark's terminal `took`
        is allowed; the lookaheads refused), for every set the parser may allow (the shifted
        terminals and any of the others), the one that allows every lookahead first."""
        ranked = sorted(cands, key=lambda t: (t not in self.literal, t))
        for i, t in enumerate(ranked):
            refused = set(ranked[:i])
            choice = ("skip" if t in self.ignored else "feed", t)
            if took == t or took not in cands or took in refused:
                yield choice, took == t, refused
            else:
                yield choice, True, refused
                if took not in shifted:
                    yield choice, False, refused | {took}
            if t in shifted:
                return
        yield None, False, set(cands)

    def _pair(self, m, tried, sides):
        ids = list(dict.fromkeys(t for t in (*sides, *sorted(m)) if t is not None))
        if len(ids) < 2:  # a literal that lark folds into a regex that misses w: name that regex
            ids += [r for r in sorted(tried - self.value.keys()) if ids[0] in self.absorbs[r]]
        return tuple(sorted(ids[:2])) if len(ids) > 1 else (ids[0], ids[0])

    def _does(self, outcome):
        what, t = outcome
        if what == "feed":
            return f"takes it as {self.names[t]}"
        return "skips it" if what == "skip" else "refuses it"

    def prefix(self, a, b, v, automaton):
        """_Findings for v, a string of b that a does not match with a proper prefix a does: the
        states where lark may take a's shorter lexeme where the kernel takes a longer one, and
        those where the kernel may refuse a pending lexeme that only b can complete there."""
        names = self.names[a], self.names[b]
        why, pending = None, None
        for s, expected, tried, own, shifted in self.states:
            if a not in tried:
                continue
            if b not in own:
                why = 0
            elif self.order[a] < self.order[b]:
                why = 1 if why is None else why
            elif b not in self.ignored and b not in shifted:
                found = automaton.pending_only(a, b, self.ignored, expected, shifted)
                if found is None:
                    continue
                x, others = found
                reached = self._reached(s, shifted, set(), others | {b})
                if reached is not False and (pending is None or (reached is None, len(x)) < pending[:2]):
                    pending = reached is None, len(x), x, others
        if why is not None:
            text = v.decode()
            yield _Finding("prefix" if why == 0 else "prefix first", (a, b), False, text,
                           f"on {text!r} lark takes {names[0]}'s {_match(self.regexes[a], text)!r}, the "
                           f"kernel {names[1]}'s {text!r}")
        if pending:
            may, _, x, others = pending
            # a pending lexeme may stop inside a character: lark sees the characters before it
            text = x.decode(errors="ignore")
            shown = repr(text) if len(text.encode()) == len(x) else repr(x)
            completing = _names(self.names, others | {b})
            sure = "" if may else " (it does on some stack)"
            yield _Finding("pending", (a, b), may, text,
                           f"on {shown}, which of the terminals expected there only {completing} can "
                           f"complete, where the parser refuses {completing}{sure}, the kernel refuses "
                           f"it and lark takes {names[0]}'s {_match(self.regexes[a], text)!r}")


class _Stacks:
    """Whether the parser allows and refuses given terminals on some stack a state tops, from
    lark's LALR tables.

    Every path of the tables from a start state is a stack the parser reaches, and the paths under
    a state are the same whatever lies above it. So the stacks are searched downwards, one state
    at a time: each terminal's reductions run on what is known until they shift it, refuse it, or
    pop past the lowest known state, and then wait for the state that many below, which they
    continue from with its goto. What the search knows is that lowest state and, per terminal,
    its outcome or its wait: there are few such, and each is visited once."""

    def __init__(self, table):
        self.states = table.states
        self.bottom = set(table.start_states.values())
        self.under = {}
        for p, actions in table.states.items():
            for action, arg in actions.values():
                if action is Shift:
                    self.under.setdefault(arg, set()).add(p)

    def reached(self, s, allowed, refused):
        """Whether some stack on state s allows every terminal (name) of `allowed` and refuses
        every one of `refused`: True, False, or None where the search passes _STACK_BOUND of what
        it knows (or a reduction loop does not end)."""
        wanted = sorted(({t: True for t in allowed} | {t: False for t in refused}).items())
        start = s, tuple(self._run(s, [], t) for t, _ in wanted)
        seen, work, endless = {start}, [start], False
        while work:
            q, runs = work.pop()
            if None in runs:
                endless = True
                continue
            if any(run != want for run, (_, want) in zip(runs, wanted) if not isinstance(run, tuple)):
                continue
            if not any(isinstance(run, tuple) for run in runs):
                return True
            if q in self.bottom:  # a stack that would pop its start state: not one the parser has
                continue
            for p in sorted(self.under.get(q, ())):
                node = p, tuple(self._down(p, run, t) for run, (t, _) in zip(runs, wanted))
                if node not in seen:
                    if len(seen) >= _STACK_BOUND:
                        return None
                    seen.add(node)
                    work.append(node)
        return None if endless else False

    def _down(self, p, run, t):
        """A run one state further down, at p."""
        if not isinstance(run, tuple):
            return run
        depth, lhs = run
        return (depth - 1, lhs) if depth > 1 else self._run(p, [self.states[p][lhs][1]], t)

    def _run(self, base, above, t):
        """Terminal t on a stack whose lowest known state is `base`, with the states `above` it:
        True (shifted), False (refused), None (a reduction loop that does not end), or (depth,
        nonterminal): it pops `base` and the states to `depth` under it, and goes to the goto
        on the nonterminal from there."""
        above = list(above)
        for _ in range(MAX_STATES):
            action = self.states[above[-1] if above else base].get(t)
            if action is None or action[0] is Shift:
                return action is not None
            lhs, n = action[1].origin.name, len(action[1].expansion)
            if n > len(above):
                return n - len(above), lhs
            del above[len(above) - n:]
            above.append(self.states[above[-1] if above else base][lhs][1])
        return None


_STACK_BOUND = MAX_STATES  # what the search for a stack may know: lowest states with their waits


def _kind(outcome):
    """An outcome as far as the parser sees it: which ignored terminal skips a lexeme is all one."""
    return outcome if outcome[0] != "skip" else "skip"


def _names(names, ids):
    return " and ".join(names[t] for t in sorted(ids))


def _match(regex, text):
    m = re.match(regex, text)
    return m and m.group(0)


class _Tables:
    """The lexer tables read for witnesses: per state its successors (each with the first byte to
    it in _BYTE_ORDER), its accepted terminals and its live ones, and a shortest string to it."""

    def __init__(self, dense):
        trans = struct.unpack(f"<{len(dense.trans) // 4}i", dense.trans)
        self.accepted = [frozenset(terms_of(words)) for words in dense.accepts_all]
        self.live = [frozenset(terms_of(words)) for words in dense.live]
        self.moves = []
        for s in range(len(self.accepted)):
            seen = {}
            for b in _BYTE_ORDER:
                d = trans[s * 256 + b]
                if d >= 0 and d not in seen:
                    seen[d] = b
            self.moves.append(list(seen.items()))
        self.start = dense.dfa_start
        self.paths, self.order = {self.start: b""}, [self.start]
        for s in self.order:
            for d, b in self.moves[s]:
                if d not in self.paths:
                    self.paths[d] = self.paths[s] + bytes([b])
                    self.order.append(d)

    def shared(self):
        """{terminal set: a shortest string exactly those terminals match}."""
        out = {}
        for s in self.order:
            if self.accepted[s]:
                out.setdefault(self.accepted[s], self.paths[s])
        return out

    def prefixes(self):
        """{(a, b): a shortest string of b that a does not match, with a proper prefix a does}:
        breadth first over (state, a) from each state a accepts, in order of string length."""
        by_length, seen, out = {}, set(), {}
        for s in self.order:
            for a in self.accepted[s]:
                by_length.setdefault(len(self.paths[s]), []).append((s, a, self.paths[s]))
        n = 0
        while by_length:
            for s, a, x in by_length.pop(n, ()):
                if (s, a) in seen:
                    continue
                seen.add((s, a))
                for d, byte in self.moves[s]:
                    if (d, a) not in seen:
                        y = x + bytes([byte])
                        if a not in self.accepted[d]:
                            for b in self.accepted[d]:
                                out.setdefault((a, b), y)
                        by_length.setdefault(n + 1, []).append((d, a, y))
            n += 1
        return out

    def pending_only(self, a, b, ignored, expected, shifted):
        """A shortest pending lexeme that the kernel may refuse in a parser state that expects
        `expected` and shifts `shifted`, where lark backs up to a: one that extends a string of a,
        has no prefix b matches, and that b can still complete, but neither a nor an ignored nor
        a shifted terminal can; and the other terminals expected there that can. None if none."""
        seen, queue = {(self.start, False)}, [(self.start, False, b"")]
        for s, after_a, x in queue:
            after_a = after_a or a in self.accepted[s]
            for d, byte in self.moves[s]:
                if b in self.accepted[d] or (d, after_a) in seen:
                    continue
                live = self.live[d]
                if after_a and b in live and a not in live and not live & (ignored | shifted):
                    return x + bytes([byte]), (live & expected) - {b}
                seen.add((d, after_a))
                queue.append((d, after_a, x + bytes([byte])))
        return None


# Inside one terminal: re's first match against the longest one, over characters. A program of
# the terminal's pattern as a backtracking matcher runs it: alternatives in order, a repeat tried
# once more before it stops, and, as in re, a repeat's iteration that matched nothing is not
# followed by another. Its threads in priority order, cut below the first that matches, give
# re's match; all of them, uncut, the longest.
_CHAR, _SPLIT, _ENTER, _END, _MATCH = range(5)


def _first_match_differs(regex, name):
    """(witness, line): a shortest string on which re's match of regex is shorter than its
    longest match, and the line that reports it; (None, line) when the search passes MAX_STATES;
    (None, None) when the two never differ."""
    program = _Program(char_pattern(regex))
    alphabet = _Alphabet(program.leaves)
    accepts = [alphabet.classes_of.get(leaf, ()) if kind == _CHAR else () for kind, leaf in
               zip(program.kind, program.leaf)]
    start = (program.first([program.start]), program.all([program.start]))
    seen, queue = {_key(start): ""}, [start]
    for first, every in queue:
        path = seen[_key((first, every))]
        for k, c in alphabet.classes:
            nxt_first = program.first([program.next[n] for n in first[0] if k in accepts[n]])
            nxt_every = program.all([program.next[n] for n in every[0] if k in accepts[n]])
            text = path + c
            if nxt_every[1] and not nxt_first[1]:
                u = _match(regex, text)
                if u is not None and len(u) < len(text):
                    return text, (f"terminal {name}: on {text!r} re's first match takes {u!r} where "
                                  f"the kernel takes the longest, {text!r}")
            key = _key((nxt_first, nxt_every))
            if nxt_every[0] and key not in seen:
                if len(seen) >= MAX_STATES:
                    return None, (f"terminal {name}: re's first match and the longest match could not "
                                  f"be compared within {MAX_STATES:,} states, so the two may differ")
                seen[key] = text
                queue.append((nxt_first, nxt_every))
    return None, None


def _key(state):
    (first, _), (every, _) = state
    return first, frozenset(every)


class _Program:
    """A character pattern as nodes: _CHAR (leaf, next), _SPLIT (targets in order), _ENTER (an
    optional iteration of a repeat: its body first, then its exit), _END (an iteration's end: the
    next iteration's entry or, after an empty iteration, the exit), _MATCH."""

    def __init__(self, pattern):
        self.kind, self.leaf, self.next, self.targets, self.loop = [], [], [], [], []
        self.leaves = set()
        self.n_loops = 0
        match = self._add(_MATCH)
        self.start = self._run(pattern, match)

    def _add(self, kind, leaf=None, nxt=None, targets=(), loop=None):
        self.kind.append(kind)
        self.leaf.append(leaf)
        self.next.append(nxt)
        self.targets.append(targets)
        self.loop.append(loop)
        return len(self.kind) - 1

    def _walk(self, p, nxt):
        # the entry node of p followed by nxt; a generator that yields (sub-pattern, its next)
        # and is sent the sub-pattern's entry, so deep nesting needs no deep recursion
        if isinstance(p, Chars):
            self.leaves.add(p.ranges)
            return self._add(_CHAR, p.ranges, nxt)
        if isinstance(p, Lit):
            if p.text:
                raise TypeError(f"not a character pattern: {p!r}")
            return nxt
        if isinstance(p, Seq):
            for q in reversed(p.parts):
                nxt = yield q, nxt
            return nxt
        if isinstance(p, Alt):
            entries = []
            for q in p.parts:
                entries.append((yield q, nxt))
            return self._add(_SPLIT, targets=entries)
        lo, hi = {Star: (0, None), Plus: (1, None), Opt: (0, 1)}.get(type(p)) or (p.lo, p.hi)
        loop, self.n_loops = self.n_loops, self.n_loops + 1
        cont = nxt
        for _ in range(1 if hi is None else hi - lo):  # the optional iterations, last first
            enter = self._add(_ENTER, loop=loop)
            end = self._add(_END, nxt=enter if hi is None else cont, targets=(nxt,), loop=loop)
            self.next[enter] = yield p.item, end
            self.targets[enter] = (nxt,)
            cont = enter
        for _ in range(lo):
            cont = yield p.item, cont
        return cont

    def _run(self, pattern, nxt):
        return run_nested(self._walk(pattern, nxt), lambda call: self._walk(*call))

    def first(self, entries):
        """re's threads from entries in priority order: the _CHAR nodes in priority order, cut
        below the first thread that matches, and whether one matches."""
        out, seen = [], set()
        stack = [(n, frozenset()) for n in reversed(entries)]
        while stack:
            n, fresh = stack.pop()  # fresh: the repeats whose iteration began since the last char
            kind = self.kind[n]
            if kind == _CHAR:
                if n not in seen:
                    seen.add(n)
                    out.append(n)
                continue
            if (n, fresh) in seen:
                continue
            seen.add((n, fresh))
            if kind == _MATCH:
                return tuple(out), True
            if kind == _SPLIT:
                stack += [(t, fresh) for t in reversed(self.targets[n])]
            elif kind == _ENTER:
                stack += [(self.targets[n][0], fresh), (self.next[n], fresh | {self.loop[n]})]
            elif self.loop[n] in fresh:  # an iteration that matched nothing ends the repeat
                stack.append((self.targets[n][0], fresh - {self.loop[n]}))
            else:
                stack.append((self.next[n], fresh))
        return tuple(out), False

    def all(self, entries):
        """Every thread from entries, uncut: the _CHAR nodes, and whether one matches."""
        out, matched, seen, stack = set(), False, set(), list(entries)
        while stack:
            n = stack.pop()
            if n in seen:
                continue
            seen.add(n)
            kind = self.kind[n]
            if kind == _CHAR:
                out.add(n)
            elif kind == _MATCH:
                matched = True
            elif kind == _ENTER:
                stack += [self.next[n], self.targets[n][0]]
            elif kind == _SPLIT:
                stack += self.targets[n]
            else:
                stack.append(self.next[n])
        return tuple(sorted(out)), matched


class _Alphabet:
    """The code points split by membership in each leaf's ranges: `classes`, (class id, its most
    readable character) in reading order, and `classes_of`, the classes each leaf holds."""

    def __init__(self, leaves):
        leaves = sorted(leaves)
        cuts = sorted({0, 0x110000} | {x for ranges in leaves for lo, hi in ranges for x in (lo, hi + 1)})
        starts = [[lo for lo, _ in ranges] for ranges in leaves]
        by_signature, best = {}, {}
        for lo, end in zip(cuts, cuts[1:]):
            # the cuts hold every range's ends, so a range holds lo only if it holds all up to end
            sig = tuple(bool(i := bisect.bisect_right(firsts, lo)) and ranges[i - 1][1] >= lo
                        for ranges, firsts in zip(leaves, starts))
            if any(sig):
                k = by_signature.setdefault(sig, len(by_signature))
                best[k] = min(best.get(k, lo), *_readable(lo, end - 1), key=_reading_order)
        self.classes = [(k, chr(c)) for k, c in sorted(best.items(), key=lambda kc: _reading_order(kc[1]))]
        self.classes_of = {ranges: frozenset(k for sig, k in by_signature.items() if sig[i])
                           for i, ranges in enumerate(leaves)}


def _readable(lo, hi):
    """The code points of lo..hi that may read best: its first, its first printable ASCII one, a
    space."""
    return [c for c in (lo, max(lo, 0x21), 0x20) if lo <= c <= hi]


def _reading_order(c):
    return (0 if 0x21 <= c <= 0x7E else 1 if c == 0x20 else 2 if c < 0x80 else 3), c
