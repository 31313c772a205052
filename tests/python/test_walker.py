"""KernelWalker: the trie walk against the per-token reference, the worked cases of the walk,
slices, the blob, threads and the released interpreter lock, failures, and every constructor
refusal in its order."""

import array
import copy
import gc
import itertools
import random
import struct
import sys
import threading
from pathlib import Path

import pytest

from host.slices import build_slices, class_bitmap, id_buffer, read_ids
from host.trie import build_trie, node_word, pack_words
from support import lexer
from host.lexer import Cls, Lit, Plus, Seq, Star, compile_dense, compile_lazy, mask, width_of
from support.ref_walk import InternalFailure, RefWalker
from support.walkers import pattern_walker
from veltra_core import KernelWalker

ROOT = Path(__file__).resolve().parents[2]
LAZY_ABORT = "veltra_core lazy walk aborted (state intern cap exceeded)"


# ---- helpers


def dense_walker(tables, ignored=(0,), literal=(0,), tokens=(), **kw):
    """A KernelWalker over dense tables; masks given as word lists."""
    return KernelWalker(build_trie(list(tokens)), ignored_mask=list(ignored), literal_mask=list(literal),
                        **tables.kwargs(), **kw)


def lazy_walker(pats, n_terminals, ignored, literal, tokens=(), trim=True, kinds="mixed", **kw):
    """A KernelWalker over the lazy payload of the patterns."""
    return KernelWalker(build_trie(list(tokens)), b"", b"", n_terminals, [], [], 0, list(ignored),
                        list(literal), lazy_scanner=compile_lazy(pats, kinds=kinds, trim=trim), **kw)


def walk(w, remainder, a_mask):
    """walk with ci decoded into ids."""
    ci, groups = w.walk(remainder, a_mask)
    return read_ids(ci), groups


def decode_blob(blob):
    """(width, groups as walk's tuples) of a version-1 group blob; every byte must be used."""
    version, width, n_groups = struct.unpack_from("<BII", blob)
    assert version == 1
    pos, groups = 9, []

    def u32():
        nonlocal pos
        pos += 4
        return struct.unpack_from("<I", blob, pos - 4)[0]

    def take(n):
        nonlocal pos
        pos += n
        assert pos <= len(blob)
        return blob[pos - n:pos]

    for _ in range(n_groups):
        events, segments = [], []
        for _ in range(u32()):
            words = list(struct.unpack(f"<{width}Q", take(8 * width)))
            seg = take(u32())
            events.append((words, len(seg)))
            segments.append(seg)
        partial = take(u32())
        n_ids = u32()
        groups.append((events, segments, partial, list(struct.unpack(f"<{n_ids}I", take(4 * n_ids)))))
    assert pos == len(blob)
    return width, groups


def check_payload(w, remainder, a_mask, expect_ci, expect_groups):
    """walk_payload gives the same ci bytes and a blob of the same groups at the walker's width."""
    ci, blob = w.walk_payload(remainder, a_mask)
    assert read_ids(ci) == expect_ci
    assert decode_blob(blob) == (w.width, expect_groups)


def internal_failure(call):
    """Runs call, which must end with the internal-failure exception; returns it."""
    with pytest.raises(BaseException) as info:
        call()
    assert not isinstance(info.value, Exception)
    assert type(info.value).__bases__ == (BaseException,)
    return info.value


def py_slice_proof(ref, start, a_mask, lexicon_terms, classes):
    """The slice proof over the reference's dense tables (masks as ints)."""
    m = a_mask | ref.ignored
    states, j = [start], 0
    while j < len(states):
        live = ref.live(states[j])
        if not live & m or live & lexicon_terms:
            return False
        for b in classes:
            t = ref.tr(states[j], b)
            if t == -1:
                return False
            if t not in states:
                if len(states) == 64:
                    return False
                states.append(t)
        j += 1
    return True


# ---- random cases

ALPHA = b"ab0 ="


def random_pattern(rng):
    """A random pattern over ALPHA."""
    return lexer.random_pattern(rng, ALPHA, [b"a-b", b"0", b"^a", b" ", b"a0", b"=a", b"^ "], 3)


def random_terminal_mask(rng, terms, n_words, p):
    """Word list with each of terms set with probability p, plus noise past the patterns."""
    words = mask([t for t in terms if rng.random() < p], n_words)
    if rng.random() < 0.3:
        words.append(rng.getrandbits(64))  # past N: cut
    return words


class Case:
    """One random vocabulary, lexer and walker configuration with its reference."""

    def __init__(self, seed, lazy):
        rng = self.rng = random.Random(seed)
        n_pats = rng.randrange(1, 6)
        self.n_terminals = rng.choice([n_pats, n_pats, 64, 65, 128, 200, 300, 512])
        self.n_terminals = max(self.n_terminals, n_pats)
        n = width_of(self.n_terminals)
        # lazy payloads carry one component per terminal up to the highest pattern: keep it small
        hi = min(self.n_terminals, 72 if lazy else self.n_terminals)
        self.terms = sorted(rng.sample(range(hi), n_pats)) if rng.random() < 0.6 else list(range(n_pats))
        pats = [None] * (self.terms[-1] + 1)
        for t in self.terms:
            pats[t] = random_pattern(rng)
        trim = rng.random() < 0.7
        tables = compile_dense(pats, trim=trim, n_terminals=self.n_terminals, rng=rng)
        if not lazy and rng.random() < 0.15:
            # an accepting state without candidates: no terminal choice, and cd after the first
            accepting = [i for i, r in enumerate(tables.accepts_all) if any(r)]
            if accepting:
                tables.accepts_all[rng.choice(accepting)] = []
        if rng.random() < 0.3:  # rows given with extra words are cut to N
            tables.accepts_all = [r + [rng.getrandbits(64)] for r in tables.accepts_all]
            tables.live = [r + [rng.getrandbits(64)] for r in tables.live]
        self.tables = tables
        pick = lambda p: [t for t in self.terms if rng.random() < p]
        ignored = random_terminal_mask(rng, self.terms, n, 0.3)
        literal = random_terminal_mask(rng, self.terms, n, 0.4)
        lexicon = rng.choice([None, None, {}, "words"])
        if lexicon == "words":
            lexicon = {t: [bytes(rng.choice(ALPHA) for _ in range(rng.randrange(0, 3)))
                           for _ in range(rng.randrange(0, 4))] for t in pick(0.5)}
        toks = sorted({bytes(rng.choice(ALPHA) for _ in range(rng.randrange(1, 6)))
                       for _ in range(rng.randrange(0, 50))})
        rng.shuffle(toks)
        toks.append(None)  # an id without a token
        self.tokens = toks
        aliases = None
        if rng.random() < 0.5:
            ids = lambda: rng.choice([rng.randrange(200), 2**31 + rng.randrange(5), 2**32 - 1 - rng.randrange(3)])
            aliases = {rng.randrange(len(toks)): [ids() for _ in range(rng.randrange(0, 4))]
                       for _ in range(rng.randrange(1, 5))}
        self.lexicon, self.aliases = lexicon, aliases
        self.ref = RefWalker(tables, ignored, literal, lexicon, aliases)
        common = dict(lexicon=lexicon, aliases=aliases)
        if lazy:
            self.walker = lazy_walker(pats, self.n_terminals, ignored, literal, toks, trim=trim,
                                      kinds=rng.choice(["dense", "nfa", "mixed"]), **common)
        else:
            self.walker = KernelWalker(build_trie(toks), ignored_mask=ignored, literal_mask=literal,
                                       **tables.kwargs(), **common)
        self.ignored, self.literal = ignored, literal

    def remainder(self):
        """A remainder that keeps the lexer alive, as a session would hand out."""
        rem = b""
        for _ in range(self.rng.randrange(0, 5)):
            nxt = rem + bytes([self.rng.choice(ALPHA)])
            try:
                self.ref.seed(nxt)
            except InternalFailure:
                continue
            rem = nxt
        return rem

    def a_mask(self):
        """An allowed mask over the pattern terminals, with noise words past N at times."""
        rng = self.rng
        words = mask([t for t in self.terms if rng.random() < 0.5], width_of(self.n_terminals))
        if rng.random() < 0.2:
            words.append(rng.getrandbits(64))
        return words


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
@pytest.mark.parametrize("seed", range(800))
def test_walk_equals_the_per_token_reference(seed, lazy):
    case = Case(seed, lazy)
    w = case.walker
    assert w.width == width_of(case.n_terminals)
    for _ in range(3):
        rem, a_mask = case.remainder(), case.a_mask()
        expect = case.ref.walk(case.tokens, rem, a_mask)
        assert walk(w, rem, a_mask) == expect
        check_payload(w, rem, a_mask, *expect)
    assert w.slice_stats() == (0, 0)


@pytest.mark.parametrize("seed", range(400))
def test_sliced_walk_equals_the_unsliced_walk(seed):
    case = Case(seed, lazy=False)
    rng = case.rng
    classes = sorted(set(rng.sample(ALPHA, rng.randrange(0, 3))))
    try:
        slices = build_slices(case.tokens, classes, case.aliases)
    except ValueError:  # alias-expanded slice ids repeat: not a valid slice table
        return
    w = KernelWalker(build_trie(case.tokens), ignored_mask=case.ignored, literal_mask=case.literal,
                     **case.tables.kwargs(), lexicon=case.lexicon, aliases=case.aliases, slices=slices)
    n = width_of(case.n_terminals)
    lex_terms = sum(1 << t for t in (case.lexicon or {}) if t < 64 * n)
    sliced = fallback = 0
    for _ in range(3):
        rem, a_mask = case.remainder(), case.a_mask()
        expect = case.ref.walk(case.tokens, rem, a_mask)
        a = sum(x << (64 * k) for k, x in enumerate(a_mask[:n]))
        holds = py_slice_proof(case.ref, case.ref.seed(rem)[1], a, lex_terms, classes)
        for _ in range(2):  # the second walk is a memo hit and counts as well
            assert walk(w, rem, a_mask) == expect
            sliced, fallback = sliced + holds, fallback + (not holds)
            assert w.slice_stats() == (sliced, fallback)
        check_payload(w, rem, a_mask, *expect)
        sliced, fallback = sliced + holds, fallback + (not holds)
        assert w.slice_stats() == (sliced, fallback)


# ---- strings whose characters are checked as UTF-8

# The interior of such a string is several states (a lead byte waits for its continuation bytes,
# an escape for its letters), so subtrees are taken whole by the group of states they stay in.
UTF8_PIECES = [b"a", b" ", b"1", b":", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xc3", b"\xe2\x82",
               b"\xf0\x9f", b"\xa9", b"\x82\xac", b"\x80", b"\xc0", b"\xff", b"\xe0\x80", b"\xed\xa0", b'"',
               b"\\", b"\\n", b"\\u00", b"e9", b"\x01"]


@pytest.fixture(scope="module")
def utf8_strings():
    """The JSON grammar of examples/grammars, whose strings check UTF-8, and tokens made of pieces
    of characters, whole ones, escapes and bytes that kill a string."""
    from host.compiler import compile_grammar, string_class
    g = compile_grammar((ROOT / "examples" / "grammars" / "json.lark").read_text(), start="document")
    rng = random.Random(7)
    toks = sorted({b"".join(rng.choice(UTF8_PIECES) for _ in range(rng.randrange(1, 5))) for _ in range(1500)})
    rng.shuffle(toks)
    return g, toks, sorted(string_class(g.dense, b'"'))


@pytest.mark.parametrize("remainder", [b'"', b'"\xc3', b'"\xe2\x82', b'"\xf0\x9f\x98', b'"\\', b'"\\u0', b'"ab\xe2',
                                       b'"a"', b"", b"-1"])
def test_utf8_string_walks_equal_the_reference_sliced_or_not(utf8_strings, remainder):
    g, toks, classes = utf8_strings
    ref = RefWalker(g.dense, g.ignored_mask, g.literal_mask)
    plain = dense_walker(g.dense, g.ignored_mask, g.literal_mask, toks)
    sliced = dense_walker(g.dense, g.ignored_mask, g.literal_mask, toks, slices=build_slices(toks, classes))
    n = len(g.dense.live[0])
    for a_mask in (mask(range(64 * n), n), mask([g.tables.terminals.index("STRING")], n), []):
        expect = ref.walk(toks, remainder, a_mask)
        assert walk(plain, remainder, a_mask) == expect
        assert walk(sliced, remainder, a_mask) == expect
        check_payload(plain, remainder, a_mask, *expect)


# ---- the worked cases of the walk

A, ABC, BD = 0, 1, 2
A_ABC_BD = [Lit(b"a"), Lit(b"abc"), Lit(b"bd")]


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
@pytest.mark.parametrize("remainder, tokens, allowed, ci, groups", [
    # d dies after ab: a is completed and bd lexed again from the start
    (b"", [b"abd"], {A, ABC, BD}, [], [([([1], 1)], [b"a"], b"bd", [0])]),
    # ab is pruned when abc is not allowed (nor ignored), and abd below it
    (b"", [b"abd", b"ab", b"a"], {A, BD}, [2], []),
    (b"", [b"ab", b"abc"], {A, ABC}, [0, 1], []),
    # the token continues the remainder's lexeme ...
    (b"ab", [b"c"], {ABC}, [0], []),
    # ... or cuts it: a is completed out of the remainder, bd lexed again
    (b"ab", [b"d"], {A, ABC, BD}, [], [([([1], 1)], [b"a"], b"bd", [0])]),
    (b"ab", [b"d"], {ABC, BD}, [], []),
    # dead with no accept point prunes the token and every longer one
    (b"", [b"c", b"ca", b"a"], {A, ABC, BD}, [2], []),
    (b"a", [b"x"], {A}, [], []),
])
def test_backtracking(lazy, remainder, tokens, allowed, ci, groups):
    a_mask = mask(allowed)
    if lazy:
        w = lazy_walker(A_ABC_BD, 3, [0], [0], tokens)
    else:
        w = dense_walker(compile_dense(A_ABC_BD, rng=random.Random(7)), tokens=tokens)
    assert walk(w, remainder, a_mask) == (ci, groups)


WS, NAME, EQ, HASH = 0, 1, 2, 3
WS_NAME_EQ = [Plus(Cls(b" ")), Plus(Cls(b"a-z")), Lit(b"="), Lit(b"#")]


@pytest.mark.parametrize("token, fate", [
    (b"  ", "ci"),     # ignored only, can still be an ignored terminal
    (b" ab", "ci"),    # an ignored lexeme, then an allowed partial
    (b"a ", "ci"),     # first terminal, then a partial that can still be ignored
    (b"a b", "cd"),    # first terminal, an ignored lexeme, a partial with no live ignored terminal
    (b"a=", "cd"),
    (b"a= ", "cd"),    # = after the first terminal sets cd: no way back to ci
    (b"a# ", "ci"),    # a lexeme whose candidates are all ignored leaves cd alone
    (b"a#b", "cd"),
    (b"=", None),      # = is neither allowed nor ignored
    (b" =", None),
    (b"=a", None),     # pruned before the first terminal, with the subtree
])
def test_ignored_lexemes_and_cd(token, fate):
    w = dense_walker(compile_dense(WS_NAME_EQ), ignored=mask({WS, HASH}), literal=mask({EQ, HASH}),
                     tokens=[token])
    ci, groups = walk(w, b"", mask({NAME}))
    got = "ci" if ci == [0] else "cd" if groups and groups[0][3] == [0] else None
    assert got == fate


TOKS = [b"a b", b"xy z", b"a=b", b"a ", b"q r", b"ab", b"a=c"]


def test_equal_keys_share_a_group_and_aliases_expand():
    # pre-order: a_, a_b, a=b, a=c, ab, q_r, xy_z
    aliases = {3: [2**32 - 1, 7, 7], 2: [], 5: [2**31]}
    w = dense_walker(compile_dense(WS_NAME_EQ), ignored=mask({WS}), literal=mask({EQ}), tokens=TOKS,
                     aliases=aliases)
    ci, groups = walk(w, b"", mask({NAME, EQ}))
    # ci sorted as unsigned numbers, duplicates kept, alias lists instead of their keys
    assert ci == [7, 7, 2**31, 2**32 - 1]
    # a_b, q_r and xy_z agree on candidates and live set: one group with the first member's lexemes;
    # a=b has an empty alias list and still forms its group, which a=c joins
    assert groups == [
        ([([2], 1), ([1], 1)], [b"a", b" "], b"b", [0, 4, 1]),
        ([([2], 1), ([4], 1)], [b"a", b"="], b"b", [6]),
    ]
    check_payload(w, b"", mask({NAME, EQ}), ci, groups)


@pytest.mark.parametrize("collector_on", [True, False], ids=["gc on", "gc off"])
def test_groups_sharing_a_lexeme_own_their_lists_and_the_collector_is_left_as_it_was(collector_on):
    w = dense_walker(compile_dense(WS_NAME_EQ), ignored=mask({WS}), literal=mask({EQ}),
                     tokens=[b"a b", b"a =", b"a c"])
    was_on = gc.isenabled()
    (gc.enable if collector_on else gc.disable)()
    try:
        _, groups = w.walk(b"", mask({NAME, EQ}))
        assert gc.isenabled() == collector_on
    finally:
        (gc.enable if was_on else gc.disable)()
    # both groups hold the lexeme "a" completed at the node "a "
    assert len(groups) == 2 and groups[0][1][0] == groups[1][1][0] == b"a"
    second = copy.deepcopy(groups[1])
    events, segments, _, ids = groups[0]
    events[0][0].append(99)
    events.append(None)
    segments[0] = b"z"
    ids.clear()
    assert groups[1] == second


@pytest.mark.parametrize("lexicon, groups", [
    # no lexicon: keys of candidates and live sets only
    (None, [[0, 4, 1], [2]]),
    # an empty lexicon keys admitted sets, fallbacks and prefix sets too, but filters nothing
    ({}, [[0, 4, 1], [2]]),
    # q is refused as a partial after the first terminal is not pruned, but its refused prefix
    # splits q_r from a_b; xy fails the prefix test before the first terminal
    ({NAME: [b"a", b"b", b"q"]}, [[0], [2], [4]]),
])
def test_lexicon_keys_split_groups(lexicon, groups):
    w = dense_walker(compile_dense(WS_NAME_EQ), ignored=mask({WS}), literal=mask({EQ}),
                     tokens=TOKS[:5], lexicon=lexicon)
    ci, got = walk(w, b"", mask({NAME, EQ}))
    assert ci == [3] and [g[3] for g in got] == groups


@pytest.mark.parametrize("literal, n_groups", [({9}, 2), (set(), 1)])
def test_ignored_fallback_prefers_literals_in_group_keys(literal, n_groups):
    # " " can be 4 or 9, "  " only 4, both ignored and refused by the lexicon: the events' admitted
    # sets agree and only the fallback, 9 when it is literal, tells them apart
    pats = [None, Plus(Cls(b"a-z"))] + [None] * 2 + [Plus(Cls(b" "))] + [None] * 4 + [Lit(b" ")]
    w = dense_walker(compile_dense(pats), ignored=mask({4, 9}), literal=mask(literal), tokens=[b"a b", b"a  b"],
                     lexicon={4: [], 9: []})
    ci, groups = walk(w, b"", mask({1}))
    assert ci == [] and len(groups) == n_groups


def test_empty_trie_and_no_token_found():
    t = compile_dense(A_ABC_BD)
    for tokens, a_mask in [([], mask({A})), ([b"a", b"ab"], [])]:
        w = dense_walker(t, tokens=tokens)
        assert w.walk(b"", a_mask) == (b"", [])
        assert w.walk_payload(b"", a_mask) == (b"", b"\x01\x01\x00\x00\x00\x00\x00\x00\x00")
    w = dense_walker(compile_dense(A_ABC_BD, n_terminals=300))
    assert w.walk_payload(b"a", [])[1] == b"\x01\x08\x00\x00\x00\x00\x00\x00\x00"


# ---- slices


NUM = [Plus(Cls(b"0-9")), Lit(b"+"), Plus(Cls(b"a-z"))]


def test_sliced_walk_merges_ids_as_unsigned_and_keeps_both_copies():
    t = compile_dense(NUM)
    # rest trie: 5 -> id 3 and 2**31 through aliases; the slice ids hold 3 and 2**32 - 1 themselves
    slices = (class_bitmap(b"0123456789"), id_buffer([3, -1]), build_trie([None, b"1+", b"5"]))
    w = dense_walker(t, tokens=[], aliases={2: [2**31, 3]}, slices=slices)
    assert walk(w, b"", mask({0})) == ([3, 3, 2**31, 2**32 - 1], [([([1], 1)], [b"1"], b"+", [1])])
    assert w.slice_stats() == (1, 0)
    # with nothing allowed the digits' live set misses the mask: the proof fails and the main
    # trie, empty here, is walked
    assert walk(w, b"", []) == ([], [])
    assert w.slice_stats() == (1, 1)


@pytest.mark.parametrize("slice_ids", [[*range(2000, 2100)], [7, *range(2000, 2100)]],
                         ids=["apart", "sharing an id"])
def test_sliced_walk_read_back_from_marks(slice_ids):
    # A rest trie dense enough to be read back from marked positions, all of it ci, merged with
    # slice ids; where one of them is a rest token's too, the merge keeps both copies.
    t = compile_dense(NUM)
    letters = [bytes(p) for n in (1, 2, 3) for p in itertools.product(b"abcdefghijklmnopqrstuvwxyz", repeat=n)]
    slices = (class_bitmap(b"0123456789"), id_buffer(slice_ids), build_trie(letters[:2000]))
    w = dense_walker(t, tokens=[], slices=slices)
    assert walk(w, b"", mask({0, 2})) == (sorted([*range(2000), *slice_ids]), [])
    assert w.slice_stats() == (1, 0)


def chain(k):
    """Tables where class byte a steps through k + 2 distinct states from the start."""
    return compile_dense([Seq(Lit(b"a" * k), Star(Cls(b"a"))), Lit(b"b")])


@pytest.mark.parametrize("tables, classes, lexicon, holds", [
    (chain(62), b"a", None, True),             # 64 states
    (chain(63), b"a", None, False),            # a 65th
    (chain(3), b"ab", None, False),            # b dies after the first a, though no token uses it
    (chain(3), b"", None, True),               # no class bytes: the start state alone
    (chain(3), b"a", {1: [b"b"]}, False),      # b is live at the start and has a lexicon key
    (chain(3), b"a", {}, True),
])
def test_slice_proof_bounds(tables, classes, lexicon, holds):
    toks = [b"a", b"aa", b"ab", b"aaaa", b"b"]
    kw = dict(ignored=[0], literal=[2], lexicon=lexicon)
    w = dense_walker(tables, tokens=toks, slices=build_slices(toks, classes), **kw)
    expect = walk(dense_walker(tables, tokens=toks, **kw), b"", mask({0, 1}))
    for n in (1, 2):
        assert walk(w, b"", mask({0, 1})) == expect
        assert w.slice_stats() == ((n, 0) if holds else (0, n))


def test_slice_stats_count_fresh_proofs_and_memo_hits():
    t = compile_dense(NUM)
    toks = [b"12", b"3", b"a", b"1a", b"+"]
    w = dense_walker(t, tokens=toks, literal=mask({1}), slices=build_slices(toks, b"0123456789"))
    plain = dense_walker(t, tokens=toks, literal=mask({1}))
    for rem, a_mask, stats in [(b"", mask({0, 1}), (1, 0)), (b"7", mask({0, 1}), (2, 0)),
                               (b"", mask({1}), (2, 1)), (b"", mask({0, 1}), (3, 1))]:
        assert walk(w, rem, a_mask) == walk(plain, rem, a_mask)
        assert w.slice_stats() == stats


# ---- failures during a walk


@pytest.mark.parametrize("remainder", [b"ax", b"c", b"abd"])
def test_dense_dying_remainder_is_an_internal_failure(remainder):
    w = dense_walker(compile_dense(A_ABC_BD, rng=random.Random(3)), tokens=[b"a", b"bd"])
    good = walk(w, b"ab", mask({ABC}))
    for call in (w.walk, w.walk_payload):
        internal_failure(lambda: call(remainder, mask({A})))
        assert walk(w, b"ab", mask({ABC})) == good
    # also over an empty trie, and with slices, where the remainder is seeded first
    w = dense_walker(compile_dense(A_ABC_BD), slices=build_slices([], b"a"))
    internal_failure(lambda: w.walk(remainder, mask({A})))
    assert w.slice_stats() == (0, 0)


def broken_tables():
    """Dense tables of `a` that break one invariant each: (name, kwargs)."""
    ok = compile_dense([Lit(b"a")])
    t = ok.kwargs()
    trans = list(struct.unpack(f"<{len(ok.trans) // 4}i", ok.trans))
    trans[ord("a")] = 9  # a state with no row anywhere
    return [
        ("trans into nowhere", dict(t, trans=struct.pack(f"<{len(trans)}i", *trans))),
        ("short trans", dict(t, trans=ok.trans[:4 * 256 + 4 * ord("a")])),
        ("no accept row", dict(t, accept=ok.accept[:4])),
        ("no live rows", dict(t, live=[])),
        ("no accepts_all rows", dict(t, accepts_all=t["accepts_all"][:1])),
        ("dfa_start outside", dict(t, dfa_start=5)),
        ("negative dfa_start", dict(t, dfa_start=-1)),
    ]


@pytest.mark.parametrize("name, tables", broken_tables(), ids=[n for n, _ in broken_tables()])
def test_broken_dense_tables_fail_internally(name, tables):
    # a walk that meets a bad entry fails; it never reads outside the tables
    w = KernelWalker(build_trie([b"aa", b"ab"]), ignored_mask=[0], literal_mask=[0], **tables)
    internal_failure(lambda: w.walk(b"", [1]))
    internal_failure(lambda: w.walk(b"", [1]))


def test_lazy_failures_become_the_lazy_value_error():
    pats = [Lit(b"a"), Lit(b"abc")]
    w = lazy_walker(pats, 2, [0], [0], [b"a", b"bc", b"abd"])
    dense = dense_walker(compile_dense(pats), tokens=[b"a", b"bc", b"abd"])
    for rem in (b"x", b"ax", b"abd"):
        for call in (w.walk, w.walk_payload):
            with pytest.raises(ValueError) as info:
                call(rem, [3])
            assert str(info.value) == LAZY_ABORT
        assert walk(w, b"ab", [3]) == walk(dense, b"ab", [3])


CAP = 262_144


def counter_scanner():
    """One dense component: class 0 steps state s to s + 1, class 1 (byte b) back to 0."""
    s = CAP + 1
    trans = array.array("i", [0]) * (2 * s)
    trans[0::2] = array.array("i", range(1, s + 1))
    trans[2 * s - 2] = -1
    if sys.byteorder != "little":
        trans.byteswap()
    blob = struct.pack("<BHI", 0, 2, s) + trans.tobytes() + b"\x01" * (2 * s)
    gclass_of = [1 if b == ord("b") else 0 for b in range(256)]
    return gclass_of, [blob], [[0, 1]]


def test_lazy_state_cap_then_only_cached_transitions_walk():
    w = KernelWalker(build_trie([b"a", b"aa"]), b"", b"", 1, [], [], 0, [0], [0],
                     lazy_scanner=counter_scanner())
    assert walk(w, b"a" * 10, [1]) == ([0, 1], [])
    # the remainder runs through product states 1 to CAP - 1; state CAP is one too many
    with pytest.raises(ValueError) as info:
        w.walk(b"a" * CAP, [1])
    assert str(info.value) == LAZY_ABORT
    # every transition of these walks is cached ...
    for rem in (b"", b"a" * 10, b"a" * (CAP - 3)):
        assert walk(w, rem, [1]) == ([0, 1], [])
    # ... these need one that is not: a from state CAP - 1, and b from state 20, which leads to
    # the interned start state
    for rem in (b"a" * (CAP - 1), b"a" * 20 + b"b"):
        with pytest.raises(ValueError) as info:
            w.walk(rem, [1])
        assert str(info.value) == LAZY_ABORT


# ---- threads and the interpreter lock


@pytest.fixture
def gpt2(gpt2_vocab):
    """The gpt2 vocabulary and its trie."""
    return gpt2_vocab


TEXT = [Plus(Cls(b"a-zA-Z")), Plus(Cls(b" \n")), Plus(Cls(b"0-9")), Lit(b"."), Lit(b","),
        Plus(Cls(b"^a-zA-Z0-9 \n.,"))]
TEXT_ARGS = dict(ignored_mask=mask([1]), literal_mask=mask([3, 4]), lexicon={4: [b","]},
                 aliases={10: [1, 2], 11: []})


def text_walker(nodes, lazy):
    return pattern_walker(TEXT, nodes, lazy, **TEXT_ARGS)


WALKS = [(b"", mask([0, 2, 3])), (b"ab", mask([0, 4])), (b"12", mask([2, 5])), (b" ", mask([1]))]


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
def test_two_threads_walking_one_walker_get_the_lone_result(gpt2, lazy):
    _, nodes = gpt2
    lone = text_walker(nodes, lazy)
    expect = [lone.walk(*args) for args in WALKS] + [lone.walk_payload(*args) for args in WALKS]
    shared = text_walker(nodes, lazy)  # fresh: a lazy one builds its states in both threads
    barrier = threading.Barrier(2)
    results = [None, None]

    def run(i):
        barrier.wait()
        got = {}
        for k in range(len(WALKS)) if i == 0 else reversed(range(len(WALKS))):
            got[k] = (shared.walk(*WALKS[k]), shared.walk_payload(*WALKS[k]))
        results[i] = [got[k][0] for k in range(len(WALKS))] + [got[k][1] for k in range(len(WALKS))]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == expect and results[1] == expect


def test_large_ci_is_sorted_as_unsigned(gpt2):
    tokens, nodes = gpt2
    aliases = {0: [2**32 - 1, 2**31], 5: [], 7: [7, 7], 40000: [2**31 + 5, 1]}
    w = KernelWalker(nodes, **compile_dense([Plus(Cls(b"^"))]).kwargs(), ignored_mask=[0], literal_mask=[0],
                     aliases=aliases)
    every = [x for i in range(len(tokens)) for x in aliases.get(i, [i])]
    assert walk(w, b"x", [1]) == (sorted(every), [])


def test_walk_releases_the_interpreter_lock(gpt2):
    _, nodes = gpt2
    w = KernelWalker(nodes, **compile_dense([Plus(Cls(b"^"))]).kwargs(), ignored_mask=[0], literal_mask=[0])
    ticks, stop = [0], threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            stop.wait(0.0001)  # blocks without the lock, so the walker thread gets it back at once

    # With a huge switch interval the walking thread keeps the lock unless a call gives it up:
    # the ticker can only move between the two reads while walk itself runs without the lock.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        seen = []
        for _ in range(200):
            before = ticks[0]
            w.walk(b"", [1])
            after = ticks[0]
            seen.append(after - before)
            if after > before:
                break
    finally:
        stop.set()
        ticker.join()
        sys.setswitchinterval(old)
    assert max(seen) > 0


# ---- walk's arguments


def test_walk_argument_conversions():
    w = dense_walker(compile_dense(A_ABC_BD), tokens=[b"c", b"d", b"a"])
    expect = w.walk(b"ab", [7])
    assert read_ids(expect[0]) == [0] and len(expect[1]) == 1
    for rem in (bytearray(b"ab"), [97, 98], (97, 98)):
        assert w.walk(rem, [7]) == expect
    assert w.walk(remainder=b"ab", a_mask=[7]) == expect
    # a mask longer than N words walks with its first N; an empty one allows nothing
    assert w.walk(b"ab", [7, 2**64 - 1, 5]) == expect
    assert w.walk(b"ab", []) == w.walk(b"ab", [0]) == (b"", [])
    assert w.walk_payload(b"ab", (7, 1))[0] == expect[0]


@pytest.mark.parametrize("call, error, text", [
    (lambda w: w.walk("ab", [1]), TypeError, "argument 'remainder': a str is not accepted as a sequence"),
    (lambda w: w.walk_payload("ab", [1]), TypeError, "argument 'remainder': a str is not accepted as a sequence"),
    (lambda w: w.walk(5, [1]), TypeError, "argument 'remainder': 'int' object cannot be cast as 'Sequence'"),
    (lambda w: w.walk([97, 256], [1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda w: w.walk([97, -1], [1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda w: w.walk([97.0], [1]), TypeError, "argument 'remainder': 'float' object cannot be interpreted as an integer"),
    (lambda w: w.walk(b"", "1"), TypeError, "argument 'a_mask': a str is not accepted as a sequence"),
    (lambda w: w.walk(b"", [-1]), OverflowError, "can't convert negative int to unsigned"),
    (lambda w: w.walk(b"", [2**64]), OverflowError, "int too big to convert"),
    # remainder is converted first
    (lambda w: w.walk("x", "y"), TypeError, "argument 'remainder': a str is not accepted as a sequence"),
    (lambda w: w.walk(b""), TypeError, "KernelWalker.walk() missing 1 required positional argument: 'a_mask'"),
])
def test_walk_argument_errors(call, error, text):
    w = dense_walker(compile_dense(A_ABC_BD), tokens=[b"a"])
    with pytest.raises(error) as info:
        call(w)
    assert type(info.value) is error and str(info.value) == text
    assert w.slice_stats() == (0, 0) and walk(w, b"", [1]) == ([0], [])


def test_width_is_read_only():
    w = dense_walker(compile_dense(A_ABC_BD, n_terminals=129))
    assert w.width == 4
    with pytest.raises(AttributeError):
        w.width = 1


# ---- construction


def a_tables(n_terminals=1):
    return compile_dense([Lit(b"a")], n_terminals=n_terminals).kwargs()


BASE = dict(nodes=build_trie([b"a"]), **a_tables(), ignored_mask=[0], literal_mask=[1])
LAZY = dict(BASE, trans=b"", accept=b"", accepts_all=[], live=[], dfa_start=0,
            lazy_scanner=compile_lazy([Lit(b"a")]))
SLICES = (class_bitmap(b"a"), id_buffer([0]), b"")
BAD_LAZY = ([0] * 255, [b""], [[0]])
BROKEN = pack_words([node_word(97, 0, 0)])


@pytest.mark.parametrize("kw, error, text", [
    # exact bytes, in parameter order
    (dict(BASE, nodes=bytearray(BASE["nodes"])), TypeError, "argument 'nodes': 'bytearray' object cannot be cast as 'bytes'"),
    (dict(BASE, nodes=memoryview(b"")), TypeError, "argument 'nodes': 'memoryview' object cannot be cast as 'bytes'"),
    (dict(BASE, trans=bytearray(), accept=[]), TypeError, "argument 'trans': 'bytearray' object cannot be cast as 'bytes'"),
    (dict(BASE, accept=[]), TypeError, "argument 'accept': 'list' object cannot be cast as 'bytes'"),
    (dict(BASE, accept=[], n_terminals="x"), TypeError, "argument 'accept': 'list' object cannot be cast as 'bytes'"),
    # the other conversions, in parameter order
    (dict(BASE, n_terminals="1"), TypeError, "argument 'n_terminals': 'str' object cannot be interpreted as an integer"),
    (dict(BASE, n_terminals=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(BASE, accepts_all="ab"), TypeError, "argument 'accepts_all': a str is not accepted as a sequence"),
    (dict(BASE, accepts_all=[[1.5]], live=5), TypeError, "argument 'accepts_all': 'float' object cannot be interpreted as an integer"),
    (dict(BASE, live=5), TypeError, "argument 'live': 'int' object cannot be cast as 'Sequence'"),
    (dict(BASE, dfa_start=2**31), OverflowError, "out of range integral type conversion attempted"),
    (dict(BASE, dfa_start=None), TypeError, "argument 'dfa_start': 'NoneType' object cannot be interpreted as an integer"),
    (dict(BASE, ignored_mask=[-1]), OverflowError, "can't convert negative int to unsigned"),
    (dict(BASE, literal_mask=None), TypeError, "argument 'literal_mask': 'NoneType' object cannot be cast as 'Sequence'"),
    (dict(BASE, lexicon=[], aliases=[]), TypeError, "argument 'lexicon': 'list' object cannot be cast as 'dict'"),
    (dict(BASE, aliases=[(1, [2])]), TypeError, "argument 'aliases': 'list' object cannot be cast as 'dict'"),
    (dict(BASE, aliases={-1: []}), OverflowError, "out of range integral type conversion attempted"),
    (dict(BASE, aliases={1: "ab"}), TypeError, "argument 'aliases': a str is not accepted as a sequence"),
    (dict(BASE, aliases={1: [2**32]}), OverflowError, "out of range integral type conversion attempted"),
    (dict(BASE, slices=list(SLICES), lazy_scanner=[]), TypeError, "argument 'slices': 'list' object cannot be cast as 'tuple'"),
    (dict(BASE, slices=SLICES[:2]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (dict(BASE, slices=(SLICES[0], "x", b"")), TypeError, "argument 'slices': a str is not accepted as a sequence"),
    (dict(BASE, lazy_scanner=list(BAD_LAZY)), TypeError, "argument 'lazy_scanner': 'list' object cannot be cast as 'tuple'"),
    (dict(BASE, lazy_scanner=BAD_LAZY + ([],)), ValueError, "expected tuple of length 3, but got tuple of length 4"),
    (dict(BASE, lazy_scanner=([70000], [], [])), OverflowError, "out of range integral type conversion attempted"),
    # every conversion comes before the lexicon is read
    (dict(BASE, lexicon={"3": []}, aliases=[]), TypeError, "argument 'aliases': 'list' object cannot be cast as 'dict'"),
    (dict(BASE, lexicon={-1: []}, slices=SLICES[:2]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    # lexicon contents: unnamed errors
    (dict(BASE, lexicon={"3": [b"a"]}), TypeError, "'str' object cannot be interpreted as an integer"),
    (dict(BASE, lexicon={-1: []}), OverflowError, "out of range integral type conversion attempted"),
    (dict(BASE, lexicon={0: b"ab"}), TypeError, "'int' object cannot be cast as 'Sequence'"),
    (dict(BASE, lexicon={0: ["ab"]}), TypeError, "a str is not accepted as a sequence"),
    (dict(BASE, lexicon={0: [[300]]}), OverflowError, "out of range integral type conversion attempted"),
    # then the slices, item by item
    (dict(BASE, lexicon={-1: []}, slices=([0] * 3, b"", b"")), OverflowError, "out of range integral type conversion attempted"),
    (dict(BASE, slices=([0] * 3, b"\0" * 6, b"\0" * 12)), ValueError, "slice class bitmap must be 4 u64 words (256 bits)"),
    (dict(BASE, slices=([0] * 5, b"", b"")), ValueError, "slice class bitmap must be 4 u64 words (256 bits)"),
    (dict(BASE, slices=([0] * 4, b"\0" * 6, b"\0" * 12)), ValueError, "ci byte buffer length must be a multiple of 4 (i32-le ids)"),
    (dict(BASE, slices=([0] * 4, id_buffer([5, 5]), b"\0" * 12)), ValueError, "slice ids must be strictly ascending (sorted-merge contract)"),
    (dict(BASE, slices=([0] * 4, id_buffer([7, 3]), b"")), ValueError, "slice ids must be strictly ascending (sorted-merge contract)"),
    (dict(BASE, slices=([0] * 4, id_buffer([-1, 3]), b"")), ValueError, "slice ids must be strictly ascending (sorted-merge contract)"),
    (dict(BASE, slices=([0] * 4, id_buffer([3, -1]), b"\0" * 12)), ValueError, "rest-trie byte buffer length must be a multiple of 8 (u64-le nodes)"),
    # slices before the lazy payload, the payload before the exclusions
    (dict(LAZY, slices=([0] * 3, b"", b""), lazy_scanner=BAD_LAZY), ValueError, "slice class bitmap must be 4 u64 words (256 bits)"),
    (dict(LAZY, trans=b"\0" * 4, slices=SLICES, lazy_scanner=BAD_LAZY), ValueError, "lazy scanner payload: gclass_of must have 256 entries"),
    (dict(LAZY, lazy_scanner=([0] * 256, [], [])), ValueError, "lazy scanner payload: component count exceeds n_terminals"),
    (dict(LAZY, lazy_scanner=([0] * 256, [b"\0\0"], [[0]])), ValueError, "truncated v7 blob"),
    (dict(LAZY, n_terminals=513, dfa_start=1, lazy_scanner=BAD_LAZY), ValueError, "lazy scanner payload: gclass_of must have 256 entries"),
    # the exclusions in order
    (dict(LAZY, trans=b"\0" * 4, slices=SLICES, dfa_start=1), ValueError, "lazy_scanner excludes dense trans/accept/accepts_all/live"),
    (dict(LAZY, accept=b"\0" * 4), ValueError, "lazy_scanner excludes dense trans/accept/accepts_all/live"),
    (dict(LAZY, accepts_all=[[]]), ValueError, "lazy_scanner excludes dense trans/accept/accepts_all/live"),
    (dict(LAZY, live=[[]]), ValueError, "lazy_scanner excludes dense trans/accept/accepts_all/live"),
    (dict(LAZY, slices=SLICES, dfa_start=1), ValueError, "lazy_scanner excludes slice tables"),
    (dict(LAZY, dfa_start=1, nodes=BROKEN, n_terminals=513), ValueError, "lazy_scanner requires dfa_start == 0"),
    # the width rule last, after the trie checks
    (dict(BASE, n_terminals=513), ValueError, "513 terminals exceeds the 512-terminal kernel bound"),
    (dict(BASE, n_terminals=2**64 - 1, lexicon={600: []}), ValueError, "18446744073709551615 terminals exceeds the 512-terminal kernel bound"),
    (dict(LAZY, n_terminals=1000), ValueError, "1000 terminals exceeds the 512-terminal kernel bound"),
])
def test_constructor_refusals_in_order(kw, error, text):
    with pytest.raises(error) as info:
        KernelWalker(**kw)
    assert type(info.value) is error and str(info.value) == text


@pytest.mark.parametrize("words, rest", [
    ([node_word(97, 0, 0)], False),                                          # size 0
    ([node_word(97, 0, 3), node_word(98, 1, 1)], False),                     # past the list
    ([node_word(97, None, 2), node_word(98, 0, 2), node_word(99, 1, 1)], False),  # past the parent
    ([node_word(97, None, 1), node_word(98, 0, 2**32 - 1)], False),          # size near 2**32
    ([node_word(97, 0, 2)], True),                                           # the rest trie too
])
def test_broken_tries_are_refused(words, rest):
    kw = dict(BASE, slices=(class_bitmap(b""), b"", pack_words(words))) if rest else dict(BASE, nodes=pack_words(words))
    with pytest.raises(ValueError, match="trie"):
        KernelWalker(**kw)
    with pytest.raises(ValueError, match="trie"):  # before the width rule
        KernelWalker(**dict(kw, n_terminals=513))


@pytest.mark.parametrize("n_terminals, width", [
    (0, 1), (1, 1), (64, 1), (65, 2), (128, 2), (129, 4), (256, 4), (257, 8), (512, 8),
])
def test_width_rule(n_terminals, width):
    w = KernelWalker(**dict(BASE, **a_tables(n_terminals)))
    assert w.width == width and w.slice_stats() == (0, 0)
    assert walk(w, b"", [1]) == ([0], [])
    lz = KernelWalker(**dict(LAZY, n_terminals=max(n_terminals, 1)))
    assert lz.width == width_of(max(n_terminals, 1))


def test_lexicon_key_bound_is_an_internal_failure():
    # key 63 fits width 1 and makes 63 a lexicon terminal: live at the start, it fails the proof
    t63 = compile_dense([None] * 63 + [Plus(Cls(b"a"))]).kwargs()
    for lexicon, stats in [({63: [b"a"]}, (0, 1)), ({62: []}, (1, 0)), ({}, (1, 0))]:
        w = KernelWalker(**dict(BASE, **t63, lexicon=lexicon, slices=SLICES))
        assert walk(w, b"", mask({63})) == ([0], []) and w.slice_stats() == stats
    err = internal_failure(lambda: KernelWalker(**dict(BASE, lexicon={64: []})))
    assert "64" in str(err)
    internal_failure(lambda: KernelWalker(**dict(LAZY, lexicon={64: []})))
    assert KernelWalker(**dict(BASE, n_terminals=65, lexicon={64: []})).width == 2


def test_accepted_shapes():
    # 13 bytes of nodes: one node; 7 bytes of trans: one transition (state 0 on byte 0)
    nodes = pack_words([node_word(0, 0, 1)]) + b"\xff" * 5
    w = KernelWalker(nodes, struct.pack("<i", 0) + b"\x01\x02\x03", struct.pack("<i", 0), 1, [[1]], [[1]], 0,
                     [], [1])
    assert walk(w, b"", [1]) == ([0], [])
    internal_failure(lambda: w.walk(b"\x01", [1]))  # no second transition
    # lazy: trans and accept of 1 to 3 bytes count as empty; bytearrays in slices and payload
    lz = KernelWalker(**dict(LAZY, trans=b"\0" * 3, accept=b"\0"))
    assert walk(lz, b"", [1]) == ([0], [])
    g, blobs, cmap = compile_lazy([Lit(b"a")])
    lz = KernelWalker(**dict(LAZY, lazy_scanner=(tuple(g), [bytearray(blobs[0])], cmap)))
    assert walk(lz, b"", [1]) == ([0], [])
    sliced = KernelWalker(**dict(BASE, **compile_dense([Plus(Cls(b"a"))]).kwargs(), aliases={0: [9]},
                                 slices=(class_bitmap(b"a"), bytearray(id_buffer([3, -1])), bytearray())))
    assert walk(sliced, b"", [1]) == ([3, 2**32 - 1], []) and sliced.slice_stats() == (1, 0)
    # masks and rows shorter or longer than N
    w = KernelWalker(**dict(BASE, **a_tables(70), ignored_mask=[], literal_mask=[1, 0, 1, 1]))
    assert walk(w, b"", [1, 0, 9]) == ([0], []) and walk(w, b"", []) == ([], [])
