"""The miss road at three positions of a JSON document: one walk and its registration.

A session of examples/host's road is stepped to each position (inside a string, at a value, after
a key) on o200k_base and examples/grammars/json.lark, with and without slice tables; its walk
inputs are taken, and per position this prints the median µs of --calls calls of walk_payload and
of register_blob (a new key each call, so every call stores a new entry), next to the median of as
many copies of the ci bytes taken in the same run (each the mean of a batch of 10: the cost of
touching them at all), and both ratios to that copy. Calls of the three kinds are interleaved, so
the machine's load hits them alike. Run from the repository root with the module installed:
    .venv/bin/python bench/miss_bench.py [--vocab o200k_base] [--calls 15]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples")]

from host.compiler import build_kernel, compile_grammar, load_bpe  # noqa: E402

GRAMMAR = ROOT / "examples" / "grammars" / "json.lark"

# Copies per timing of the reference: one copy alone right after a registration mostly measures
# the cache misses that registration left behind.
COPY_BATCH = 10

# (label, the text before the position, as whole tokens)
POSITIONS = [
    ("inside a string", [b"{", b'"', b"ab"]),
    ("at a value", [b"{", b'"', b"ab", b'"', b":"]),
    ("after a key", [b"{", b'"', b"ab", b'"']),
]


def walk_inputs(kernel, verdicts, texts):
    """The walk inputs (allowed-terminal words, remainder) of a session stepped through texts."""
    ids = {t: i for i, t in enumerate(kernel.vocab.tokens)}
    sid = verdicts.session_new(kernel.start_chain, kernel.vocab.eos_id)
    for t in texts:
        if not verdicts.session_accept(sid, ids[t]) & 1:
            sys.exit(f"token {t!r} rejected")
    words, remainder = verdicts.session_walk_inputs(sid)
    verdicts.session_free(sid)
    return words, remainder


def timed_us(fn, batch=1):
    """µs per call of fn over one batch of calls."""
    t0 = time.perf_counter_ns()
    for _ in range(batch):
        fn()
    return (time.perf_counter_ns() - t0) / 1e3 / batch


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--calls", type=int, default=15)
    args = ap.parse_args()

    grammar = compile_grammar(GRAMMAR.read_text(), start="document")
    vocab = load_bpe(args.vocab)
    keys = iter(range(10**9))
    header = (f"{'slices':<6} {'position':<16} {'ci ids':>8} {'blob KB':>7} | {'walk µs':>8} "
              f"{'register µs':>11} {'copy µs':>8} | {'walk/copy':>9} {'reg/copy':>8}")
    print(f"{args.vocab}, {GRAMMAR.name}: median of {args.calls} calls")
    print(header)
    print("-" * len(header))
    for sliced in (False, True):
        kernel = build_kernel(grammar, vocab, slice_opener=b'"' if sliced else None)
        verdicts = kernel.new_verdicts()
        walker = kernel.walker
        for label, texts in POSITIONS:
            words, remainder = walk_inputs(kernel, verdicts, texts)
            ci, blob = walker.walk_payload(remainder, words)
            walk, reg, copy = [], [], []
            for _ in range(args.calls):
                walk.append(timed_us(lambda: walker.walk_payload(remainder, words)))
                key = b"miss bench %d" % next(keys)
                reg.append(timed_us(lambda: verdicts.register_blob(blob, ci, key, vocab.size)))
                copy.append(timed_us(lambda: bytearray(ci), COPY_BATCH))
            w, r, c = (statistics.median(x) for x in (walk, reg, copy))
            print(f"{'yes' if sliced else 'no':<6} {label:<16} {len(ci) // 4:>8,} {len(blob) / 1e3:>7.1f} | "
                  f"{w:>8.1f} {r:>11.1f} {c:>8.2f} | {w / c:>9.0f} {r / c:>8.0f}")
        if sliced:
            print(f"slice_stats (sliced, fallback): {walker.slice_stats()}")


if __name__ == "__main__":
    main()
