"""Parallel walk: ms per walk of the o200k_base trie at 1, 2, 4 and 8 threads, with speedup and
efficiency, for each of the four typical walks and their mean, each with the minimal C++
reference walk's time (bench/walk_ref.cpp, same run) and the one-thread walk's ratio to it; and
the cost of a parallel walk on a small trie against the sequential one.

The settings are measured in interleaved rounds (medians), so load from other processes spreads
over all of them. Run from the repository root with the module installed:
    .venv/bin/python bench/parallel_bench.py
"""

import os
import statistics
import struct
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]

from host.lexer import Cls, Lit, Opt, Plus, Seq, Star, compile_dense, compile_lazy, mask  # noqa: E402
from host.trie import build_trie  # noqa: E402
from reference import reference_times  # noqa: E402
from support.vocab import load_vocab  # noqa: E402
from veltra_core import KernelWalker  # noqa: E402


# JSON-like terminals: string, number, the literals, punctuation, white space (ignored)
PATS = [Seq(Lit(b'"'), Star(Cls(b'^"\\')), Lit(b'"')),
        Seq(Opt(Lit(b"-")), Plus(Cls(b"0-9")), Opt(Seq(Lit(b"."), Plus(Cls(b"0-9"))))),
        Lit(b"true"), Lit(b"false"), Lit(b"null"), Lit(b"{"), Lit(b"}"), Lit(b"["), Lit(b"]"),
        Lit(b","), Lit(b":"), Plus(Cls(b" \t\n\r"))]
STR, NUM, WS = 0, 1, 11
IGNORED = mask([WS])
LITERAL = mask(range(2, 11))
# (remainder, allowed terminals): a value start, inside a string, after digits, after a key
WALKS = [(b"", mask(range(11))), (b'"ab', mask([STR])), (b"12", mask([NUM, 9, 6, 8])),
         (b'"k"', mask([10]))]
HEAVY = WALKS[1:2]  # visits most of the trie; the others prune early
THREADS = (1, 2, 4, 8)
ROUNDS = 9


def walker(nodes, lazy):
    if lazy:
        return KernelWalker(nodes, b"", b"", len(PATS), [], [], 0, IGNORED, LITERAL,
                            lazy_scanner=compile_lazy(PATS))
    return KernelWalker(nodes, **compile_dense(PATS).kwargs(), ignored_mask=IGNORED, literal_mask=LITERAL)


def configure(threads, par_min):
    os.environ["VELTRA_WALK_THREADS"] = str(threads)
    if par_min is None:
        os.environ.pop("VELTRA_WALK_PAR_MIN", None)
    else:
        os.environ["VELTRA_WALK_PAR_MIN"] = str(par_min)


def run(w, walks, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        for args in walks:
            w.walk_payload(*args)
    return (time.perf_counter() - t0) / (reps * len(walks))


def per_walk(w, settings, walks, min_time=0.03):
    """{setting: median seconds per walk}; a setting is (threads, VELTRA_WALK_PAR_MIN or None)."""
    reps = {}
    for s in settings:  # warm the pool and a lazy walker's states, and size each sample
        configure(*s)
        reps[s] = 1
        while run(w, walks, reps[s]) * reps[s] * len(walks) < min_time:
            reps[s] *= 2
    samples = {s: [] for s in settings}
    for _ in range(ROUNDS):
        for s in settings:
            configure(*s)
            run(w, walks[:1], 1)  # a rebuild of the pool stays out of the sample
            samples[s].append(run(w, walks, reps[s]))
    return {s: statistics.median(v) for s, v in samples.items()}


def small_trie(tokens, nodes_wanted):
    """The trie of the first tokens of the vocabulary that give about nodes_wanted nodes."""
    lo, hi = 1, len(tokens)
    while lo < hi:
        mid = (lo + hi) // 2
        if len(build_trie(tokens[:mid])) // 8 < nodes_wanted:
            lo = mid + 1
        else:
            hi = mid
    return build_trie(tokens[:lo])


def largest_subtree(nodes):
    """Node count of the largest top-level subtree: no range split can beat n / that."""
    words = struct.unpack(f"<{len(nodes) // 8}Q", nodes)
    best = i = 0
    while i < len(words):
        best = max(best, words[i] >> 32)
        i += words[i] >> 32
    return best


def main():
    procs = len(os.sched_getaffinity(0))
    print(f"processors: {os.cpu_count()} online, {procs} in this process's affinity mask; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"VELTRA_WALK_NICE={os.environ.get('VELTRA_WALK_NICE', '(default 10)')}")
    tokens = load_vocab("o200k_base")
    nodes = build_trie(tokens)
    n, top = len(nodes) // 8, largest_subtree(nodes)
    print(f"o200k_base: {len(tokens)} tokens, {n} trie nodes; largest top-level subtree {top} nodes "
          f"({100 * top / n:.0f}%), so a walk of the whole trie speeds up at most {n / top:.2f}x")
    print(f"walk_payload; 'all': mean of the walks {', '.join(repr(r) for r, _ in WALKS)}; "
          f"'heavy': the {HEAVY[0][0]!r} walk alone, which visits most of the trie")
    labels = [repr(r) for r, _ in WALKS]
    ref = reference_times(nodes, compile_dense(PATS), None, IGNORED, LITERAL,
                          [(label, r, m) for label, (r, m) in zip(labels, WALKS)])
    settings = [(t, None) for t in THREADS]
    for lazy in (False, True):
        w = walker(nodes, lazy)
        got = {label: per_walk(w, settings, [walk]) for label, walk in zip(labels, WALKS)}
        got["all"] = {s: statistics.mean(got[label][s] for label in labels) for s in settings}
        ref["all"] = {"ref": statistics.mean(ref[label]["ref"] for label in labels)}
        print(f"\n{'lazy' if lazy else 'dense'} walker, default VELTRA_WALK_PAR_MIN: ms per walk, "
              "speedup and efficiency against 1 thread; ref: the reference walk, x ref: 1 thread / ref")
        print(f"{'walk':<14} {'ref ms':>7} {'x ref':>6} | " +
              " | ".join(f"{t:>2} thr ms  spd  eff" for t in THREADS))
        for label in labels + ["all"]:
            m, r = got[label], ref[label]["ref"] / 1e3
            name = label + (" heavy" if label == repr(HEAVY[0][0]) else "")
            cells = " | ".join(f"{m[(t, None)] * 1e3:>9.3f} {m[(1, None)] / m[(t, None)]:>4.2f} "
                               f"{m[(1, None)] / m[(t, None)] / t:>4.2f}" for t in THREADS)
            print(f"{name:<14} {r:>7.3f} {m[(1, None)] * 1e3 / r:>6.2f} | {cells}")
        if procs < max(THREADS):
            print(f"(the pool is capped at {procs} workers)")

    small = small_trie(tokens, 5000)
    w = walker(small, lazy=False)
    settings = [(1, None)] + [(t, 0) for t in THREADS[1:]]
    got = per_walk(w, settings, WALKS)
    seq = got[(1, None)]
    print(f"\nsmall trie: {len(small) // 8} nodes, dense, all walks; parallel forced with "
          "VELTRA_WALK_PAR_MIN=0")
    print(f"{'threads':>8} {'us/walk':>9} {'overhead us':>12} {'ratio':>6}")
    print(f"{'seq':>8} {seq * 1e6:>9.1f} {'':>12} {1.0:>6.2f}")
    for t in THREADS[1:]:
        x = got[(t, 0)]
        print(f"{t:>8} {x * 1e6:>9.1f} {(x - seq) * 1e6:>12.1f} {x / seq:>6.2f}")


if __name__ == "__main__":
    main()
