"""Trie walk over real vocabularies with a JSON-like lexer: µs per walk and ns per trie node.

Run: .venv/bin/python bench/walk_bench.py [--repeat N] [--vocab NAME ...]

For each vocabulary (data/vocab/) and each remainder (none, inside a string, inside a
number) it times KernelWalker.walk on dense tables and on the lazy scanner, on one thread
(VELTRA_WALK_THREADS unset). "lazy cold" is the first walk of a fresh lazy walker, which builds
its lexer states; the other figures are medians of warm walks. ns/node divides by every node of
the trie, ns/visited by the nodes the walk lexes (those not inside a pruned subtree), counted
once in Python with the same lexing rules.

Each figure also gets its ratio to the minimal C++ reference walk (bench/walk_ref.cpp: depth first
over the same words and dense DFA, ids pushed into a vector, nothing else), timed in the same run;
a second table times the kernel's own walk in the reference's process, without the interpreter
(walk_payload's work: the walk, the id buffer, the group blob), interleaved with the reference.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]

from host.lexer import compile_dense, compile_lazy, mask  # noqa: E402
from host.trie import build_trie  # noqa: E402
from reference import reference_times  # noqa: E402
from support.frame_walk import frame_walk  # noqa: E402
from support.grammars import JSON_PATTERNS  # noqa: E402
from support.ref_walk import RefWalker  # noqa: E402
from support.vocab import load_vocab  # noqa: E402
from veltra_core import KernelWalker  # noqa: E402

VOCABS = ["gpt2", "cl100k_base", "o200k_base"]

# the JSON lexer's terminals, in the order of JSON_PATTERNS
STRING, NUMBER, LBRACE, RBRACE, LBRACK, RBRACK, COLON, COMMA, TRUE, FALSE, NULL, WS = range(12)
JSON = list(JSON_PATTERNS.values())
IGNORED = mask([WS])
LITERAL = mask(range(LBRACE, NULL + 1))
VALUE = mask([STRING, NUMBER, LBRACE, LBRACK, TRUE, FALSE, NULL])
# (label, remainder, allowed terminals at the position)
WALKS = [("empty", b"", VALUE), ("in string", b'"hel', VALUE), ("in number", b"12", VALUE)]


def timed(w, remainder, a_mask, repeat):
    """Median seconds of repeat walks, and the last result."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = w.walk(remainder, a_mask)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--vocab", nargs="*", default=VOCABS)
    args = ap.parse_args()
    os.environ.pop("VELTRA_WALK_THREADS", None)

    dense = compile_dense(JSON)
    lazy_payload = compile_lazy(JSON)
    ref = RefWalker(dense, IGNORED, LITERAL)
    header = (f"{'vocab':<12} {'tokens':>7} {'nodes':>7} {'remainder':<10} {'visited':>7} {'ci':>7} "
              f"{'groups':>6} | {'dense µs':>9} {'ns/node':>7} {'ns/vis':>6} | {'lazy µs':>8} "
              f"{'ns/node':>7} {'ns/vis':>6} {'cold µs':>8} | {'ref µs':>7} {'d/ref':>5} {'l/ref':>5}")
    print(header)
    print("-" * len(header))
    core, tables = [], []
    for name in args.vocab:
        tokens = load_vocab(name)
        nodes = build_trie(tokens)
        n = len(nodes) // 8
        wd = KernelWalker(nodes, ignored_mask=IGNORED, literal_mask=LITERAL, **dense.kwargs())
        wl = KernelWalker(nodes, b"", b"", len(JSON), [], [], 0, IGNORED, LITERAL, lazy_scanner=lazy_payload)
        ref_t = reference_times(nodes, dense, lazy_payload, IGNORED, LITERAL, WALKS, args.repeat)
        tables.append((name, n, ref_t["tables"]))
        for label, remainder, a_mask in WALKS:
            cold = time.perf_counter()
            lazy_first = wl.walk(remainder, a_mask)
            cold = time.perf_counter() - cold
            td, rd = timed(wd, remainder, a_mask, args.repeat)
            tl, rl = timed(wl, remainder, a_mask, args.repeat)
            same = "" if rd == rl == lazy_first else "  (dense and lazy differ!)"
            vis = frame_walk(ref, nodes, remainder, a_mask)[2]
            rt = ref_t[label]
            print(f"{name:<12} {len(tokens):>7} {n:>7} {label:<10} {vis:>7} {len(rd[0]) // 4:>7} "
                  f"{len(rd[1]):>6} | {td * 1e6:>9.0f} {td * 1e9 / n:>7.1f} {td * 1e9 / vis:>6.1f} | "
                  f"{tl * 1e6:>8.0f} {tl * 1e9 / n:>7.1f} {tl * 1e9 / vis:>6.1f} {cold * 1e6:>8.0f} | "
                  f"{rt['ref']:>7.0f} {td * 1e6 / rt['ref']:>5.2f} {tl * 1e6 / rt['ref']:>5.2f}{same}")
            core.append((name, label, vis, rt))
    print("\nthe kernel's walk in the reference's process (µs: median, lowest; ns per visited node)")
    header = (f"{'vocab':<12} {'remainder':<10} {'ref vis':>7} | {'ref µs':>7} {'low':>6} {'ns/rv':>5} | "
              f"{'dense µs':>8} {'low':>6} {'ns/vis':>6} {'d/ref':>5} | {'lazy µs':>7} {'low':>6} {'l/ref':>5}")
    print(header)
    print("-" * len(header))
    for name, label, vis, r in core:
        print(f"{name:<12} {label:<10} {r['visited']:>7} | {r['ref']:>7.0f} {r['ref_min']:>6.0f} "
              f"{r['ref'] * 1e3 / r['visited']:>5.1f} | {r['dense']:>8.0f} {r['dense_min']:>6.0f} "
              f"{r['dense'] * 1e3 / vis:>6.1f} {r['dense'] / r['ref']:>5.2f} | {r['lazy']:>7.0f} "
              f"{r['lazy_min']:>6.0f} {r['lazy'] / r['ref']:>5.2f}")


    print("\nprecomputed for the walks (trie index and loop table), against the trie's own node words")
    for name, n, t in tables:
        print(f"{name:<12} dense {t['dense'] / 2**20:6.2f} MiB  lazy {t['lazy'] / 2**20:6.2f} MiB  "
              f"node words {8 * n / 2**20:6.2f} MiB")


if __name__ == "__main__":
    main()
