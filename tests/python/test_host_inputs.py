"""The host at its inputs: the README's call on grammars with and without a string like JSON's,
vocabularies whose ids repeat bytes (byte-fallback tokens), and bad inputs refused before any
work with a text that names them."""

import functools
import json
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from host.compiler import Vocab, build_kernel, compile_grammar, load_bpe
from host.decoder import Decoder
from host.trie import build_trie
from support.documents import DOCUMENTS
from support.vocab import tiktoken_encoding

GRAMMARS = Path(__file__).resolve().parents[2] / "examples" / "grammars"
JSON = (GRAMMARS / "json.lark").read_text()
SQL = r"""
start: "SELECT" NAME ("," NAME)* "FROM" NAME ("WHERE" NAME "=" (STRING | NUMBER))?
STRING: /'[^'\n]*'/
NAME: /[a-z_][a-z0-9_]*/
NUMBER: /[0-9]+/
%ignore /[ \n]+/
"""
FIXED_KEYS = r"""
start: "{" "\"id\"" ":" NUMBER "," "\"ok\"" ":" BOOL "}"
BOOL: "true" | "false"
NUMBER: /[0-9]+/
%ignore /[ \n]+/
"""
ARITHMETIC = r"""
start: sum
sum: product (("+" | "-") product)*
product: atom (("*" | "/") atom)*
atom: NUMBER | "(" sum ")"
NUMBER: /[0-9]+/
%ignore " "
"""
NO_SLICES = "leave slice_opener out to build no slice tables"


@functools.cache
def gpt2():
    return tiktoken_encoding("gpt2")


def bits(decoder):
    """The decoder's row as one bool per token id."""
    size = decoder.kernel.vocab.size
    return np.unpackbits(decoder.row.view(np.uint8), bitorder="little")[:size].astype(bool)


# (grammar, a document, what the old README call with slice_opener=b'"' says, None: it builds)
README_CASES = {
    "json": (JSON, '{"name": "Zoë", "tags": ["a b", "\\"q\\""], "n": -1.5e3}', None),
    "sql with single-quoted strings": (SQL, "SELECT name, age FROM people WHERE name = 'Zoë O x'",
                                       f"slice_opener b'\"': the lexer dies on it; {NO_SLICES}"),
    "json with fixed keys": (FIXED_KEYS, '{"id": 42, "ok": true}',
                             "slice_opener b'\"' leads to no run inside a terminal: no byte keeps "
                             f"the lexer where it leads; {NO_SLICES}"),
    "no strings": (ARITHMETIC, "(12 + 3) * 45 / (6 - 7)", f"slice_opener b'\"': the lexer dies on it; {NO_SLICES}"),
}


@pytest.mark.parametrize("text, document, refusal", README_CASES.values(), ids=README_CASES)
def test_the_readme_call_builds_and_decodes_any_grammar(text, document, refusal):
    """build_kernel(grammar, vocab) as the README writes it, then a document token by token: each
    token is in its row, "}" is not at the start, eos ends it. Where slice_opener=b'"' builds
    too, its rows are the same at every step; where not, its refusal says to leave it out."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no TerminalCollision: the kernel splits as lark does
        grammar = compile_grammar(text)
    vocab = load_bpe("gpt2")
    kernels = [build_kernel(grammar, vocab)]
    if refusal is None:
        kernels.append(build_kernel(grammar, vocab, slice_opener=b'"'))
    else:
        with pytest.raises(ValueError) as info:
            build_kernel(grammar, vocab, slice_opener=b'"')
        assert str(info.value) == refusal
    decoders = [Decoder(k) for k in kernels]
    sids = [d.new_session() for d in decoders]
    ids = gpt2().encode(document) + [vocab.eos_id]
    for step, token in enumerate(ids):
        for d, sid in zip(decoders, sids):
            d.fill(sid)
        row = bits(decoders[0])
        assert all(np.array_equal(bits(d), row) for d in decoders[1:]), step
        assert row[token] and (step or not row[vocab.tokens.index(b"}")]), step
        for d, sid in zip(decoders, sids):
            d.accept(sid, token)
    for d, sid in zip(decoders, sids):
        with pytest.raises(ValueError, match="is complete"):
            d.fill(sid)


def test_vocab_keeps_one_trie_token_per_byte_string():
    tokens = [b"a", b"b", b"a", b"", b"b", b"a", b"ab"]
    vocab = Vocab("v", tokens, 3)
    assert vocab.aliases() == {0: [0, 2, 5], 1: [1, 4]}
    assert vocab.trie() == build_trie([b"a", b"b", b"", b"", b"", b"", b"ab"])
    plain = Vocab("v", [b"a", b"b", b"", b"ab"], 2)
    assert plain.aliases() is None and plain.trie() == build_trie(plain.tokens)
    mutable = Vocab("v", [bytearray(b"a"), b"a"], 2)
    assert mutable.tokens == [b"a", b"a"] and mutable.aliases() == {0: [0, 1]}


@functools.cache
def fallback_vocabs(first):
    """gpt2 with 256 byte-fallback tokens (one byte each, the bytes of a gpt2 token too) before
    its tokens or after them, and the reference: the same ids with the fallback tokens empty.
    Both have the same eos id past the tokens."""
    base = load_bpe("gpt2").tokens
    fallback, blank = [bytes([b]) for b in range(256)], [b""] * 256
    dup, ref = (fallback + base, blank + base) if first else (base + fallback, base + blank)
    return Vocab("gpt2+fallback", dup, len(dup)), Vocab("gpt2+blank", ref, len(dup))


@pytest.mark.parametrize("mode", ["dense", "sliced", "lazy"])
@pytest.mark.parametrize("first", [True, False], ids=["fallback first", "fallback last"])
def test_repeated_bytes_fill_and_accept_like_the_token_they_repeat(first, mode):
    """Along JSON documents, the row of a vocabulary with byte-fallback ids equals, at every id,
    the reference row at the id that holds its bytes there; each of a repeated byte string's ids
    is accepted in turn, with the reference's result."""
    dup, ref = fallback_vocabs(first)
    grammar = compile_grammar(JSON)
    options = dict(slice_opener=b'"' if mode == "sliced" else None, lazy=mode == "lazy")
    decoder = Decoder(build_kernel(grammar, dup, **options))
    reference = Decoder(build_kernel(grammar, ref, **options))
    where = {t: i for i, t in enumerate(ref.tokens) if t}
    ref_of = np.array([where.get(t, i) for i, t in enumerate(dup.tokens)] + [dup.eos_id])
    other = {i: j for i, j in enumerate(ref_of) if i != j}
    other.update({j: i for i, j in other.items()})  # the two ids of each single byte
    offset = 256 if first else 0
    fallback = np.arange(256) + (0 if first else len(dup.tokens) - 256)
    set_fallback = taken = 0
    for text in (DOCUMENTS[0], DOCUMENTS[3]):
        sid, rsid = decoder.new_session(), reference.new_session()
        for step, token in enumerate([t + offset for t in gpt2().encode(text)] + [dup.eos_id]):
            decoder.fill(sid)
            reference.fill(rsid)
            row = bits(decoder)
            assert np.array_equal(row, bits(reference)[ref_of]), (text, step)
            set_fallback += row[fallback].sum()
            if token in other and step % 2:
                token, taken = other[token], taken + 1
            assert decoder.accept(sid, token) == reference.accept(rsid, ref_of[token]), (text, step)
    assert set_fallback > 1000 and taken > 10


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """A small JSON kernel's parts, and a vocabulary folder of name v written on demand."""

    def folder(tokens, meta):
        (tmp_path / "v.tokens").write_text(tokens)
        (tmp_path / "v.json").write_text(json.dumps(meta))
        monkeypatch.setenv("VELTRA_VOCAB_DIR", str(tmp_path))
        return load_bpe("v")

    grammar = compile_grammar(JSON)
    return SimpleNamespace(grammar=grammar, vocab=Vocab("v", [b"[", b"]", b'"'], 3), folder=folder,
                           dir=tmp_path)


def _accept_a_bool(x):
    decoder = Decoder(build_kernel(x.grammar, Vocab("w", x.vocab.tokens, 3)))
    sid = decoder.new_session()
    decoder.fill(sid)
    state = decoder.verdicts.session_state(sid)
    try:
        decoder.accept(sid, True)  # True == 1, the id of "]", which the row does not allow
    finally:
        assert decoder.verdicts.session_state(sid) == state


BAD_INPUTS = {
    "slice_opener a str": (lambda x: build_kernel(x.grammar, x.vocab, slice_opener='"'), TypeError,
                           "slice_opener takes the bytes that open a string, such as b'\"', not '\"'"),
    "slice_opener an int": (lambda x: build_kernel(x.grammar, x.vocab, slice_opener=34), TypeError,
                            "slice_opener takes the bytes that open a string, such as b'\"', not 34"),
    "slice_opener with lazy": (lambda x: build_kernel(x.grammar, x.vocab, slice_opener=b'"', lazy=True),
                               ValueError, f"slice_opener with lazy=True: the lazy scanner takes no "
                                           f"slice tables; {NO_SLICES}"),
    "eos id a float": (lambda x: Vocab("v", [b"a", b"b"], 2.0), TypeError,
                       "vocabulary v: eos_id must be an integer id, not 2.0"),
    "eos id a float past the tokens": (lambda x: Vocab("v", [b"a", b"b"], 261.0), TypeError,
                                       "vocabulary v: eos_id must be an integer id, not 261.0"),
    "eos id a bool": (lambda x: Vocab("v", [b"a", b""], True), TypeError,
                      "vocabulary v: eos_id must be an integer id, not True"),
    "a str token": (lambda x: Vocab("v", [b"a", "b"], 2), TypeError, "vocabulary v: token 1 is 'b', not bytes"),
    "tokens a tuple": (lambda x: Vocab("v", (b"a", b"b"), 2), TypeError,
                       "vocabulary v: tokens must be a list of bytes (one per id), not a tuple"),
    "grammar as bytes": (lambda x: compile_grammar(JSON.encode()), TypeError,
                         "text takes the grammar as a str in lark's syntax, not bytes (decode it first)"),
    "a bad base64 line": (lambda x: x.folder("Ww==\nXQ=\n", {"special_tokens": {"<|endoftext|>": 2}}),
                          ValueError, "{dir}/v.tokens, line 2: not the base64 of a token (Incorrect padding)"),
    "a line of other characters": (lambda x: x.folder("Ww==\n[\n", {"special_tokens": {"<|endoftext|>": 2}}),
                                   ValueError, "{dir}/v.tokens, line 2: not the base64 of a token (Only "
                                               "base64 data is allowed)"),
    # the tokens are bad too: the eos is looked for before they are read
    "no end-of-text token": (lambda x: x.folder("Ww==\nXQ=\n", {"special_tokens": {"<|fim|>": 2}}),
                             ValueError, "{dir}/v.json: its special_tokens do not give <|endoftext|>, "
                                         "the end-of-text token taken as eos"),
    "an eos id in the json not an integer": (
        lambda x: x.folder("Ww==\nXQ=\n", {"special_tokens": {"<|endoftext|>": "2"}}),
        TypeError, "{dir}/v.json: <|endoftext|> must be an integer id, not '2'"),
    "a json that is not an object": (lambda x: x.folder("Ww==\nXQ=\n", [2]), ValueError,
                                     "{dir}/v.json: its special_tokens do not give <|endoftext|>, "
                                     "the end-of-text token taken as eos"),
    "accept a bool": (_accept_a_bool, TypeError, "token must be an integer id, not True"),
}


@pytest.mark.parametrize("call, error, text", BAD_INPUTS.values(), ids=BAD_INPUTS)
def test_bad_inputs_are_refused_before_any_work(inputs, call, error, text):
    with pytest.raises(error) as info:
        call(inputs)
    assert str(info.value) == text.format(dir=inputs.dir)
    assert inputs.vocab._built == {}  # build_kernel built none of the vocabulary's tables
