"""Real BPE vocabularies: NAME.tokens (one base64 token per line, line k is token id k) and
NAME.json (the pre-tokenisation pattern and the special tokens with their ids).

They live outside the checkout: in $VELTRA_VOCAB_DIR, or in shared/data/vocab beside the
repository.
"""

import base64
import json
import os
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


def load_vocab_meta(name):
    """The NAME.json beside the tokens: n_tokens, pat_str and special_tokens ({text: id})."""
    path = vocab_path(name)
    if path is None:
        raise FileNotFoundError(f"vocabulary {name} not found; set VELTRA_VOCAB_DIR")
    with open(path.with_suffix(".json")) as f:
        return json.load(f)
