"""Real BPE vocabularies (one base64 token per line) for tests and benchmarks.

They live outside the checkout: in $VELTRA_VOCAB_DIR, or in shared/data/vocab beside the
repository. Tests that only need a big realistic trie fall back to a seeded synthetic vocabulary
when the files are not there, so they run on any machine.
"""

import base64
import os
import random
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def vocab_path(name):
    """The .tokens file of a vocabulary, or None when it cannot be found."""
    dirs = [os.environ.get("VELTRA_VOCAB_DIR"), ROOT.parent / "shared" / "data" / "vocab",
            "/work/shared/data/vocab"]
    for d in dirs:
        if d and (Path(d) / f"{name}.tokens").is_file():
            return Path(d) / f"{name}.tokens"
    return None


def load_vocab(name):
    """The tokens of a real vocabulary (index = token id); FileNotFoundError when missing."""
    path = vocab_path(name)
    if path is None:
        raise FileNotFoundError(f"vocabulary {name} not found; set VELTRA_VOCAB_DIR")
    return [base64.b64decode(line) for line in open(path)]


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
