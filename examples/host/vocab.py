"""Real BPE vocabularies, two files each (their format in data/vocab/README.md): NAME.tokens, or
the same compressed as NAME.tokens.xz, and NAME.json.

They are read from $VELTRA_VOCAB_DIR when it is set, else from the repository's own copy in
data/vocab. `token_id` is the host's one check of a token id given to it.
"""

import base64
import binascii
import json
import lzma
import operator
import os
from pathlib import Path

OWN = Path(__file__).resolve().parents[2] / "data" / "vocab"


def vocab_files(name):
    """The (tokens, json) files of a vocabulary; FileNotFoundError naming the folder and both
    files when either is missing."""
    env = os.environ.get("VELTRA_VOCAB_DIR")
    folder = Path(env) if env else OWN
    tokens = [p for p in (folder / f"{name}.tokens", folder / f"{name}.tokens.xz") if p.is_file()]
    meta = folder / f"{name}.json"
    if not tokens or not meta.is_file():
        where = f"VELTRA_VOCAB_DIR={folder}" if env else str(folder)
        raise FileNotFoundError(f"{where} does not hold the vocabulary {name}: it needs "
                                f"{name}.tokens (or {name}.tokens.xz) and {name}.json")
    return tokens[0], meta


def load_vocab(name):
    """The tokens of a real vocabulary (index = token id); ValueError naming the file and the line
    of a line that is not base64."""
    path = vocab_files(name)[0]
    tokens = []
    with lzma.open(path, "rt") if path.suffix == ".xz" else open(path) as f:
        for n, line in enumerate(f, 1):
            try:
                tokens.append(base64.b64decode(line.rstrip("\r\n"), validate=True))
            except binascii.Error as e:
                raise ValueError(f"{path}, line {n}: not the base64 of a token ({e})") from None
    return tokens


def load_vocab_meta(name):
    """The vocabulary's NAME.json: n_tokens, pat_str and special_tokens ({text: id})."""
    with open(vocab_files(name)[1]) as f:
        return json.load(f)


def token_id(value, what):
    """value as a token id (an int, not a bool); TypeError saying `what` must be one."""
    if not isinstance(value, bool):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError(f"{what} must be an integer id, not {value!r}")
