"""Self-checks of the fixture builders in tests/support."""

import random
import re
import struct

import pytest

from host.lexer import Cls, Lit, Plus, compile_dense, compile_lazy, mask, terms_of
from host.slices import build_slices, class_bitmap, read_ids
from host.trie import build_trie, node_word, pack_words, preorder
from support import lexer
from support.frame_walk import frame_walk
from support.ref_walk import InternalFailure, RefWalker
from support.trie import decode_tokens, decode_trie

ALPHA = b"ab0 "


def random_pattern(rng):
    """A random pattern over a small alphabet."""
    return lexer.random_pattern(rng, ALPHA, [b"a-b", b"0", b"^a", b" ", b"a0"], 2)


def random_vocab(rng, n):
    """Distinct random tokens over the alphabet (plus a hole)."""
    toks = {bytes(rng.choice(ALPHA) for _ in range(rng.randrange(1, 5))) for _ in range(n)}
    out = sorted(toks)
    rng.shuffle(out)
    return out + [None]


# tries


@pytest.mark.parametrize("seed", range(20))
def test_trie_round_trip(seed):
    rng = random.Random(seed)
    toks = random_vocab(rng, 30)
    nodes = build_trie(toks)
    decoded = decode_trie(nodes)
    assert decode_tokens(nodes) == {i: t for i, t in enumerate(toks) if t}
    # one node per distinct prefix, in ascending byte order (pre-order)
    prefixes = sorted({t[:k] for t in toks if t for k in range(1, len(t) + 1)})
    assert [p for p, _, _ in decoded] == prefixes
    assert [toks[i] for i in preorder(toks)] == sorted(t for t in toks if t)
    for path, _, size in decoded:
        assert size == sum(1 for p in prefixes if p.startswith(path))


def test_trie_word_layout():
    nodes = build_trie([b"ab", b"a", b"b"])
    assert struct.unpack("<3Q", nodes) == (
        ord("a") | 2 << 8 | 2 << 32,  # token 1, subtree a, ab
        ord("b") | 1 << 8 | 1 << 32,  # token 0
        ord("b") | 3 << 8 | 1 << 32,  # token 2
    )
    assert build_trie([]) == b""


@pytest.mark.parametrize("words", [
    [node_word(97, 0, 0)],                          # size 0
    [node_word(97, 0, 3), node_word(98, 1, 1)],     # past the list
    [node_word(97, None, 2), node_word(98, 0, 2), node_word(99, 1, 1)],  # past the parent
])
def test_decode_refuses_broken_tries(words):
    with pytest.raises(ValueError):
        decode_trie(pack_words(words))


def test_trie_refuses_repeated_bytes():
    with pytest.raises(ValueError):
        build_trie([b"x", b"y", b"x"])


# dense tables


def run_dense(t, s):
    """State after s, or None when the lexer dies."""
    trans = struct.unpack(f"<{len(t.trans) // 4}i", t.trans)
    state = t.dfa_start
    for b in s:
        state = trans[state * 256 + b]
        if state < 0:
            return None
    return state


@pytest.mark.parametrize("trim", [True, False])
@pytest.mark.parametrize("seed", range(25))
def test_dense_tables_match_re(seed, trim):
    rng = random.Random(seed)
    pats = [random_pattern(rng) for _ in range(rng.randrange(1, 5))]
    t = compile_dense(pats, trim=trim, rng=rng)
    res = [re.compile(p.regex()) for p in pats]
    trans = struct.unpack(f"<{len(t.trans) // 4}i", t.trans)
    accept = struct.unpack(f"<{len(t.accept) // 4}i", t.accept)
    n_states = len(accept)
    assert len(trans) == 256 * n_states == 256 * len(t.live) == 256 * len(t.accepts_all)
    # live: the terminals accepted somewhere reachable, the state itself included
    reach_acc = [set(terms_of(r)) for r in t.accepts_all]
    for _ in range(n_states):
        for s in range(n_states):
            for b in range(256):
                if trans[s * 256 + b] >= 0:
                    reach_acc[s] |= reach_acc[trans[s * 256 + b]]
    assert [set(terms_of(r)) for r in t.live] == reach_acc
    if trim:
        assert all(terms_of(r) for r in t.live[:t.dfa_start] + t.live[t.dfa_start + 1:])
    for _ in range(200):
        s = bytes(rng.choice(ALPHA) for _ in range(rng.randrange(0, 7)))
        state = run_dense(t, s)
        matched = [i for i, r in enumerate(res) if r.fullmatch(s)]
        if state is None:
            assert not matched
            continue
        assert terms_of(t.accepts_all[state]) == matched
        assert accept[state] == (matched[0] if matched else -1)


def test_dense_tables_accept_and_live():
    t = compile_dense([Lit(b"a"), Lit(b"abc"), None], n_terminals=70)
    assert len(t.live[0]) == 2  # width 2 for 70 terminals
    s_a, s_ab = run_dense(t, b"a"), run_dense(t, b"ab")
    assert terms_of(t.accepts_all[s_a]) == [0] and terms_of(t.live[s_a]) == [0, 1]
    assert terms_of(t.accepts_all[s_ab]) == [] and terms_of(t.live[s_ab]) == [1]
    assert run_dense(t, b"b") is None and run_dense(t, b"ac") is None


# lazy payload: a small product scanner over the blobs, stepped beside the dense tables


def parse_component(blob):
    """(kind, n_classes, step(state, c) -> state or None, accepting, live, start) of a blob."""
    kind, c = struct.unpack_from("<BH", blob)
    if kind == 0:
        (s,) = struct.unpack_from("<I", blob, 3)
        trans = struct.unpack_from(f"<{s * c}i", blob, 7)
        flags = blob[7 + 4 * s * c:]
        assert len(flags) == 2 * s
        return (c, lambda st, k: None if trans[st * c + k] < 0 else trans[st * c + k],
                lambda st: flags[st] != 0, lambda st: flags[s + st] != 0, 0)
    s, final, w = struct.unpack_from("<III", blob, 3)
    assert w == -(-s // 64)
    words = struct.unpack_from(f"<{2 * w}Q", blob, 15)
    to_set = lambda ws: frozenset(i for i in range(64 * w) if ws[i // 64] >> (i % 64) & 1)
    live_set, start = to_set(words[:w]), to_set(words[w:])
    offsets = struct.unpack_from(f"<{s * c + 1}I", blob, 15 + 16 * w)
    dests = struct.unpack_from(f"<{offsets[-1]}I", blob, 19 + 16 * w + 4 * s * c)
    assert len(blob) == 15 + 16 * w + 4 * (s * c + 1) + 4 * offsets[-1]
    assert all(a <= b for a, b in zip(offsets, offsets[1:])) and all(d < s for d in dests)

    def step(st, k):
        nxt = frozenset(d for m in st for d in dests[offsets[m * c + k]:offsets[m * c + k + 1]])
        return nxt or None

    return c, step, lambda st: final in st, lambda st: bool(st & live_set), start


@pytest.mark.parametrize("kinds", ["dense", "nfa", "mixed"])
@pytest.mark.parametrize("trim", [True, False])
@pytest.mark.parametrize("seed", range(15))
def test_lazy_payload_lexes_as_dense(seed, trim, kinds):
    rng = random.Random(seed)
    pats = [random_pattern(rng) if rng.random() < 0.9 else None for _ in range(rng.randrange(1, 5))]
    t = compile_dense(pats, trim=trim)
    gclass_of, blobs, cmap = compile_lazy(pats, kinds=kinds, trim=trim)
    assert len(gclass_of) == 256 and len(blobs) == len(cmap) == len(pats)
    comps = [parse_component(b) for b in blobs]
    n_g = max(gclass_of) + 1
    for (c, *_), row in zip(comps, cmap):
        assert len(row) == n_g and all(x < c for x in row)
    for _ in range(200):
        s = bytes(rng.choice(ALPHA + b"z") for _ in range(rng.randrange(0, 7)))
        key = {i: comp[4] for i, comp in enumerate(comps)}
        for b in s:
            key = {i: comps[i][1](st, cmap[i][gclass_of[b]]) for i, st in key.items()}
            key = {i: st for i, st in key.items() if st is not None}
            if not key:
                break
        state = run_dense(t, s)
        if not key:
            assert state is None
            continue
        assert state is not None
        assert terms_of(t.accepts_all[state]) == sorted(i for i, st in key.items() if comps[i][2](st))
        assert terms_of(t.live[state]) == sorted(i for i, st in key.items() if comps[i][3](st))


# slices


def test_slices_split_the_vocabulary():
    toks = [b"12", b"a", b"1a", None, b"7", b"", b"x9"]
    bitmap, ids, rest = build_slices(toks, b"0123456789", aliases={4: [9, 8]})
    assert bitmap == class_bitmap(range(48, 58)) == [0x3FF << 48, 0, 0, 0]
    assert read_ids(ids) == [0, 8, 9]
    assert decode_tokens(rest) == {1: b"a", 2: b"1a", 6: b"x9"}
    with pytest.raises(ValueError):
        build_slices(toks, b"0123456789", aliases={4: [0]})


# reference walk: the worked cases of the walk's definition

A_ABC_BD = [Lit(b"a"), Lit(b"abc"), Lit(b"bd")]


def ref(pats, ignored=(), literal=(), lexicon=None, aliases=None, n_terminals=None):
    """A RefWalker over the dense tables of the patterns."""
    return RefWalker(compile_dense(pats, n_terminals=n_terminals), mask(ignored), mask(literal), lexicon, aliases)


def kind(f):
    """'ci', 'cd' or None (pruned) of a fate."""
    return f and f[0]


@pytest.mark.parametrize("remainder, token, allowed, expect", [
    # a dies after ab: a is completed, bd lexed again from the start
    (b"", b"abd", {0, 1, 2}, ("cd", [b"a"], b"bd")),
    # the prefix ab is pruned when abc is not allowed, and abd with it
    (b"", b"abd", {0, 2}, None),
    (b"", b"ab", {0, 1}, "ci"),
    # the token continues the remainder's lexeme
    (b"ab", b"c", {1}, "ci"),
    (b"ab", b"d", {0, 1, 2}, ("cd", [b"a"], b"bd")),
    (b"ab", b"d", {1, 2}, None),  # a is neither allowed nor ignored
    (b"", b"c", {0, 1, 2}, None),  # dead with no accept point
])
def test_ref_backtracking(remainder, token, allowed, expect):
    f = ref(A_ABC_BD).fate(token, remainder, mask(allowed))
    if isinstance(expect, tuple):
        _, events, partial, _ = f
        assert (kind(f), [e.lexeme for e in events], partial) == expect
    else:
        assert kind(f) == expect


WS, NAME, EQ, HASH = 0, 1, 2, 3
WS_NAME_EQ = [Plus(Cls(b" ")), Plus(Cls(b"a-z")), Lit(b"="), Lit(b"#")]


@pytest.mark.parametrize("token, expect", [
    (b"  ", "ci"),     # ignored only, still an ignored terminal
    (b" ab", "ci"),    # an ignored lexeme, then an allowed partial
    (b"a ", "ci"),     # first terminal, then a partial that can still be ignored
    (b"a b", "cd"),    # first terminal, ignored lexeme, non-ignored partial
    (b"a=", "cd"),
    (b"a= ", "cd"),    # = after the first terminal sets cd: no way back to ci
    (b"a# ", "ci"),    # a lexeme whose candidates are all ignored leaves cd alone
    (b"a#b", "cd"),
    (b"=", None),      # = is not allowed
    (b" =", None),
])
def test_ref_ignored_and_cd(token, expect):
    f = ref(WS_NAME_EQ, ignored={WS, HASH}, literal={EQ}).fate(token, b"", mask({NAME}))
    assert kind(f) == expect


TOKS = [b"a b", b"xy z", b"a=b", b"a ", b"q r", b"ab"]


def test_ref_groups_share_keys_and_expand_aliases():
    r = ref(WS_NAME_EQ, ignored={WS}, literal={EQ}, aliases={3: [7, 7, 1], 2: []})
    ci, groups = r.walk(TOKS, b"", mask({NAME, EQ}))
    assert ci == [1, 5, 7, 7]
    # pre-order a_b, a=b, q_r, xy_z: three tokens share the first key, whose
    # group keeps its first member's lexemes; an empty alias list still forms a group
    assert groups == [
        ([([2], 1), ([1], 1)], [b"a", b" "], b"b", [0, 4, 1]),
        ([([2], 1), ([4], 1)], [b"a", b"="], b"b", []),
    ]


def test_ref_lexicon_keys():
    r = ref(WS_NAME_EQ, ignored={WS}, literal={EQ}, lexicon={NAME: [b"a", b"b", b"q"]})
    ci, groups = r.walk(TOKS, b"", mask({NAME, EQ}))
    # ab and xy fail the prefix test before the first terminal; r after it is not tested
    # but its refused prefix splits q_r from a_b
    assert ci == [3]
    assert [(g[1], g[2], g[3]) for g in groups] == [
        ([b"a", b" "], b"b", [0]), ([b"a", b"="], b"b", [2]), ([b"q", b" "], b"r", [4])]


@pytest.mark.parametrize("cand, allowed, ignored, literal, lexicon, expect", [
    ({2, 7}, {2, 7}, set(), {7}, None, 7),
    ({2, 7}, {2, 7}, set(), {7}, {7: [b"y"]}, 2),
    ({2, 7}, {2, 7}, set(), {7}, {7: [b"y"], 2: []}, None),
    ({2, 4, 7}, {2, 7}, {4}, {7}, {7: [b"y"], 2: []}, 4),
    ({4, 9}, set(), {4, 9}, {9}, None, 9),
    ({4, 9}, set(), {4, 9}, set(), None, 4),
    ({3}, {3}, {3}, set(), {3: []}, 3),  # refused as allowed, taken as ignored
    ({5}, {5}, set(), set(), {}, 5),     # an empty lexicon filters nothing
])
def test_ref_pick_viable(cand, allowed, ignored, literal, lexicon, expect):
    r = ref([None] * 10, ignored=ignored, literal=literal, lexicon=lexicon)
    assert r.pick_viable(sum(1 << t for t in cand), b"x", sum(1 << t for t in allowed)) == expect


def test_ref_partial_viable_through_ignored():
    r = ref([Plus(Cls(b"a-z")), Plus(Cls(b"a-z "))], ignored={1}, lexicon={0: [b"q"]})
    s = r.tr(r.start, ord("a"))
    assert r.partial_viable(b"a", s, 0b11) and not r.partial_viable(b"a", s, 0b01)


def test_ref_group_key_layout():
    r = ref([None] * 5 + [Lit(b"p")], lexicon={3: [b"x"]})
    ev = r.event(b"x", 1 << 3)
    assert (ev.admitted, ev.win) == (1 << 3, -1)
    key = r.group_key([ev], b"", r.start)
    assert key == bytes.fromhex("0800000000000000" "ffffffffffffffff" "01"
                                "2000000000000000" "2000000000000000" "00")
    # without a lexicon: cand per event, then live; 16E + 16 bytes at width 2
    r2 = ref([None] * 5 + [Lit(b"p")], n_terminals=100)
    assert len(r2.group_key([r2.event(b"x", 8)] * 3, b"", r2.start)) == 64


def test_ref_dying_remainder_is_an_internal_failure():
    r = ref(A_ABC_BD)
    for remainder, tokens in [(b"ax", []), (b"ba", [b"a"])]:  # dies inside, dies on the last byte
        with pytest.raises(InternalFailure):
            r.walk(tokens, remainder, mask({0}))


@pytest.mark.parametrize("seed", range(300))
def test_per_token_reference_equals_the_trie_walk(seed):
    rng = random.Random(seed)
    n_terms = rng.randrange(1, 6)
    pats = [random_pattern(rng) for _ in range(n_terms)]
    tables = compile_dense(pats, trim=rng.random() < 0.7, rng=rng,
                           n_terminals=rng.choice([n_terms, 70]))
    pick = lambda: {t for t in range(n_terms) if rng.random() < 0.4}
    lexicon = rng.choice([None, {}, {t: [bytes(rng.choice(ALPHA) for _ in range(rng.randrange(0, 3)))
                                         for _ in range(rng.randrange(0, 3))] for t in pick()}])
    toks = random_vocab(rng, rng.randrange(1, 40))
    aliases = {rng.randrange(len(toks)): [rng.randrange(100) for _ in range(rng.randrange(0, 3))]
               for _ in range(rng.randrange(0, 3))}
    r = RefWalker(tables, mask(pick(), 2), mask(pick(), 2), lexicon, aliases)
    remainder = b""
    for _ in range(rng.randrange(0, 4)):
        nxt = remainder + bytes([rng.choice(ALPHA)])
        if run_dense(tables, nxt) is not None:
            remainder = nxt
    a_mask = mask(pick(), 2)
    ci, groups, _ = frame_walk(r, build_trie(toks), remainder, a_mask)
    assert (ci, groups) == r.walk(toks, remainder, a_mask)
