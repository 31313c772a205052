"""Per-token cost of the decoding road over seeded JSON documents, for both host keyings.

For each vocabulary and each entry-memo keying, a cold pass (a fresh KernelVerdicts and an empty
host memo) generates the seeded documents, and a warm pass generates the same documents again on
the same engine. A token's cost is session_fill with its miss road (memo, or walk_payload and
register_blob, then session_bind and the second fill) plus session_accept; sampling is left out.
Prints mean, p50, p90, p99 and max µs per token, the hit rate (steps served without a walk), the
walks with their mean cost, and the entries registered with the bytes handed over for them (ci
ids, group blob, packed ci row). Run from the repository root with the module installed:
    .venv/bin/python bench/road_bench.py [--docs 50] [--vocab cl100k_base o200k_base]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples")]

from host.compiler import build_kernel, compile_grammar, load_bpe  # noqa: E402
from host.decoder import Decoder, Stats, UniformPolicy  # noqa: E402

GRAMMAR = ROOT / "examples" / "grammars" / "json.lark"


def run(decoder, policy, docs, seed):
    """Generate the seeded documents; the Stats of this pass alone."""
    decoder.stats = Stats()
    for n in range(docs):
        if not decoder.generate(policy.seeded(seed + n))[1]:
            sys.exit(f"document {n} did not end")
    return decoder.stats


def row(vocab, keying, phase, s, entries, entry_bytes):
    """One line of the table; entries and their bytes count from the engine's start."""
    us = np.array(s.step_ns) / 1e3
    p50, p90, p99 = np.percentile(us, [50, 90, 99])
    walk = f"{np.mean(s.walk_ns) / 1e3:>8.0f}" if s.walk_ns else f"{'-':>8}"
    print(f"{vocab:<12} {keying:<10} {phase:<5} {len(us):>7} {us.mean():>7.1f} {p50:>6.1f} {p90:>6.1f} "
          f"{p99:>7.1f} {us.max():>8.0f} {(s.fill_hits + s.memo_hits) / s.steps:>7.1%} {s.walks:>6} {walk} "
          f"{entries:>7} {entry_bytes / 2**20:>8.1f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=50)
    ap.add_argument("--budget", type=int, default=50, help="tokens of free choice per document")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--vocab", nargs="*", default=["cl100k_base", "o200k_base"])
    args = ap.parse_args()

    grammar = compile_grammar(GRAMMAR.read_text(), start="document")
    header = (f"{'vocab':<12} {'keying':<10} {'pass':<5} {'tokens':>7} {'mean':>7} {'p50':>6} {'p90':>6} "
              f"{'p99':>7} {'max':>8} {'hits':>7} {'walks':>6} {'walk µs':>8} {'entries':>7} {'entry MiB':>8}")
    print(f"µs per token over {args.docs} seeded JSON documents (budget {args.budget})")
    print(header)
    print("-" * len(header))
    for name in args.vocab:
        t0 = time.perf_counter()
        kernel = build_kernel(grammar, load_bpe(name), slice_opener=b'"')
        built = time.perf_counter() - t0
        policy = UniformPolicy(kernel.vocab, budget=args.budget)
        for keying in ("remainder", "situation"):
            decoder = Decoder(kernel, keying)
            entries = entry_bytes = 0
            for phase in ("cold", "warm"):
                stats = run(decoder, policy, args.docs, args.seed)
                entries, entry_bytes = entries + stats.entries, entry_bytes + stats.entry_bytes
                row(name, keying, phase, stats, entries, entry_bytes)
        print(f"{'':<12} (tables built in {built:.1f} s)")


if __name__ == "__main__":
    main()
