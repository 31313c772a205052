"""Per-token cost and memory of a long string: one JSON document {"text": "<n bytes of words>"}.

The document is tokenized by tiktoken (built offline from the vocabulary's rank table) and decoded
token by token through host.decoder.Decoder (session_fill with the miss road, then
session_accept), with the JSON grammar of examples/grammars/json.lark and slice tables for the
bytes inside a string. Each (size, keying) runs in a fresh interpreter, so its memory figure is
its own: the growth of the process's peak resident set from the first token to the last.

Run from the repository root with the module installed:
    .venv/bin/python bench/long_output_bench.py [--vocab cl100k_base] [--sizes 1 10 100]
        [--keyings situation remainder] [--remainder-max-kb 10] [--memo-history 1024]
The whole-remainder keying walks and registers a fresh entry at every step inside the string, and
every entry lives as long as its engine: above --remainder-max-kb it is left out unless asked for.

--memo-history KB: session_accept per token once a string holds KB, on an engine whose status
memo first held about a million short pairs, against the same after reset_interning, in turns in
one process: inside a long string the byte bound empties the memo every few tokens, and emptying
should cost what the memo holds then, not the most it ever held.
"""

import argparse
import json
import random
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GRAMMAR = ROOT / "examples" / "grammars" / "json.lark"
WORDS = ("the of and to in is was for on that with as by at from his her an which be this are "
         "grammar token string lexer parser state entry binding session walk remainder").split()


def document(n_bytes, seed=0):
    """{"text": "..."} whose string holds n_bytes of seeded words."""
    rng = random.Random(seed)
    words, size = [], 0
    while size < n_bytes:
        w = rng.choice(WORDS)
        words.append(w)
        size += len(w) + 1
    return json.dumps({"text": " ".join(words)[:n_bytes]})


def peak_rss():
    """The peak resident set of this process in bytes (VmHWM)."""
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def reset_peak_rss():
    """Makes VmHWM the current resident set."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(vocab_name, kb, keying):
    """One decode in this process: (tokens, per-token µs list, peak RSS growth in bytes)."""
    import numpy as np

    sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]
    from host.compiler import build_kernel, compile_grammar, load_bpe
    from host.decoder import Decoder
    from support.vocab import tiktoken_encoding

    vocab = load_bpe(vocab_name)
    kernel = build_kernel(compile_grammar(GRAMMAR.read_text(), start="document"), vocab,
                          slice_opener=b'"')
    tokens = tiktoken_encoding(vocab_name).encode(document(kb * 1024))
    decoder = Decoder(kernel, keying=keying)
    sid = decoder.new_session()
    clock = time.perf_counter_ns
    ns = np.empty(len(tokens))
    reset_peak_rss()
    before = peak_rss()
    for i, t in enumerate(tokens):
        t0 = clock()
        decoder.fill(sid)
        if not decoder.row[t // 32] >> (t % 32) & 1:
            raise RuntimeError(f"token {t} is not in the row filled before it")
        decoder.accept(sid, t)
        ns[i] = clock() - t0
    return len(tokens), (ns / 1e3).tolist(), peak_rss() - before


def memo_history(vocab_name, kb, timed=2000, rounds=2):
    """Per-token µs of session_accept past kb KB inside a string: {condition: [µs, ...]}."""
    import numpy as np

    sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]
    from host.compiler import build_kernel, compile_grammar, load_bpe
    from support.vocab import tiktoken_encoding

    vocab = load_bpe(vocab_name)
    kernel = build_kernel(compile_grammar(GRAMMAR.read_text()), vocab)
    enc = tiktoken_encoding(vocab_name)
    tokens = enc.encode(document(kb * 1024 + 64 * timed)[len('{"text": '):-1])  # the bare string
    lead = len(enc.encode(document(kb * 1024)[len('{"text": '):-1])) - 1
    tokens = tokens[:lead + timed]

    def single(text):
        try:
            return enc.encode_single_token(text)
        except KeyError:
            return None

    firsts = [t for t in map(single, (str(n) for n in range(1, 1000))) if t is not None]
    seconds = [t for t in map(single, (f"{n:03}" for n in range(1000))) if t is not None]
    v = kernel.new_verdicts()

    def fill_status_memo():
        """About a million (node, number) pairs, each a few bytes."""
        sid = v.session_new(kernel.start_chain, vocab.eos_id)
        for a in firsts:
            v.session_accept(sid, a)
            for b in seconds:
                v.session_accept(sid, b)
                v.session_rollback(sid, 1)
            v.session_rollback(sid, 1)
        v.session_free(sid)

    def inside_the_string():
        sid = v.session_new(kernel.start_chain, vocab.eos_id)
        clock = time.perf_counter_ns
        ns = np.empty(timed)
        for i, t in enumerate(tokens):
            t0 = clock()
            if not v.session_accept(sid, t):
                raise RuntimeError(f"token {t} was rejected")
            if i >= lead:
                ns[i - lead] = clock() - t0
        v.session_free(sid)
        return (ns / 1e3).tolist()

    out = {"after a million pairs": [], "after reset_interning": []}
    for _ in range(rounds):
        fill_status_memo()
        out["after a million pairs"] += inside_the_string()
        v.reset_interning()
        out["after reset_interning"] += inside_the_string()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", default="cl100k_base")
    ap.add_argument("--sizes", type=int, nargs="*", default=[1, 10, 100], help="string sizes in KB")
    ap.add_argument("--keyings", nargs="*", default=["situation", "remainder"])
    ap.add_argument("--remainder-max-kb", type=int, default=10)
    ap.add_argument("--memo-history", type=int, metavar="KB",
                    help="only the cost of emptying a memo that once held a million pairs")
    ap.add_argument("--child", nargs=3, metavar=("VOCAB", "KB", "KEYING"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.child[0], int(args.child[1]), args.child[2])))
        return

    import numpy as np

    if args.memo_history:
        print(f"session_accept past {args.memo_history} KB inside one string ({args.vocab}); "
              "µs per token")
        runs = memo_history(args.vocab, args.memo_history)
        mean = {name: np.mean(us) for name, us in runs.items()}
        for name, us in runs.items():
            print(f"{name:<22} {len(us):>6} tokens  mean {mean[name]:>7.1f}  "
                  f"p50 {np.percentile(us, 50):>7.1f}")
        # The mean: the memo is emptied every few tokens, and the median hides what that costs.
        print(f"ratio of the means {mean['after a million pairs'] / mean['after reset_interning']:.2f}")
        return

    print(f"one JSON string of n KB ({args.vocab}, json.lark, slice tables); µs per token "
          "(fill with its miss road, then accept)")
    print(f"{'keying':<10} {'KB':>5} {'tokens':>7} {'mean':>8} {'p50':>7} {'p99':>8} {'last tenth':>10} "
          f"{'MiB':>7}")
    for keying in args.keyings:
        for kb in args.sizes:
            if keying == "remainder" and kb > args.remainder_max_kb:
                continue
            out = subprocess.run([sys.executable, __file__, "--child", args.vocab, str(kb), keying],
                                 check=True, capture_output=True, text=True).stdout
            n, us, grown = json.loads(out)
            us = np.array(us)
            p50, p99 = np.percentile(us, [50, 99])
            tail = us[-max(1, len(us) // 10):].mean()
            print(f"{keying:<10} {kb:>5} {n:>7} {us.mean():>8.1f} {p50:>7.1f} {p99:>8.1f} {tail:>10.1f} "
                  f"{grown / 2**20:>+7.1f}")


if __name__ == "__main__":
    main()
