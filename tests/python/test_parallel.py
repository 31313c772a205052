"""The parallel walk on the walk pool: equal to the sequential walk, failures on workers, fork,
and the pool's workers as /proc shows them (count, nice value, rebuilds)."""

import os
import random
import struct
import threading
import time
from pathlib import Path

import pytest

from host.lexer import Cls, Lit, Opt, Plus, Seq, Star, compile_dense, mask
from host.trie import build_trie, node_word, pack_words
from support.child import ASAN, FORK_UNDER_ASAN, in_child
from support.ref_walk import InternalFailure, RefWalker
from support.walkers import pattern_walker
from veltra_core import KernelWalker

LAZY_ABORT = "veltra_core lazy walk aborted (state intern cap exceeded)"
ENV = ("VELTRA_WALK_THREADS", "VELTRA_WALK_PAR_MIN", "VELTRA_WALK_NICE")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)


# ---- the machine and the process


def processors():
    """Processors this process may use: the affinity mask, cut by a cgroup CPU quota."""
    n = len(os.sched_getaffinity(0))

    def quota(path):
        try:
            if path.name == "cpu.max":
                q, p = path.read_text().split()
                return None if q == "max" else max(int(q) // int(p), 1)
            q = int(path.read_text())
            p = int((path.parent / "cpu.cfs_period_us").read_text())
            return None if q <= 0 else max(q // p, 1)
        except (OSError, ValueError, ZeroDivisionError):
            return None

    for line in Path("/proc/self/cgroup").read_text().splitlines():
        hid, ctrls, path = line.split(":", 2)
        if hid == "0" and not ctrls:
            roots, name = ["/sys/fs/cgroup"], "cpu.max"
        elif "cpu" in ctrls.split(","):
            roots, name = ["/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"], "cpu.cfs_quota_us"
        else:
            continue
        parts = [p for p in path.split("/") if p]
        for root in roots:
            for k in range(len(parts), -1, -1):
                q = quota(Path(root, *parts[:k], name))
                if q is not None:
                    n = min(n, q)
    return n


PROCS = processors()
needs_pool = pytest.mark.skipif(PROCS < 2, reason="fewer than 2 processors: no pool")


def nice_of(tid):
    """The nice value of a thread of this process (field 19 of its stat)."""
    return int(Path(f"/proc/self/task/{tid}/stat").read_text().rsplit(")", 1)[1].split()[16])


def own_nice():
    return nice_of(threading.get_native_id())


def workers():
    """{tid: nice} of this process's threads that are not Python threads (the pool's workers)."""
    # after a fork, threading still gives the forking thread its id in the parent
    python = {t.native_id for t in threading.enumerate()} | {threading.get_native_id()}
    out = {}
    for tid in map(int, os.listdir("/proc/self/task")):
        if tid in python:
            continue
        try:
            out[tid] = nice_of(tid)
        except FileNotFoundError:  # a worker that just stopped
            continue
    return out


def settled_workers(count, nice=None):
    """workers() once `count` remain, all at `nice` if given, or as they are after 5 s.

    A replaced pool's threads take a moment to leave /proc, and a new worker sets its nice
    value only once it runs.
    """
    deadline = time.monotonic() + 5
    while True:
        got = workers()
        if len(got) == count and (nice is None or set(got.values()) == {nice}):
            return got
        if time.monotonic() > deadline:
            return got
        time.sleep(0.005)


def assert_child(fn, timeout=30):
    code, text = in_child(fn, timeout)
    assert code == 0, text


def assert_equal(a, b):
    assert a == b


# ---- walkers

WORD, WS, NUM, STR, LBRACE, RBRACE, COMMA, COLON, TRUE, NULL = range(10)
JSONISH = [Plus(Cls(b"a-z")), Plus(Cls(b" \n")), Seq(Opt(Lit(b"-")), Plus(Cls(b"0-9"))),
           Seq(Lit(b'"'), Star(Cls(b'^"')), Lit(b'"')), Lit(b"{"), Lit(b"}"), Lit(b","), Lit(b":"),
           Lit(b"true"), Lit(b"null")]
IGNORED = mask([WS])
LITERAL = mask([LBRACE, RBRACE, COMMA, COLON, TRUE, NULL])
ALPHA = b'abtrunl019 -"{},:'


def make_walker(tokens, lazy, n_terminals=len(JSONISH), **kw):
    return pattern_walker(JSONISH, tokens, lazy, IGNORED, LITERAL, n_terminals=n_terminals, **kw)


def both(w, rem, a_mask):
    """walk and walk_payload, whole: ci bytes, group tuples, blob."""
    return w.walk(rem, a_mask), w.walk_payload(rem, a_mask)


REF = RefWalker(compile_dense(JSONISH), IGNORED, LITERAL)


def live_remainder(rng):
    """A remainder on which the lexer stays alive."""
    rem = b""
    for _ in range(rng.randrange(0, 4)):
        nxt = rem + bytes([rng.choice(ALPHA)])
        try:
            REF.seed(nxt)
        except InternalFailure:
            break
        rem = nxt
    return rem


class Case:
    """A random vocabulary over many first bytes, with aliases, lexicon and masks."""

    def __init__(self, seed, lazy):
        rng = random.Random(seed)
        self.tokens = sorted({bytes(rng.choice(ALPHA) for _ in range(rng.randrange(1, 7)))
                              for _ in range(rng.randrange(20, 400))})
        rng.shuffle(self.tokens)
        self.tokens.append(None)
        n_terminals = rng.choice([10, 10, 70, 130])
        kw = {}
        if rng.random() < 0.5:
            big = lambda: rng.choice([rng.randrange(500), 2**31 + rng.randrange(3), 2**32 - 1 - rng.randrange(3)])
            kw["aliases"] = {rng.randrange(len(self.tokens)): [big() for _ in range(rng.randrange(0, 4))]
                             for _ in range(rng.randrange(1, 8))}
        if rng.random() < 0.4:
            kw["lexicon"] = {WORD: [b"ab", b"true", b"nul"], NUM: [b"1", b"10"]}
        self.walker = make_walker(self.tokens, lazy, n_terminals, **kw)
        self.n_nodes = len(build_trie(self.tokens)) // 8
        words = -(-n_terminals // 64)
        self.walks = [(live_remainder(rng), mask(rng.sample(range(10), rng.randrange(0, 11)), words))
                      for _ in range(4)]


# ---- parallel equals sequential


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
@pytest.mark.parametrize("seed", range(16))
def test_parallel_walk_equals_sequential(monkeypatch, seed, lazy):
    case = Case(seed, lazy)
    w, n = case.walker, case.n_nodes
    sequential = [both(w, *args) for args in case.walks]
    for threads in range(2, 9):
        monkeypatch.setenv("VELTRA_WALK_THREADS", str(threads))
        for par_min in (0, 1, 2, 9, n, n + 1, None):
            if par_min is None:
                monkeypatch.delenv("VELTRA_WALK_PAR_MIN")
            else:
                monkeypatch.setenv("VELTRA_WALK_PAR_MIN", str(par_min))
            got = [both(w, *args) for args in case.walks]
            assert got == sequential, (threads, par_min)


@pytest.fixture
def gpt2(gpt2_vocab):
    return gpt2_vocab[1]


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
def test_parallel_walk_of_a_real_vocabulary_equals_sequential(monkeypatch, gpt2, lazy):
    # Default PAR_MIN; aliases to high ids make ci long and sorted as unsigned.
    aliases = {i: [2**32 - 1 - i, 2**31 + i] for i in range(0, 40000, 3)}
    w = make_walker(gpt2, lazy, aliases=aliases)
    walks = [(b"", mask(range(10))), (b"ab", mask([WORD, COMMA])), (b'"a', mask([STR])),
             (b"1", mask([NUM, RBRACE])), (b" ", mask([WORD, TRUE, NULL])), (b"-", mask([NUM]))]
    sequential = [both(w, *args) for args in walks]
    assert len(sequential[0][0][0]) > 4 * 5000  # long ci
    assert any(len(s[0][1]) > 10 for s in sequential)  # many groups
    for threads in (2, 3, 8):
        monkeypatch.setenv("VELTRA_WALK_THREADS", str(threads))
        assert [both(w, *args) for args in walks] == sequential, threads


@pytest.fixture(scope="module")
def utf8_json():
    """The JSON grammar of examples/grammars, whose strings check UTF-8, as dense tables."""
    from host.compiler import compile_grammar
    root = Path(__file__).resolve().parents[2]
    return compile_grammar((root / "examples" / "grammars" / "json.lark").read_text(), start="document")


def test_parallel_walks_inside_utf8_strings_equal_sequential(monkeypatch, gpt2, utf8_json):
    # The string interior is several states; ranges that start inside subtrees taken whole by
    # those states must give what the sequential walk gives.
    g = utf8_json
    w = KernelWalker(gpt2, **g.dense.kwargs(), ignored_mask=g.ignored_mask, literal_mask=g.literal_mask)
    n = len(g.dense.live[0])
    every = mask(range(64 * n), n)
    walks = [(rem, every) for rem in (b'"', b'"\xc3', b'"\xe2\x82', b'"\xf0\x9f\x98', b'"\\u0', b'"a')]
    sequential = [both(w, *args) for args in walks]
    for threads in (2, 3, 8):
        monkeypatch.setenv("VELTRA_WALK_THREADS", str(threads))
        for par_min in ("0", "64", None):
            if par_min is None:
                monkeypatch.delenv("VELTRA_WALK_PAR_MIN", raising=False)
            else:
                monkeypatch.setenv("VELTRA_WALK_PAR_MIN", par_min)
            assert [both(w, *args) for args in walks] == sequential, (threads, par_min)


def runtimes(tids):
    """Nanoseconds each thread has run."""
    return {t: int(Path(f"/proc/self/task/{t}/schedstat").read_text().split()[0]) for t in tids}


@needs_pool
@pytest.mark.skipif(not Path("/proc/self/schedstat").exists(), reason="no schedstat")
def test_parallel_walk_runs_on_the_workers(monkeypatch, gpt2):
    # A walk of about half a millisecond or more (inside a number every token completes lexemes),
    # which goes to the pool after a few microseconds alone, so that most of it runs there.
    w = make_walker(gpt2, lazy=False)
    monkeypatch.setenv("VELTRA_WALK_THREADS", "2")
    monkeypatch.setenv("VELTRA_WALK_PAR_MIN", "64")
    w.walk(b"1", mask([NUM, COMMA]))
    pool = settled_workers(2)
    before = runtimes(pool)
    for _ in range(5):
        w.walk(b"1", mask([NUM, COMMA]))
    after = runtimes(pool)
    assert sum(after.values()) - sum(before.values()) > 1_000_000  # well above 5 wake-ups


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
def test_walks_from_several_threads_share_the_pool(monkeypatch, gpt2, lazy):
    w = make_walker(gpt2, lazy)
    walks = [(b"", mask(range(10))), (b"a", mask([WORD, COLON])), (b"1", mask([NUM, COMMA]))]
    expect = [both(w, *args) for args in walks]
    monkeypatch.setenv("VELTRA_WALK_THREADS", "4")
    got, barrier = {}, threading.Barrier(3)

    def run(i):
        barrier.wait()
        got[i] = [both(w, *walks[(i + k) % 3]) for k in range(6)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(3):
        assert got[i] == [expect[(i + k) % 3] for k in range(6)]


@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
def test_stress_eight_threads_on_one_walker_while_the_pool_resizes(monkeypatch, gpt2, lazy):
    # Sequential and parallel walks at once, each call picking its own pool size; the lazy walker
    # builds its lexer states under the stress. scripts/sanitizers.sh runs this under
    # ThreadSanitizer.
    walks = [(b"", mask(range(10))), (b"a", mask([WORD, COLON])), (b"1", mask([NUM, COMMA])),
             (b'"a', mask([STR])), (b" ", mask([WORD, TRUE, NULL]))]
    expect = [both(make_walker(gpt2, lazy), *args) for args in walks]
    shared = make_walker(gpt2, lazy)
    monkeypatch.setenv("VELTRA_WALK_THREADS", "0")
    monkeypatch.setenv("VELTRA_WALK_PAR_MIN", "512")
    got, barrier = {}, threading.Barrier(8)

    def run(i):
        rng = random.Random(i)
        barrier.wait()
        got[i] = []
        for _ in range(12):
            os.environ["VELTRA_WALK_THREADS"] = rng.choice(["0", "2", "3", "4", "8"])
            k = rng.randrange(len(walks))
            got[i].append((k, both(shared, *walks[k])))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == list(range(8))
    for i in range(8):
        assert [r == expect[k] for k, r in got[i]] == [True] * 12, i


# ---- failures on a worker


def outcome(call):
    """(exception type, text) of a call that must fail."""
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value), str(info.value)


def broken_dense_walker():
    """Dense walker whose state after a leading q steps on x to a state with no row."""
    pats = [Plus(Cls(b"a-z")), Lit(b"q!"), Plus(Cls(b" "))]
    t = compile_dense(pats)
    trans = list(struct.unpack(f"<{len(t.trans) // 4}i", t.trans))
    q = trans[t.dfa_start * 256 + ord("q")]
    assert q != trans[t.dfa_start * 256 + ord("a")]  # reached only by a leading q
    trans[q * 256 + ord("x")] = len(t.accept) // 4 + 1000
    toks = [bytes([c]) + s for c in b"abcdefghijklmnopqrstuvwxyz " for s in (b"", b"a", b"xa", b"x")]
    return KernelWalker(build_trie(toks), **dict(t.kwargs(), trans=struct.pack(f"<{len(trans)}i", *trans)),
                        ignored_mask=[4], literal_mask=[2])


CAP = 262_144


def cap_walker():
    """Lazy walker whose a-subtree, one token of CAP a's, counts product states up past the cap."""
    s = CAP + 1
    trans = [0] * (2 * s)
    trans[0::2] = range(1, s + 1)
    trans[2 * s - 2] = -1
    blob = struct.pack("<BHI", 0, 2, s) + struct.pack(f"<{2 * s}i", *trans) + b"\x01" * (2 * s)
    gclass_of = [1 if b == ord("b") else 0 for b in range(256)]
    chain = [node_word(ord("a"), 0 if k == CAP - 1 else None, CAP - k) for k in range(CAP)]
    nodes = pack_words(chain + [node_word(ord("b"), 1, 2), node_word(ord("a"), 2, 1), node_word(ord("c"), 3, 1)])
    return KernelWalker(nodes, b"", b"", 1, [], [], 0, [0], [0], lazy_scanner=(gclass_of, [blob], [[0, 1]]))


@needs_pool
def test_failure_on_a_dense_worker_reaches_the_caller(monkeypatch):
    w = broken_dense_walker()
    sequential = outcome(lambda: w.walk(b"", [7]))
    good = both(w, b"a", [7])  # after a word, q is the word state: the bad entry is not met
    assert sequential[0].__bases__ == (BaseException,)
    monkeypatch.setenv("VELTRA_WALK_THREADS", "4")
    monkeypatch.setenv("VELTRA_WALK_PAR_MIN", "0")
    for call in (w.walk, w.walk_payload):
        assert outcome(lambda: call(b"", [7])) == sequential
        assert both(w, b"a", [7]) == good


@needs_pool
def test_failure_on_a_lazy_worker_reaches_the_caller(monkeypatch):
    monkeypatch.setenv("VELTRA_WALK_THREADS", "2")
    monkeypatch.setenv("VELTRA_WALK_PAR_MIN", "0")
    assert outcome(lambda: cap_walker().walk(b"", [1])) == (ValueError, LAZY_ABORT)
    assert outcome(lambda: cap_walker().walk_payload(b"", [1])) == (ValueError, LAZY_ABORT)
    # the pool goes on with the next walk
    case = Case(3, lazy=True)
    got = [both(case.walker, *args) for args in case.walks]
    monkeypatch.delenv("VELTRA_WALK_THREADS")
    assert got == [both(case.walker, *args) for args in case.walks]


# ---- fork


@needs_pool
@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
def test_forked_child_walks_in_parallel_and_the_parent_pool_survives(monkeypatch, gpt2, lazy):
    w = make_walker(gpt2, lazy)
    args = (b"a", mask([WORD, COMMA, WS]))
    expect = both(w, *args)
    monkeypatch.setenv("VELTRA_WALK_THREADS", "2")
    assert both(w, *args) == expect
    parent_workers = settled_workers(2)
    assert len(parent_workers) == 2

    def child():
        assert workers() == {}  # the parent's workers do not exist here
        assert both(w, *args) == expect
        assert len(workers()) == 2  # a pool of its own

    assert_child(child)
    assert both(w, *args) == expect
    assert workers() == parent_workers


@needs_pool
@pytest.mark.skipif(ASAN, reason=FORK_UNDER_ASAN)
def test_fork_while_another_thread_walks_in_parallel(monkeypatch, gpt2):
    w = make_walker(gpt2, lazy=False)
    args = (b"", mask([WORD, NUM]))
    expect = both(w, *args)
    monkeypatch.setenv("VELTRA_WALK_THREADS", "2")
    stop = threading.Event()

    def walk_on():
        while not stop.is_set():
            both(w, *args)

    t = threading.Thread(target=walk_on)
    t.start()
    try:
        for _ in range(10):
            assert_child(lambda: assert_equal(both(w, *args), expect), timeout=30)
    finally:
        stop.set()
        t.join()
    assert both(w, *args) == expect


# ---- dispatch: when a pool is asked for, seen in a fresh child


def single_subtree():
    return [b"a" + bytes([c]) for c in b"abcdefgh"]


@needs_pool
@pytest.mark.parametrize("env, tokens, pool", [
    ({}, None, False),
    ({"VELTRA_WALK_THREADS": ""}, None, False),
    ({"VELTRA_WALK_THREADS": "0"}, None, False),
    ({"VELTRA_WALK_THREADS": "1"}, None, False),
    ({"VELTRA_WALK_THREADS": " +1 "}, None, False),
    ({"VELTRA_WALK_THREADS": "-4"}, None, False),
    ({"VELTRA_WALK_THREADS": "2x"}, None, False),
    ({"VELTRA_WALK_THREADS": "2", "VELTRA_WALK_PAR_MIN": "N+1"}, None, False),  # trie too small
    ({"VELTRA_WALK_THREADS": "2", "VELTRA_WALK_PAR_MIN": "N"}, None, True),
    ({"VELTRA_WALK_THREADS": "2", "VELTRA_WALK_PAR_MIN": "N+1x"}, None, True),  # default 4096
    ({"VELTRA_WALK_THREADS": "2", "VELTRA_WALK_PAR_MIN": "0"}, single_subtree(), True),
    ({"VELTRA_WALK_THREADS": "2", "VELTRA_WALK_PAR_MIN": "0"}, [], False),  # 0 counts as 1
], ids=["unset", "empty", "zero", "one", "one_padded", "negative", "malformed", "below_par_min",
        "at_par_min", "bad_par_min", "one_range", "empty_trie"])
def test_dispatch_asks_for_a_pool_only_when_it_may_go_parallel(gpt2, env, tokens, pool):
    nodes = gpt2 if tokens is None else build_trie(tokens)
    n = len(nodes) // 8
    assert n > 4096 or tokens is not None
    w = make_walker(nodes, lazy=False)
    args = (b"", mask(range(10)))
    expect = both(w, *args)

    def child():
        for k, v in env.items():
            os.environ[k] = v.replace("N+1", str(n + 1)).replace("N", str(n))
        assert both(w, *args) == expect
        assert len(workers()) == (2 if pool else 0)

    assert_child(child)


@needs_pool
def test_one_available_processor_walks_sequentially(gpt2):
    w = make_walker(gpt2, lazy=False)
    args = (b"t", mask([WORD, TRUE]))
    expect = both(w, *args)

    def child():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        os.environ["VELTRA_WALK_THREADS"] = "8"
        assert both(w, *args) == expect
        assert workers() == {}

    assert_child(child)


# ---- the workers' nice values and rebuilds


def pool_walk(w):
    w.walk(b"", [1])


@needs_pool
@pytest.mark.parametrize("nice, want", [(None, 10), ("25", 19), ("19", 19), ("3", 3), (" 7 ", 7),
                                        ("bad", 10), ("0", "inherited")])
def test_workers_set_their_own_nice_value(nice, want):
    w = make_walker(single_subtree() + [b"b", b"c"], lazy=False)

    def child():
        os.setpriority(os.PRIO_PROCESS, 0, 2)  # this thread alone; workers start from it
        os.environ.update(VELTRA_WALK_THREADS="2", VELTRA_WALK_PAR_MIN="0")
        if nice is not None:
            os.environ["VELTRA_WALK_NICE"] = nice
        pool_walk(w)
        expect = 2 if want == "inherited" else want
        assert sorted(settled_workers(2, expect).values()) == [expect, expect]
        assert own_nice() == 2

    assert_child(child)


@needs_pool
def test_pool_size_follows_threads_and_nice_waits_for_a_build():
    w = make_walker(single_subtree() + [b"b", b"c"], lazy=False)

    def child():
        os.setpriority(os.PRIO_PROCESS, 0, 2)  # so that inheriting differs from nice 0
        env = os.environ
        env.update(VELTRA_WALK_THREADS="2", VELTRA_WALK_PAR_MIN="0", VELTRA_WALK_NICE="4")
        pool_walk(w)
        two = settled_workers(2, 4)
        assert sorted(two.values()) == [4, 4]
        env["VELTRA_WALK_NICE"] = "6"  # no build: nothing changes
        pool_walk(w)
        assert workers() == two
        env["VELTRA_WALK_THREADS"] = str(PROCS + 5)  # capped at the processor count
        pool_walk(w)
        every = settled_workers(PROCS, 6 if PROCS > 2 else 4)
        assert len(every) == PROCS
        if PROCS == 2:
            assert every == two  # the same wanted size
            return
        assert not set(every) & set(two)  # new workers, the old ones gone
        assert set(every.values()) == {6}
        env["VELTRA_WALK_THREADS"] = str(PROCS + 50)  # the same wanted size
        env["VELTRA_WALK_NICE"] = "0"
        pool_walk(w)
        assert workers() == every
        env["VELTRA_WALK_THREADS"] = "3"
        pool_walk(w)
        three = settled_workers(3, own_nice() if PROCS > 3 else 6)
        if PROCS > 3:
            assert len(three) == 3 and not set(three) & set(every)
            assert set(three.values()) == {own_nice()}
        else:
            assert three == every

    assert_child(child)
