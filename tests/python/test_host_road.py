"""The whole road as a host drives it: compiled grammars, real vocabularies, sessions filled and
stepped, misses answered by the host's entry memo or by a walk, a registration and a bind.

The rows are judged against an oracle that knows nothing of the compiled tables (support.oracle:
lark's parser over longest-match lexing with the grammar's own regexes). Tests that need a real
vocabulary skip when its files are absent.
"""

import functools
import json
import random
from pathlib import Path

import numpy as np
import pytest

from host.compiler import build_kernel, compile_grammar, load_bpe
from host.decoder import Decoder, UniformPolicy
from host.memo import EntryMemo
from support.documents import DOCUMENTS, PROGRAMS
from support.lalr import lark_stack
from support.oracle import Oracle, prefixes
from support.vocab import tiktoken_encoding, vocab_path

GRAMMARS = Path(__file__).resolve().parents[2] / "examples" / "grammars"
VOCABS = ["gpt2", "cl100k_base", "o200k_base"]
# (grammar file, start rule, keyword lexicon)
JSON_TEXT = ("json", "start", False)
JSON_DOCUMENT = ("json", "document", False)
SCRIPT = ("script", "start", False)
SCRIPT_KEYWORDS = ("script", "start", True)


def vocabulary(name):
    """The real vocabulary, or a skip."""
    if vocab_path(name) is None:
        pytest.skip(f"vocabulary {name} not found")
    return load_bpe(name)


@functools.cache
def grammar(spec):
    name, start, keywords = spec
    return compile_grammar((GRAMMARS / f"{name}.lark").read_text(), start=start, keyword_lexicon=keywords)


@functools.cache
def kernel(spec, vocab_name, lazy=False):
    g = grammar(spec)
    return build_kernel(g, vocabulary(vocab_name), slice_opener=None if g.lexicon else b'"', lazy=lazy)


@functools.cache
def encoding(vocab_name):
    vocabulary(vocab_name)
    return tiktoken_encoding(vocab_name)


def row_ids(row):
    """Token ids set in a packed row."""
    return np.flatnonzero(np.unpackbits(row.view(np.uint8), bitorder="little"))


def fresh_row(k, verdicts, kidx, remainder, eos_id):
    """The row of a walk of the remainder at node kidx, registered under its own key."""
    words = verdicts.allowed_mask_at(kidx)
    ci, blob = k.walker.walk_payload(remainder, words)
    handle = verdicts.register_blob(blob, ci, b"fresh " + repr((words, remainder)).encode(), k.vocab.size)[0]
    row = np.zeros(-(-k.vocab.size // 32), dtype=np.uint32)
    verdicts.fill_bits(handle, kidx, eos_id, row)
    return row


@pytest.mark.parametrize("vocab_name", VOCABS)
def test_situation_keyed_entries_fill_the_rows_of_fresh_walks(vocab_name):
    """Along real documents, wherever the situation memo answers with an entry registered for an
    earlier remainder, that entry's row at the current node equals a fresh walk's row."""
    k = kernel(JSON_TEXT, vocab_name)
    verdicts = k.new_verdicts(sessions=False)
    oracle = Oracle(k.grammar)
    memo = EntryMemo(k.grammar, "situation")
    answered = 0
    for doc in DOCUMENTS:
        ids = encoding(vocab_name).encode(doc)
        for cut in range(len(ids) + 1):
            ip, remainder = oracle.state(b"".join(k.vocab.tokens[i] for i in ids[:cut]))
            kidx = verdicts.intern_chain(lark_stack(ip))
            key = memo.key(verdicts.allowed_mask_at(kidx), remainder)
            handle = memo.get(key)
            want = fresh_row(k, verdicts, kidx, remainder, -1)
            if handle is None:
                ci, blob = k.walker.walk_payload(remainder, list(key[0]))
                memo.put(key, verdicts.register_blob(blob, ci, memo.key_repr(key), k.vocab.size)[0])
                continue
            got = np.zeros_like(want)
            verdicts.fill_bits(handle, kidx, -1, got)
            assert np.array_equal(got, want), (doc, cut, remainder)
            answered += 1
    assert answered > 50


@pytest.mark.parametrize("spec", [JSON_TEXT, SCRIPT], ids=["json", "script"])
def test_lazy_walker_walks_like_the_dense_one(spec):
    """The lazy payload of the compiled patterns lexes like the dense tables: equal walk results
    at prefixes of real documents."""
    dense, lazy = kernel(spec, "gpt2"), kernel(spec, "gpt2", lazy=True)
    oracle = Oracle(dense.grammar)
    verdicts = dense.new_verdicts(sessions=False)
    texts = DOCUMENTS[:2] if spec == JSON_TEXT else PROGRAMS[:2]
    for text in texts:
        data = text.encode()
        for cut in prefixes(data, 12, random.Random(7)):
            ip, remainder = oracle.state(data[:cut])
            words = verdicts.allowed_mask_at(verdicts.intern_chain(lark_stack(ip)))
            assert lazy.walker.walk(remainder, words) == dense.walker.walk(remainder, words)
