"""The module in the process around it: the interpreter exiting while a thread walks, fork while
other threads build lexer states or the module starts up, sequences whose length lies, and the
first use of the objects the module keeps. Every case runs in a fresh interpreter, since its
fault aborts or freezes the process it happens in."""

import textwrap

import pytest

from support.child import run_python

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
