"""Constrained random generation of JSON documents with a real BPE vocabulary.

The host compiles examples/grammars/json.lark (an object or an array at the top) and o200k_base
into the kernel's tables, then generates documents token by token. Per step `session_fill` writes
the packed row of the allowed tokens into a numpy uint32 row; on a miss the host's entry memo
answers, or a walk does (`walk_payload` of `session_walk_inputs`, `register_blob`), and
`session_bind` binds the pair; a seeded uniform choice among the allowed tokens follows (steering
to an end after a budget of tokens), then `session_accept`. Every document is checked with
json.loads.

The table compares the host's two entry-memo keyings: by the whole remainder, and by the lexer
situation the remainder leads to. Both generate the same documents.

Run: bash scripts/demo.sh [--vocab NAME] [--docs N] [--seed S] [--keying remainder|situation|both]
"""

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

from host.compiler import build_kernel, compile_grammar, load_bpe
from host.decoder import Decoder, UniformPolicy

GRAMMAR = Path(__file__).resolve().parent / "grammars" / "json.lark"
STAGES = ["vocabulary", "grammar", "trie", "slice tables", "walker", "token table"]


class Progress:
    """A one-line progress bar over the build stages."""

    def __init__(self, stages, width=30):
        self.stages, self.width, self.t0 = stages, width, time.perf_counter()

    def __call__(self, stage):
        done = self.stages.index(stage)
        fill = self.width * done // len(self.stages)
        print(f"\r  building [{'#' * fill}{'.' * (self.width - fill)}] {stage:<14}", end="", flush=True)

    def finish(self):
        print(f"\r  built    [{'#' * self.width}] in {time.perf_counter() - self.t0:.1f} s{' ' * 8}")


def shorten(text, n=150):
    """A document on one line, cut to n characters."""
    flat = " ".join(text.split())
    return flat if len(flat) <= n else flat[:n - 1] + "…"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="o200k_base")
    ap.add_argument("--docs", type=int, default=5)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--budget", type=int, default=50, help="tokens of free choice per document")
    ap.add_argument("--keying", choices=["remainder", "situation", "both"], default="both")
    args = ap.parse_args()

    print(f"JSON documents with {args.vocab}, grammar {GRAMMAR.name} (start: document)")
    progress = Progress(STAGES)
    try:
        progress("vocabulary")
        vocab = load_bpe(args.vocab)
        progress("grammar")
        grammar = compile_grammar(GRAMMAR.read_text(), start="document")
        kernel = build_kernel(grammar, vocab, slice_opener=b'"', progress=progress)
    except BaseException:
        print(flush=True)  # the error starts on a line of its own, not after the bar
        raise
    progress.finish()
    print(f"  {len(vocab.tokens):,} tokens, eos {vocab.eos_id}, row of {-(-vocab.size // 32):,} words; "
          f"{len(grammar.tables.terminals)} terminals, {grammar.tables.n_states} LALR states, "
          f"{len(grammar.dense.live)} lexer states")

    keyings = ["remainder", "situation"] if args.keying == "both" else [args.keying]
    results = {}
    policy = UniformPolicy(vocab, budget=args.budget)
    for keying in keyings:
        decoder = Decoder(kernel, keying)
        docs = []
        for n in range(args.docs):
            ids, ended = decoder.generate(policy.seeded(args.seed + n))
            if not ended:
                sys.exit(f"document {n} did not end")
            text = decoder.text(ids).decode()
            json.loads(text)
            docs.append((len(ids), text))
        results[keying] = (docs, decoder.stats)
    docs = results[keyings[0]][0]
    if any(r[0] != docs for r in results.values()):
        sys.exit("the keyings generated different documents")

    print(f"\n{len(docs)} documents, each parsed by json.loads (white space collapsed, long ones cut):")
    for n, (count, text) in enumerate(docs):
        print(f"  [{n}] {count:>4} tokens  {shorten(text)}")

    print(f"\n{'keying':<10} {'tokens':>7} {'µs/token':>9} {'p50':>7} {'p99':>8} {'hit rate':>9} "
          f"{'bound':>6} {'memo':>6} {'walks':>6} {'entries':>8}")
    for keying, (_, s) in results.items():
        us = np.array(s.step_ns) / 1e3
        print(f"{keying:<10} {len(us):>7} {us.mean():>9.1f} {np.percentile(us, 50):>7.1f} "
              f"{np.percentile(us, 99):>8.1f} {(s.fill_hits + s.memo_hits) / s.steps:>9.1%} {s.fill_hits:>6} "
              f"{s.memo_hits:>6} {s.walks:>6} {s.entries:>8}")
    print("tokens: sampled tokens, eos included; µs/token: session_fill with its miss road, plus "
          "session_accept;\nhit rate: steps served without a walk, by a bound pair (bound) or by "
          "the host's entry memo (memo);\nentries: registered by the walks.")


if __name__ == "__main__":
    main()
