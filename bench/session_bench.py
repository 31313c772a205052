"""The session road per token over real JSON token streams: warm steps, and what a miss costs.

Run: .venv/bin/python bench/session_bench.py [--docs 100] [--vocab o200k_base] [--keying situation]

The JSON grammar of examples/grammars/json.lark goes through the host compiler, with slice tables
for the bytes inside a string. Seeded JSON documents are tokenized by tiktoken, built offline from
the vocabulary's rank table, and decoded as a host decodes them: per token session_fill; on a miss
session_walk_inputs, the host's entry memo (host.memo, keyed as --keying says), and only when the
memo has no entry walk_payload and register_blob; then session_bind and session_fill again;
finally session_accept of the document's token. A first pass meets the misses; a second pass over
the same documents on the same engine finds every pair bound. Sampling is not timed: the tokens
are the documents' own.

Memory: glibc's in-use heap bytes that reset_interning frees after the documents: the whole Memos,
that is the bindings and the status memo with the interned nodes, advances, passes and rows.
"""

import argparse
import ctypes
import random
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]

from host.compiler import build_kernel, compile_grammar, load_bpe  # noqa: E402
from host.memo import EntryMemo  # noqa: E402
from support.sessions import random_document  # noqa: E402
from support.vocab import tiktoken_encoding  # noqa: E402

GRAMMAR = ROOT / "examples" / "grammars" / "json.lark"
PARTS = ("walk_inputs", "memo", "walk", "register", "bind", "fill")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def heap_in_use():
    """Bytes of glibc's heap in use: the main arena's allocations and the mmapped blocks."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


class Road:
    """One KernelVerdicts over a compiled kernel, decoding given token streams."""

    def __init__(self, kernel, keying):
        self.kernel = kernel
        self.v = kernel.new_verdicts()
        self.memo = EntryMemo(kernel.grammar, keying)
        self.row = np.zeros(-(-kernel.vocab.size // 32), dtype=np.uint32)

    def miss(self, sid, parts):
        """The miss road of one step; appends each part's ns to parts[name]."""
        v, clock = self.v, time.perf_counter_ns
        marks = [clock()]
        words, remainder = v.session_walk_inputs(sid)
        marks.append(clock())
        key = self.memo.key(words, remainder)
        handle = self.memo.get(key)
        marks.append(clock())
        names = ["walk_inputs", "memo"]
        if handle is None:
            ci, blob = self.kernel.walker.walk_payload(remainder, words)
            marks.append(clock())
            handle = v.register_blob(blob, ci, self.memo.key_repr(key), self.kernel.vocab.size)[0]
            marks.append(clock())
            names += ["walk", "register"]
            if self.memo.put(key, handle):
                v.clear_bindings()
        v.session_bind(sid, handle)
        marks.append(clock())
        if v.session_fill(sid, self.row) != handle:
            raise RuntimeError("a fresh binding did not fill")
        marks.append(clock())
        names += ["bind", "fill"]
        for name, a, b in zip(names, marks, marks[1:]):
            parts[name].append(b - a)

    def decode(self, tokens, eos, steps, parts):
        """One token stream and eos through a new session; per token (ns, was a hit) to steps."""
        v, clock = self.v, time.perf_counter_ns
        sid = v.session_new(self.kernel.start_chain, eos)
        for t in list(tokens) + [eos]:
            t0 = clock()
            hit = v.session_fill(sid, self.row) >= 0
            if not hit:
                self.miss(sid, parts)
            if not self.row[t // 32] >> (t % 32) & 1:
                raise RuntimeError(f"token {t} is not in the row filled before it")
            if not v.session_accept(sid, t):
                raise RuntimeError(f"token {t} was rejected")
            steps.append((clock() - t0, hit))
        v.session_free(sid)


def report(label, steps, parts):
    ns = np.array([n for n, _ in steps], dtype=float)
    warm = np.array([n for n, hit in steps if hit], dtype=float)
    hits = len(warm) / len(ns)
    print(f"{label:<6} {len(ns):>7} {hits:>7.1%} {ns.mean() / 1e3:>8.1f} {np.percentile(ns, 50) / 1e3:>7.1f} "
          f"{np.percentile(ns, 99) / 1e3:>8.1f} | {warm.mean() / 1e3:>6.2f} {np.percentile(warm, 50) / 1e3:>6.2f} "
          f"{np.percentile(warm, 99) / 1e3:>6.2f} | "
          + " ".join(f"{np.mean(parts[p]) / 1e3:>8.1f}" if parts[p] else f"{'-':>8}" for p in PARTS))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100)
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--keying", choices=EntryMemo.KEYINGS, default="situation")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    vocab = load_bpe(args.vocab)
    kernel = build_kernel(compile_grammar(GRAMMAR.read_text()), vocab, slice_opener=b'"')
    enc = tiktoken_encoding(args.vocab)
    rng = random.Random(args.seed)
    streams = [enc.encode(random_document(rng)) for _ in range(args.docs)]
    road = Road(kernel, args.keying)

    print(f"{args.docs} JSON documents, {sum(map(len, streams))} tokens ({args.vocab}, "
          f"{args.keying} keying); µs per token")
    print(f"{'pass':<6} {'tokens':>7} {'hits':>7} {'mean':>8} {'p50':>7} {'p99':>8} | "
          f"{'warm':>6} {'p50':>6} {'p99':>6} | " + " ".join(f"{p:>8}" for p in PARTS))
    for label in ("first", "second"):
        steps, parts = [], {p: [] for p in PARTS}
        for tokens in streams:
            road.decode(tokens, vocab.eos_id, steps, parts)
        report(label, steps, parts)
    print("warm: session_fill + session_accept of the steps whose pair was bound; the last six "
          "columns: mean µs of each part of a miss (walk and register only when the memo had no "
          "entry)")

    stats = road.v.session_stats()
    before = heap_in_use()
    road.v.reset_interning()
    print(f"after the documents the Memos hold {(before - heap_in_use()) / 2**20:.1f} MiB "
          f"({stats['bindings']} bindings, the status memo, nodes, advances, passes and rows)")

if __name__ == "__main__":
    main()
