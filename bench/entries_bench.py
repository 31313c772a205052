"""Cache entries on a real vocabulary: register_blob, a cold and a warm fill_bits.

Run: .venv/bin/python bench/entries_bench.py [--vocab NAME] [--repeat N] [--calls N]

lark's JSON grammar with the JSON lexer of walk_bench, on o200k_base by default. At a few parser
positions (a node and the pending lexeme) the walk payload is taken once, then:
- register µs: register_blob of that payload, a new key on every call, so each call decodes the
  blob, builds the groups, checks, packs, encodes and hashes the ids and stores a new entry;
- cold µs: the first fill_bits of a fresh entry at the node, which runs the group pass and builds
  the row (the parser advances are memoized after the first entry), also per group;
- warm µs: fill_bits of the same entry and node again into a numpy uint32 row of
  ceil(vocab / 32) words (6,250 for o200k_base), with the end-of-sequence bit, next to np.copyto
  of the same row (the cost of touching the row at all), and their ratio.
Medians over --repeat runs; the warm figures are per call over batches of --calls calls.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]

from lark import Token  # noqa: E402

from support.grammars import wired  # noqa: E402
from support.lalr import lark_stack  # noqa: E402
from support.vocab import load_vocab  # noqa: E402
from veltra_core import KernelVerdicts, KernelWalker  # noqa: E402

# (label, terminals fed to the parser, pending lexeme)
POSITIONS = [
    ("start", [], b""),
    ("key", ["LBRACE"], b'"na'),
    ("value", ["LBRACE", "STRING", "COLON"], b" "),
    ("number", ["LSQB"], b"12"),
    ("after value", ["LSQB", "NUMBER"], b""),
]


def median_us(fn, repeat):
    """Median µs of fn() over repeat runs."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()

    tokens = load_vocab(args.vocab)
    w = wired("json")
    v = KernelVerdicts(**w.verdicts_args())
    walker = KernelWalker(**w.walker_args(tokens))
    words = -(-len(tokens) // 32)
    eos_id = 32 * words - 1
    keys = iter(range(10**9))

    def register(blob, ci):
        return v.register_blob(blob, ci, b"bench %d" % next(keys), len(tokens))

    print(f"{args.vocab}: {len(tokens)} tokens, rows of {words} words, eos bit {eos_id}")
    header = (f"{'position':<12} {'ci ids':>7} {'groups':>6} {'grp ids':>7} | {'register µs':>11} | "
              f"{'cold µs':>8} {'µs/group':>8} | {'warm µs':>8} {'copyto µs':>9} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    for label, fed, pending in POSITIONS:
        ip = w.parser.parse_interactive("")
        for name in fed:
            ip.feed_token(Token(name, ""))
        k = v.intern_chain(lark_stack(ip))
        ci, blob = walker.walk_payload(pending, v.allowed_mask_at(k))
        _, groups = walker.walk(pending, v.allowed_mask_at(k))
        n_group_ids = sum(len(g[3]) for g in groups)

        reg_us = median_us(lambda: register(blob, ci), args.repeat)

        row = np.zeros(words, np.uint32)
        cold = []
        for _ in range(args.repeat):
            h = register(blob, ci)[0]
            t0 = time.perf_counter()
            v.fill_bits(h, k, eos_id, row)
            cold.append(time.perf_counter() - t0)
        cold_us = statistics.median(cold) * 1e6

        def warm():
            for _ in range(args.calls):
                v.fill_bits(h, k, eos_id, row)

        src, dst = row.copy(), np.zeros(words, np.uint32)

        def copy():
            for _ in range(args.calls):
                np.copyto(dst, src)

        warm_us = median_us(warm, args.repeat) / args.calls
        copy_us = median_us(copy, args.repeat) / args.calls
        per_group = f"{cold_us / len(groups):>8.2f}" if groups else f"{'-':>8}"
        print(f"{label:<12} {len(ci) // 4:>7} {len(groups):>6} {n_group_ids:>7} | {reg_us:>11.0f} | "
              f"{cold_us:>8.0f} {per_group} | {warm_us:>8.2f} {copy_us:>9.2f} {warm_us / copy_us:>6.2f}")


if __name__ == "__main__":
    main()
