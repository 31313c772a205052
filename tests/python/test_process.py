"""The module in the process around it: the interpreter exiting while a thread walks, fork while
other threads build lexer states or the module starts up, sequences whose length lies, and the
first use of the objects the module keeps. Every case runs in a fresh interpreter, since its
fault aborts or freezes the process it happens in."""

import textwrap

import pytest

from support.child import ASAN, FORK_UNDER_ASAN, run_python

fork_test = pytest.mark.skipif(ASAN, reason=FORK_UNDER_ASAN)

# Shared by the child scripts: walkers over a small JSON-like lexer.
PRELUDE = """
import os, sys, threading, time
from support.lexer import Cls, Lit, Plus, Seq, Star, compile_dense, compile_lazy, mask
from support.trie import build_trie

WORD, WS, NUM, LBRACE = range(4)
PATTERNS = [Plus(Cls(b"a-z")), Plus(Cls(b" \\n")), Plus(Cls(b"0-9")), Lit(b"{")]

def walker(tokens, lazy=False, patterns=PATTERNS, kinds="mixed"):
    from veltra_core import KernelWalker  # imported here: one case times the first import
    nodes = build_trie(tokens)
    if lazy:
        return KernelWalker(nodes, b"", b"", len(patterns), [], [], 0, [0], [0],
                            lazy_scanner=compile_lazy(patterns, kinds))
    return KernelWalker(nodes, **compile_dense(patterns).kwargs(), ignored_mask=mask([WS]),
                        literal_mask=mask([LBRACE]))

SMALL = [b"a", b"ab", b"b", b"1", b"12", b" ", b"{", b"a{"]
"""


def run_case(code, timeout=60, env=None):
    """The child's CompletedProcess; fails the test when it hung."""
    done = run_python(PRELUDE + textwrap.dedent(code), timeout, env)
    assert done is not None, f"the child hung for {timeout} s"
    return done


def assert_clean_exit(done):
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr


# ---- exit while a thread walks


@pytest.mark.parametrize("threads", ["0", "2"], ids=["sequential", "parallel"])
@pytest.mark.parametrize("lazy", [False, True], ids=["dense", "lazy"])
def test_interpreter_exit_while_a_daemon_thread_walks(lazy, threads):
    # At exit the interpreter ends a thread that takes its lock back by unwinding it.
    done = run_case(f"""
        from support.vocab import vocab_or_synthetic
        w = walker(vocab_or_synthetic("gpt2", 50_256), lazy={lazy})
        walked = threading.Event()

        def walk_on():
            while True:
                w.walk(b"", mask([WORD, WS, NUM]))
                walked.set()

        threading.Thread(target=walk_on, daemon=True).start()
        walked.wait()
        time.sleep(0.05)
    """, env={"VELTRA_WALK_THREADS": threads, "VELTRA_WALK_PAR_MIN": "0"})
    assert_clean_exit(done)


# ---- fork while other threads work


@fork_test
def test_fork_while_another_thread_builds_lazy_states():
    # An nfa terminal with 2^16 reachable state sets keeps the builder in the scanner's slow
    # path; each child walks a remainder the parent never saw, so it misses too.
    done = run_case("""
        import random
        from support.child import in_child
        from veltra_core import KernelWalker

        BITS = [Seq(Star(Cls(b"ab")), Lit(b"a"), *[Cls(b"ab")] * 15), Plus(Cls(b"ab"))]
        ARGS = (build_trie([b"a", b"b", b"ab"]), b"", b"", 2, [], [], 0, [0], [0])
        PAYLOAD = compile_lazy(BITS, "nfa")

        def bits_walker():
            return KernelWalker(*ARGS, lazy_scanner=PAYLOAD)

        def remainder(rng, n):
            return bytes(rng.choice(b"ab") for _ in range(n))

        current, stop = [bits_walker()], threading.Event()

        def build():  # long walks on fresh walkers: nearly every step is a miss
            rng = random.Random(1)
            while not stop.is_set():
                current[0] = bits_walker()
                for _ in range(10):
                    current[0].walk(remainder(rng, 4000), [3])

        def walks_right(w, rem):
            if w.walk(rem, [3]) != bits_walker().walk(rem, [3]):
                sys.exit(2)

        builder = threading.Thread(target=build)
        builder.start()
        rng = random.Random(2)
        try:
            for i in range(30):
                w, rem = current[0], remainder(rng, 200)
                code, text = in_child(lambda: walks_right(w, rem), timeout=10)
                assert code == 0, f"child {i} of 30: {text or code}"
        finally:
            stop.set()
            builder.join()
    """, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


# ---- sequences whose length lies


LYING = {
    "list": "class Lying(list):",
    "tuple": "class Lying(tuple):",
    "Sequence": """class Lying(Sequence):
            def __init__(self, items):
                self.items = list(items)
            def __getitem__(self, i):
                return self.items[i]""",
}


@pytest.mark.parametrize("claimed", [2**62, 2**40, 10**9])
@pytest.mark.parametrize("base", LYING)
def test_a_lying_length_is_only_a_capacity_hint(base, claimed):
    # The length is only a capacity hint: the real size of a list or tuple, a clamped hint for
    # any other sequence. A reservation of the claimed size fails or takes gigabytes of address
    # space.
    done = run_case(f"""
        from collections.abc import Sequence

        {LYING[base]}
            def __len__(self):
                return {claimed}

        def vm_peak():
            for line in open("/proc/self/status"):
                if line.startswith("VmPeak:"):
                    return int(line.split()[1]) * 1024

        w = walker(SMALL)
        w.walk(b"a", [1])
        before = vm_peak()
        assert w.walk(b"", Lying([1, 0])) == w.walk(b"", [1, 0])
        assert w.walk(Lying(b"a"), Lying([1])) == w.walk(b"a", [1])
        grew = vm_peak() - before
        assert grew < 2**28, f"address space grew by {{grew}} bytes"
    """)
    assert_clean_exit(done)


# ---- first use of the module's process-wide objects

# Two threads meet the object's first use at once, while the first of them runs Python code that
# releases the interpreter lock.
FIRST_USE = {
    # collections.abc.Sequence, looked up for any sequence that is not a list or tuple
    "sequence": """
        import builtins
        real_import = builtins.__import__

        def slow_import(name, *args, **kwargs):
            if name == "collections.abc":
                time.sleep(0.2)
            return real_import(name, *args, **kwargs)

        def arm():
            builtins.__import__ = slow_import

        def call():
            return w.walk(b"", range(1))

        def expected():
            return w.walk(b"", [0])
    """,
    # the internal-failure exception class, needed by the first call that ends with it: the
    # collection its creation starts is the first after a failure report reaches stderr
    "internal failure": """
        import gc, tempfile

        report = tempfile.TemporaryFile()
        os.dup2(report.fileno(), 2)
        slept = []

        def slow_collect(phase, info):
            if phase == "start" and not slept and os.fstat(2).st_size > 0:
                slept.append(True)
                time.sleep(0.2)

        def arm():
            gc.callbacks.append(slow_collect)
            gc.set_threshold(1)

        def call():
            try:
                w.walk(b"!", [1])  # no terminal starts with "!"
            except BaseException as e:
                return type(e).__name__

        def expected():
            return "InternalFailure"
    """,
}


@pytest.mark.parametrize("case", FIRST_USE)
def test_first_use_from_two_threads_at_once(case):
    done = run_case(FIRST_USE[case] + """
        w = walker(SMALL)
        results, barrier = [], threading.Barrier(2)

        def run():
            barrier.wait()
            results.append(call())

        threads = [threading.Thread(target=run) for _ in range(2)]
        arm()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [expected()] * 2, results
    """, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
