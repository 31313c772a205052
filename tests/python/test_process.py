"""The module in the process around it: the interpreter exiting while a thread walks, fork while
other threads build lexer states or the module starts up, sequences whose length lies, and the
first use of the objects the module keeps. Every case runs in a fresh interpreter, since its
fault aborts or freezes the process it happens in."""

import os
import shutil
import subprocess
import textwrap

import pytest

from support.child import ASAN, FORK_UNDER_ASAN, run_python

fork_test = pytest.mark.skipif(ASAN, reason=FORK_UNDER_ASAN)

# Shared by the child scripts: walkers over a small JSON-like lexer.
PRELUDE = """
import os, sys, threading, time
from host.lexer import Cls, Lit, Plus, Seq, Star, compile_dense, compile_lazy, mask
from host.trie import build_trie

WORD, WS, NUM, LBRACE = range(4)
PATTERNS = [Plus(Cls(b"a-z")), Plus(Cls(b" \\n")), Plus(Cls(b"0-9")), Lit(b"{")]

def walker(tokens, lazy=False, patterns=PATTERNS, kinds="mixed"):
    from veltra_core import KernelWalker  # here: one case imports it after starting a thread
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
        from support.vocab import load_vocab
        w = walker(load_vocab("gpt2"), lazy={lazy})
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


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Every fork handler that veltra_core registers is followed by a pause, announced by a byte on
   the pipe $VELTRA_TEST_ATFORK_FD, so that another thread can fork inside it. */
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                      void* dso) {
  int (*real)(void (*)(void), void (*)(void), void (*)(void), void*) =
      dlsym(RTLD_NEXT, "__register_atfork");
  int rc = real(prepare, parent, child, dso);
  Dl_info info;
  const char* fd = getenv("VELTRA_TEST_ATFORK_FD");
  if (fd && dladdr(dso, &info) && info.dli_fname && strstr(info.dli_fname, "veltra_core")) {
    if (write(atoi(fd), "r", 1) != 1) abort();
    usleep(300000);
  }
  return rc;
}
"""


@pytest.fixture(scope="module")
def atfork_shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    assert cc, "a C compiler builds the fork-handler shim"
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", d / "shim.so", d / "shim.c", "-ldl"], check=True)
    return d / "shim.so"


@fork_test
def test_fork_while_the_module_registers_its_fork_handlers(atfork_shim):
    # A thread forks in the pause after each fork handler the module registers, whichever call
    # registers it; each child then makes its process's first parallel walk.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(atfork_shim)]))  # ASan first
    done = run_case("""
        from support.child import in_child

        r, w = os.pipe()
        os.environ["VELTRA_TEST_ATFORK_FD"] = str(w)
        os.environ.update(VELTRA_WALK_THREADS="2", VELTRA_WALK_PAR_MIN="0")
        outcomes = []

        def parallel_walk_is_sequential():
            del os.environ["VELTRA_TEST_ATFORK_FD"]  # no pauses here
            got = walker(SMALL).walk(b"", [15])
            os.environ["VELTRA_WALK_THREADS"] = "0"
            assert got == walker(SMALL).walk(b"", [15])

        def fork_in_each_pause():
            while os.read(r, 1):
                outcomes.append(in_child(parallel_walk_is_sequential, timeout=15))

        forker = threading.Thread(target=fork_in_each_pause)
        forker.start()
        walker(SMALL).walk(b"", [15])  # the module's first import and first parallel walk
        os.close(w)
        forker.join()
        assert outcomes and all(o == (0, "") for o in outcomes), outcomes
    """, env={"LD_PRELOAD": preload})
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


# ---- out of memory
# The address space is capped a little above what the process holds, so that the kernel's next
# large allocation fails; the sanitizers reserve far more address space than any such cap.

OUT_OF_MEMORY = """
import resource

def cap_address_space(margin):
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            size = int(line.split()[1]) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + margin, hard))
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""
oom_test = pytest.mark.skipif(ASAN, reason="the sanitizers' shadow memory needs the address space")


@oom_test
def test_sessions_survive_running_out_of_memory_after_frees():
    # Frees leave the registry's table with erased slots; a session_new that then runs out of
    # memory must leave it whole.
    done = run_case(OUT_OF_MEMORY + textwrap.dedent("""
        import random
        from support.sessions import SESSION_VOCABS, session_engine

        v = session_engine("json").kernel(SESSION_VOCABS["json"])
        live = [v.session_new([0], 0) for _ in range(110_000)]
        random.Random(1).shuffle(live)
        for sid in live[:15_000]:
            assert v.session_free(sid)
        live = live[15_000:] + [0] * 2_000_000  # no list growth once memory runs out
        n = 95_000
        uncap = cap_address_space(16 << 20)
        try:
            while n < len(live):
                live[n] = v.session_new([0], 0)
                n += 1
        except MemoryError:
            pass
        uncap()
        assert n < len(live), "memory never ran out"
        assert v.session_stats()["sessions"] == n
        for sid in live[:n]:
            v.session_state(sid)
        assert v.session_new([0], 0) > max(live[:n])
    """), timeout=120)
    assert_clean_exit(done)


@oom_test
def test_a_lazy_walk_out_of_memory_leaves_the_walker_healthy():
    # The walks build many lexer states; one that runs out of memory says so, and the walker then
    # walks as a fresh one does.
    done = run_case(OUT_OF_MEMORY + textwrap.dedent("""
        import random
        tokens = sorted({bytes(random.Random(k).choices(b"ab{0 ", k=1 + k % 7)) for k in range(3000)})
        patterns = [Plus(Cls(b"a-z")), Plus(Cls(b" \\n")), Plus(Cls(b"0-9")), Lit(b"{")]
        patterns += [Seq(Lit(b"a" * k), Plus(Cls(b"b"))) for k in range(1, 40)]
        remainders = [bytes(random.Random(k).choices(b"ab", k=k % 30)) for k in range(400)]
        def walks(w):
            return [w.walk_payload(r, [2**64 - 1]) for r in remainders]

        failing = walker(tokens, lazy=True, patterns=patterns)
        uncap = cap_address_space(1 << 20)
        try:
            for _ in range(50):
                walks(failing)
        except ValueError as e:
            failed = str(e)
        except MemoryError:
            failed = "MemoryError"
        uncap()
        assert failed in ("veltra_core lazy walk aborted (out of memory)", "MemoryError"), failed
        assert walks(failing) == walks(walker(tokens, lazy=True, patterns=patterns))
        print(failed)
    """), timeout=120)
    assert done.returncode == 0 and "lock is broken" not in done.stderr, done.stdout + done.stderr
