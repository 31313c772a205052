"""The walk's shortcuts against the per-token reference: subtrees whose bytes all loop on a lexer
state are taken whole (aliases, lexicon, ignored runs after the first terminal, a lazy scanner's
cache, broken tables); and parallel ranges that start inside a subtree against the sequential
walk."""

import random
import struct

import pytest

from host.lexer import Cls, Lit, Opt, Plus, Seq, Star, compile_dense, mask
from host.slices import read_ids
from host.trie import build_trie
from support.ref_walk import RefWalker
from support.walkers import pattern_walker
from veltra_core import KernelWalker

WORD, WS, NUM, STR, COLON, COMMA = range(6)
PATS = [Plus(Cls(b"a-z")), Plus(Cls(b" ")), Seq(Opt(Lit(b"-")), Plus(Cls(b"0-9"))),
        Seq(Lit(b'"'), Star(Cls(b'^"')), Lit(b'"')), Lit(b":"), Lit(b",")]
IGNORED = mask([WS])
LITERAL = mask([COLON, COMMA])
# long runs of bytes that loop on one state (letters, spaces, digits, string bytes) and a few
# that leave it
RUNS = [b"a", b"b", b" ", b"1", b'"', b":", b"-", b"\xc3"]
REMAINDERS = [b"", b'"', b'"ab', b"ab", b" ", b"12", b'"k"', b"-"]


def tokens(rng, n):
    """Distinct tokens built from runs, so that big subtrees stay in one lexer state."""
    out = set()
    while len(out) < n:
        t = b"".join(rng.choice(RUNS) * rng.choice([1, 1, 2, 5, 9]) for _ in range(rng.randrange(1, 4)))
        out.add(t[:12])
    toks = sorted(out)
    rng.shuffle(toks)
    return toks


def walker(toks, lazy, **kw):
    return pattern_walker(PATS, toks, lazy, IGNORED, LITERAL, **kw)


def walk(w, rem, a_mask):
    ci, groups = w.walk(rem, a_mask)
    return read_ids(ci), groups


def random_aliases(rng, toks):
    return {rng.randrange(len(toks)): [rng.choice([3, 3, 2**31, 2**32 - 1]) for _ in range(rng.randrange(0, 4))]
            for _ in range(len(toks) // 3)}


CONFIGS = {
    "plain": {},
    # repeated, empty and high alias lists inside subtrees that are taken whole
    "aliases": {"aliases": "random"},
    # the lexicon decides the partial test of WORD and NUM: their loops may not be taken whole
    "lexicon": {"lexicon": {WORD: [b"ab", b"abba", b"b"], NUM: [b"11"]}},
    "empty lexicon": {"lexicon": {}},
}


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("seed", range(12))
def test_subtrees_taken_whole_equal_the_reference(seed, config, lazy):
    rng = random.Random(seed)
    toks = tokens(rng, rng.choice([30, 300]))
    kw = dict(CONFIGS[config])
    if kw.get("aliases") == "random":
        kw["aliases"] = random_aliases(rng, toks)
    ref = RefWalker(compile_dense(PATS), IGNORED, LITERAL, kw.get("lexicon"), kw.get("aliases"))
    w = walker(toks, lazy, **kw)
    for rem in REMAINDERS:
        a_mask = mask(rng.sample(range(len(PATS)), rng.randrange(0, len(PATS) + 1)))
        expect = ref.walk(toks, rem, a_mask)
        # a fresh lazy walker builds its states during the first walk; the second trusts them
        assert walk(w, rem, a_mask) == expect, rem
        assert walk(w, rem, a_mask) == expect, rem


def test_ignored_runs_after_the_first_terminal():
    # "x" completes the string: after it, runs of spaces are ci (the partial can still be
    # ignored) and runs of letters are CD
    toks = [b'x"' + b" " * k for k in range(1, 12)] + [b'x" ' + b"a" * k for k in range(1, 12)]
    ref = RefWalker(compile_dense(PATS), IGNORED, LITERAL)
    for lazy in (False, True):
        w = walker(toks, lazy)
        for _ in range(2):
            got = walk(w, b'"', mask([STR]))
            assert got == ref.walk(toks, b'"', mask([STR]))
            assert len(got[0]) == 11 and sum(len(g[3]) for g in got[1]) == 11


def test_broken_rows_inside_a_loop_fail_as_before():
    # the string state loops on every byte but one whose entry names a state without rows; a
    # subtree holding that byte must still be walked to the failure, one without it taken whole
    t = compile_dense(PATS)
    trans = list(struct.unpack(f"<{len(t.trans) // 4}i", t.trans))
    body = trans[trans[t.dfa_start * 256 + ord('"')] * 256 + ord("a")]
    assert trans[body * 256 + ord("a")] == body
    trans[body * 256 + ord("q")] = len(t.accept) // 4 + 7
    broken = dict(t.kwargs(), trans=struct.pack(f"<{len(trans)}i", *trans))
    clean = [b'"' + b"a" * k for k in range(1, 9)]
    ok = KernelWalker(build_trie(clean), ignored_mask=IGNORED, literal_mask=LITERAL, **broken)
    assert read_ids(ok.walk(b"", mask([STR]))[0]) == list(range(8))
    bad = KernelWalker(build_trie(clean + [b'"aaaq']), ignored_mask=IGNORED, literal_mask=LITERAL, **broken)
    with pytest.raises(BaseException) as info:
        bad.walk(b"", mask([STR]))
    assert not isinstance(info.value, Exception)


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
@pytest.mark.parametrize("config", CONFIGS)
def test_ranges_that_start_inside_subtrees_equal_the_sequential_walk(monkeypatch, config, lazy):
    # big subtrees of runs: the parallel walk cuts them below the top level, and each range first
    # replays the path down to its first node, whose ancestors may be taken whole or be CD
    rng = random.Random(7)
    toks = tokens(rng, 900)
    kw = dict(CONFIGS[config])
    if kw.get("aliases") == "random":
        kw["aliases"] = random_aliases(rng, toks)
    w = walker(toks, lazy, **kw)
    walks = [(rem, mask(rng.sample(range(len(PATS)), rng.randrange(1, len(PATS) + 1)))) for rem in REMAINDERS]
    monkeypatch.delenv("VELTRA_WALK_THREADS", raising=False)
    sequential = [(w.walk(*args), w.walk_payload(*args)) for args in walks]
    for threads in ("2", "3", "8"):
        monkeypatch.setenv("VELTRA_WALK_THREADS", threads)
        for par_min in ("0", "64"):
            monkeypatch.setenv("VELTRA_WALK_PAR_MIN", par_min)
            assert [(w.walk(*args), w.walk_payload(*args)) for args in walks] == sequential, (threads, par_min)
