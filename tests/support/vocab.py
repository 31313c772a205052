"""Vocabularies for tests: the real BPE vocabularies through the host's loader, a seeded synthetic
one for tests that only need a big realistic trie (so they run on any machine), and a tiktoken
encoder built offline from a real rank table."""

import random

from host.vocab import load_vocab, load_vocab_meta, vocab_path  # noqa: F401


def synthetic_vocab(n, seed=0):
    """n distinct byte-level tokens shaped like BPE ones: words with and without a leading space,
    digits, punctuation and white space runs."""
    rng = random.Random(seed)
    letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    out = {bytes([b]) for b in range(256)}
    while len(out) < n:
        kind = rng.random()
        if kind < 0.7:
            word = bytes(rng.choice(letters) for _ in range(rng.randrange(1, 9)))
            out.add((b" " if rng.random() < 0.5 else b"") + word)
        elif kind < 0.8:
            out.add(bytes(rng.choice(b"0123456789") for _ in range(rng.randrange(1, 4))))
        elif kind < 0.9:
            out.add(bytes(rng.choice(b'{}[]:,."\\-+') for _ in range(rng.randrange(1, 4))))
        else:
            out.add(bytes(rng.choice(b" \n\t") for _ in range(rng.randrange(1, 6))))
    tokens = sorted(out)
    rng.shuffle(tokens)
    return tokens[:n]


def vocab_or_synthetic(name, n):
    """The real vocabulary when it is at hand, else a synthetic one of n tokens."""
    return load_vocab(name) if vocab_path(name) else synthetic_vocab(n)


def tiktoken_encoding(name):
    """A tiktoken Encoding of a real vocabulary, built from its rank table (line k is rank k)."""
    import tiktoken

    meta = load_vocab_meta(name)
    ranks = {tok: rank for rank, tok in enumerate(load_vocab(name))}
    return tiktoken.Encoding(name, pat_str=meta["pat_str"], mergeable_ranks=ranks,
                             special_tokens=meta["special_tokens"])
