"""Real BPE vocabularies: NAME.tokens (one base64 token per line, line k is token id k) and
NAME.json (the pre-tokenisation pattern and the special tokens with their ids).

They live outside the checkout: in $VELTRA_VOCAB_DIR when it is set (a folder without the
vocabulary is then an error), else in shared/data/vocab beside the repository.
"""

import base64
import json
import os
from pathlib import Path

BESIDE = Path(__file__).resolve().parents[3] / "shared" / "data" / "vocab"


def vocab_path(name):
    """The .tokens file of a vocabulary, or None when there is none beside the repository;
    FileNotFoundError when $VELTRA_VOCAB_DIR is set and does not hold it."""
    folder = os.environ.get("VELTRA_VOCAB_DIR")
    if folder:
        path = Path(folder) / f"{name}.tokens"
        if not path.is_file():
            raise FileNotFoundError(f"VELTRA_VOCAB_DIR={folder} does not hold the vocabulary {name} "
                                    f"({name}.tokens)")
        return path
    path = BESIDE / f"{name}.tokens"
    return path if path.is_file() else None


def _found(name):
    path = vocab_path(name)
    if path is None:
        raise FileNotFoundError(f"vocabulary {name} not found in {BESIDE}; set VELTRA_VOCAB_DIR")
    return path


def load_vocab(name):
    """The tokens of a real vocabulary (index = token id); FileNotFoundError when missing."""
    with open(_found(name)) as f:
        return [base64.b64decode(line) for line in f]


def load_vocab_meta(name):
    """The NAME.json beside the tokens: n_tokens, pat_str and special_tokens ({text: id})."""
    with open(_found(name).with_suffix(".json")) as f:
        return json.load(f)
