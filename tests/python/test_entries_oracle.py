"""Cache entries against a brute-force oracle: for sampled prefixes of valid inputs, the hit set of
the entry registered from the walk of the pending lexeme is exactly the set of vocabulary tokens
after which the text is still a viable prefix, plus the end of sequence exactly when the text
is complete.

The oracle knows nothing of nodes, remainders, walks or groups. It lexes the whole text from its
first byte by maximal munch over each terminal's own automaton, takes every completed lexeme as a
terminal by lark's interactive parser, and asks whether the pending lexeme can still become a
terminal that the parser takes or skips.

What "viable" means here: a text is viable when some continuation makes it a complete input of
the language, and the language is the lexer's: a lexeme is read as the lowest allowed literal
terminal that admits it, else the lowest allowed one that admits it (so a keyword or a lexicon
word is reserved only where its terminal is allowed), else skipped as an ignored terminal.
Lexemes that the text completes are fixed whatever follows, because each ends where a run died.
The pending lexeme is the one place where maximal munch could still cut back to an earlier
accepting position; `cut_back_risks` checks that neither lexer has a run that can die after
accepting without its accepted terminals still being live, so "the pending lexeme can become a
terminal" is exactly "some continuation exists" for these grammars.

The same check runs on the Python reference walk and pass of tests/support, which the other
entry tests hold the kernel to.
"""

import functools
import random

import numpy as np
import pytest
from lark import Token
from lark.exceptions import UnexpectedToken

from host.lexer import Nfa, terms_of
from host.slices import read_ids
from support.grammars import STMT_LEXICON, VOCABS, wired
from support.lalr import TableParser, lark_accepts, lark_stack
from support.masks import row_ids, to_words
from support.munch import Munch, munch
from support.ref_pass import RefEntries
from support.ref_walk import RefWalker
from veltra_core import KernelVerdicts, KernelWalker


class MunchLexer:
    """Maximal munch with backtracking over one position automaton per terminal."""

    def __init__(self, patterns):
        self.nfas = [None if p is None else Nfa(p) for p in patterns]
        self.start = frozenset((t, s) for t, a in enumerate(self.nfas) if a for s in a.start)
        self._next = {}

    def step(self, cur, b):
        """The (terminal, state) pairs after byte b; empty when the run dies."""
        key = (cur, b)
        if key not in self._next:
            self._next[key] = frozenset((t, d) for t, s in cur for d in self.nfas[t].step(s, b))
        return self._next[key]

    def accepted(self, cur):
        return {t for t, s in cur if s == self.nfas[t].final}

    @staticmethod
    def live(cur):
        """Terminals the run can still complete (the automata are trimmed)."""
        return {t for t, _ in cur}

    def lex(self, text, at_end):
        """(completed lexemes as (bytes, candidate set), pending bytes, live set of the pending
        lexeme), or None when a run dies without having accepted. Without at_end a run that
        reaches the end of the text alive is the pending lexeme; with at_end it completes at its
        last accepting position like a run that dies."""
        run = Munch(self.start, self.step, self.accepted, dead=frozenset())
        lexed = munch(run, text, at_end)
        if lexed is None:
            return None
        spans, g = lexed
        pending_live = self.live(run.state) if g < len(text) else set()
        return [(text[a:b], self.accepted(s)) for a, b, s in spans], text[g:], pending_live


def cut_back_risks(lexer, lexicon):
    """(accepted terminals, set) pairs where a run that accepted reaches, through non-accepting
    states only, a state where an accepted terminal is no longer live or is a lexicon key."""
    seen, todo = {lexer.start}, [lexer.start]
    while todo:
        cur = todo.pop()
        for b in range(256):
            nxt = lexer.step(cur, b)
            if nxt and nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    risks = []
    for cur in seen:
        cand = lexer.accepted(cur)
        if not cand:
            continue
        after, todo = set(), [cur]
        while todo:
            here = todo.pop()
            for b in range(256):
                nxt = lexer.step(here, b)
                if nxt and not lexer.accepted(nxt) and nxt not in after:
                    after.add(nxt)
                    todo.append(nxt)
        risks += [(cand, s) for s in after if not cand <= lexer.live(s) or cand & set(lexicon or ())]
    return risks


class Oracle:
    """Viability and completeness of whole texts: MunchLexer plus lark's interactive parser."""

    def __init__(self, w):
        self.w, self.tables = w, w.tables
        self.lexer = MunchLexer(w.patterns)
        self.ignored, self.literal = set(w.tables.ignored), set(w.tables.literal)
        ip = w.parser.parse_interactive("")
        self.root = tuple(lark_stack(ip))
        self._ips, self._accepts, self._fed = {self.root: ip}, {}, {}

    def accepts(self, stack):
        """Terminal ids lark takes next at a stack it reached ($END included)."""
        if stack not in self._accepts:
            self._accepts[stack] = lark_accepts(self._ips[stack], self.tables)
        return self._accepts[stack]

    def feed(self, stack, t):
        """lark's stack after terminal t, or None."""
        if (stack, t) not in self._fed:
            cursor = self._ips[stack].copy(deepcopy_values=False)
            try:
                cursor.feed_token(Token(self.tables.terminals[t], ""))
                after = tuple(lark_stack(cursor))
                self._ips.setdefault(after, cursor)
            except UnexpectedToken:
                after = None
            self._fed[stack, t] = after
        return self._fed[stack, t]

    def word_admits(self, t, lexeme):
        lex = self.w.lexicon
        return lex is None or t not in lex or lexeme in lex[t]

    def prefix_admits(self, t, partial):
        lex = self.w.lexicon
        return lex is None or t not in lex or any(word.startswith(partial) for word in lex[t])

    def choose(self, cand, lexeme, allowed):
        """The terminal a completed lexeme is read as, or None."""
        fits = cand & allowed
        for pool in (fits & self.literal, fits - self.literal):
            for t in sorted(pool):
                if self.word_admits(t, lexeme):
                    return t
        for pool in (cand & self.ignored & self.literal, cand & self.ignored):
            if pool:
                return min(pool)
        return None

    def take(self, lexemes, node, allowed, advance):
        """The parser `node` after the lexemes, each taken as its chosen terminal (allowed(node)
        are the terminals the parser takes there, advance(node, t) feeds one), or None when one
        of them does not fit."""
        for lexeme, cand in lexemes:
            t = self.choose(cand, lexeme, allowed(node))
            if t is None:
                return None
            if t not in self.ignored:
                node = advance(node, t)
                if node is None:
                    return None
        return node

    def parse(self, lexemes):
        """lark's stack after the lexemes, or None when one of them does not fit."""
        return self.take(lexemes, self.root, lambda s: self.accepts(s) - {self.tables.end_id},
                         self.feed)

    def split(self, text):
        """(stack after the completed lexemes, pending lexeme) of a viable text."""
        lexemes, pending, _ = self.lexer.lex(text, at_end=False)
        stack = self.parse(lexemes)
        assert stack is not None, text
        return stack, pending

    def viable(self, text):
        lexed = self.lexer.lex(text, at_end=False)
        if lexed is None:
            return False
        lexemes, pending, live = lexed
        stack = self.parse(lexemes)
        if stack is None:
            return False
        if not pending or live & self.ignored:
            return True
        return any(self.prefix_admits(t, pending) for t in live & self.accepts(stack))

    def complete(self, text):
        lexed = self.lexer.lex(text, at_end=True)
        stack = None if lexed is None else self.parse(lexed[0])
        return stack is not None and self.tables.end_id in self.accepts(stack)


# ---- valid inputs

JSON_STRINGS = ['"a"', '"name"', '""', '"x y"', '"\\n"', '"q\\"r"', '"tru"']
JSON_NUMBERS = ["0", "7", "-12", "3.25", "1e5", "-0.5E-3", "10"]


def json_lexemes(rng, depth=0):
    k = rng.randrange(7 if depth < 3 else 3)
    if k == 0:
        return [rng.choice(JSON_STRINGS)]
    if k == 1:
        return [rng.choice(JSON_NUMBERS)]
    if k == 2:
        return [rng.choice(["true", "false", "null"])]
    items = [json_lexemes(rng, depth + 1) for _ in range(rng.randrange(4))]
    if k < 5:
        return ["["] + sum((([","] if i else []) + x for i, x in enumerate(items)), []) + ["]"]
    pairs = [[rng.choice(JSON_STRINGS), ":"] + x for x in items]
    return ["{"] + sum((([","] if i else []) + x for i, x in enumerate(pairs)), []) + ["}"]


NAMES = ["x", "y", "f", "ab", "iff", "in", "i2", "elsewhere", "define", "boo"]


def stmt_expr(rng, depth):
    def atom():
        k = rng.randrange(4 if depth < 2 else 2)
        if k == 0:
            return [rng.choice(NAMES)]
        if k == 1:
            return [rng.choice(["0", "1", "42"])]
        if k == 2:
            return ["("] + stmt_expr(rng, depth + 1) + [")"]
        args = [stmt_expr(rng, depth + 1) for _ in range(rng.randrange(3))]
        return [rng.choice(NAMES), "("] + sum((([","] if i else []) + a for i, a in enumerate(args)), []) + [")"]

    out = atom()
    for _ in range(rng.randrange(3)):
        out += [rng.choice(["+", "-", "==", "<"])] + atom()
    return out


def stmt_lexemes(rng, depth=0):
    def block():
        return ["{"] + sum((stmt_lexemes(rng, depth + 1) for _ in range(rng.randrange(3))), []) + ["}"]

    k = rng.randrange(6 if depth < 2 else 3)
    if k == 0:
        return [rng.choice(["int", "bool"]), rng.choice(NAMES), "="] + stmt_expr(rng, 0) + [";"]
    if k == 1:
        return [rng.choice(NAMES), "="] + stmt_expr(rng, 0) + [";"]
    if k == 2:
        return ["return"] + stmt_expr(rng, 0) + [";"]
    if k == 3:
        tail = ["else"] + block() if rng.random() < 0.5 else []
        return ["if", "("] + stmt_expr(rng, 0) + [")"] + block() + tail
    if k == 4:
        return ["while", "("] + stmt_expr(rng, 0) + [")"] + block()
    params = [[rng.choice(["int", "bool"]), rng.choice(NAMES)] for _ in range(rng.randrange(3))]
    return (["def", rng.choice(NAMES), "("] + sum((([","] if i else []) + p for i, p in enumerate(params)), [])
            + [")"] + block())


def render(rng, lexemes, separators, comment=None):
    """The lexemes joined by random separators; words that would merge get at least a space."""
    out = lexemes[0]
    for x in lexemes[1:]:
        sep = rng.choice(separators)
        if comment and rng.random() < 0.05:
            sep = comment
        if not sep and (out[-1].isalnum() or out[-1] == "_") and (x[0].isalnum() or x[0] == "_"):
            sep = " "
        out += sep + x
    return out.encode()


def json_input(rng):
    return render(rng, json_lexemes(rng), ["", "", " ", "\n", "  "])


def stmt_input(rng):
    lexemes = sum((stmt_lexemes(rng) for _ in range(rng.randrange(1, 4))), [])
    return render(rng, lexemes, ["", " ", " ", "\n", "  "], comment=" # if x\n")


GRAMMARS = {"json": (None, json_input), "stmt": (STMT_LEXICON, stmt_input)}
# (grammar, terminal id offset); the offset puts the terminals across a word boundary at width 4
CASES = {"json": ("json", 0), "stmt": ("stmt", 0), "stmt-w4": ("stmt", 120)}


@functools.cache
def sampled(grammar):
    """Prefixes of random valid inputs, each with its hit set as the oracle sees it: token ids,
    which do not depend on the terminal ids."""
    lexicon, make_input = GRAMMARS[grammar]
    oracle, vocab = Oracle(wired(grammar, lexicon)), VOCABS[grammar]
    rng = random.Random(grammar)
    prefixes = []
    for _ in range(100):
        text = make_input(rng)
        assert oracle.complete(text), text
        cuts = {0, len(text)} | {rng.randrange(len(text) + 1) for _ in range(4)}
        prefixes += [text[:c] for c in sorted(cuts)]
    eos_id = len(vocab)
    return {p: sorted([t for t, tok in enumerate(vocab) if oracle.viable(p + tok)]
                      + ([eos_id] if oracle.complete(p) else [])) for p in dict.fromkeys(prefixes)}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request):
    """(wired grammar, its oracle, the vocabulary, {sampled prefix: expected hit set})."""
    grammar, offset = CASES[request.param]
    w = wired(grammar, GRAMMARS[grammar][0], offset)
    return w, Oracle(w), VOCABS[grammar], sampled(grammar)


def test_lexers_never_cut_back_past_a_live_terminal(case):
    w, oracle, _, _ = case
    assert cut_back_risks(oracle.lexer, w.lexicon) == []


class KernelSide:
    """Nodes are interned kidx; hits come from a registered entry's hit_pass (and its row)."""

    def __init__(self, w, vocab):
        self.v = KernelVerdicts(**w.verdicts_args())
        self.walker = KernelWalker(**w.walker_args(vocab))
        self.words = -(-(len(vocab) + 1) // 32)

    def node(self, stack):
        return self.v.intern_chain(list(stack))

    def allowed(self, k):
        return set(terms_of(self.v.allowed_mask_at(k)))

    def advance(self, k, t):
        r = self.v.advance_frames(k, t)
        return None if r is None else r[0]

    def eos(self, k):
        return self.v.eos_ok_at(k)

    def hits(self, k, pending, eos_id):
        ci, groups = self.walker.walk(pending, self.v.allowed_mask_at(k))
        h = self.v.register(groups, read_ids(ci))
        hit = sorted(read_ids(self.v.hit_pass(h, k, eos_id)))
        row = np.full(self.words, 0xFFFFFFFF, dtype=np.uint32)
        self.v.fill_bits(h, k, eos_id, row)
        assert row_ids(row) == hit
        return hit


class ReferenceSide:
    """The same on explicit stacks, with the reference walk and the reference group pass."""

    def __init__(self, w, vocab):
        self.vocab = vocab
        self.walker = RefWalker(w.dense, w.ignored, w.literal, w.lexicon)
        self.parser = TableParser(w.verdicts_args())
        self.entries = RefEntries(self.walker, self.parser)

    def node(self, stack):
        return tuple(stack)

    def allowed(self, stack):
        return set(terms_of(to_words(self.parser.allowed(stack), self.walker.n)))

    def advance(self, stack, t):
        return self.parser.advance(stack, t)

    def eos(self, stack):
        return self.parser.eos(stack)

    def hits(self, stack, pending, eos_id):
        a_mask = to_words(self.parser.allowed(stack), self.walker.n)
        ci, groups = self.walker.walk(self.vocab, pending, a_mask)
        return sorted(self.entries.hit_pass(ci, self.entries.build_vgroups(groups), stack, eos_id))


def end_ok(side, oracle, k, pending):
    """The host's end-of-sequence decision at node k with a pending lexeme: the lexeme is
    completed as at the end of the input and fed through the side's own parser."""
    lexed = oracle.lexer.lex(pending, at_end=True)
    if lexed is None:
        return False
    k = oracle.take(lexed[0], k, side.allowed, side.advance)
    return k is not None and side.eos(k)


@pytest.mark.parametrize("side", [KernelSide, ReferenceSide])
def test_hits_are_the_viable_continuations(case, side):
    w, oracle, vocab, expected = case
    s = side(w, vocab)
    eos_id = len(vocab)
    wrong = []
    for prefix, want in expected.items():
        stack, pending = oracle.split(prefix)
        k = s.node(stack)
        got = s.hits(k, pending, eos_id if end_ok(s, oracle, k, pending) else -1)
        if got != want:
            wrong.append((prefix, sorted(vocab[t] if t < eos_id else b"<eos>" for t in set(got) ^ set(want))))
    assert not wrong, f"{len(wrong)} of {len(expected)} prefixes differ, first: {wrong[:3]}"
