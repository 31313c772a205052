"""The whole road as a host drives it: compiled grammars, real vocabularies, sessions filled and
stepped, misses answered by the host's entry memo or by a walk, a registration and a bind.

The rows are judged against an oracle that knows nothing of the compiled tables (support.oracle:
lark's parser over longest-match lexing with the grammar's own regexes).
"""

import contextlib
import functools
import json
import random
from pathlib import Path

import numpy as np
import pytest

from host.compiler import TerminalCollision, build_kernel, compile_grammar, load_bpe
from host.decoder import Decoder, UniformPolicy
from host.memo import EntryMemo
from support.documents import DOCUMENTS, PROGRAMS
from support.lalr import lark_stack
from support.masks import row_ids
from support.oracle import Oracle, prefixes
from support.vocab import tiktoken_encoding

GRAMMARS = Path(__file__).resolve().parents[2] / "examples" / "grammars"
VOCABS = ["gpt2", "cl100k_base", "o200k_base"]
# (grammar file, start rule, keyword lexicon)
JSON_TEXT = ("json", "start", False)
JSON_DOCUMENT = ("json", "document", False)
SCRIPT = ("script", "start", False)
SCRIPT_KEYWORDS = ("script", "start", True)


@functools.cache
def grammar(source):
    name, start, keywords = source
    # script's keywords beside NAME are reported: expected, so that only a new warning shows
    expected = (pytest.warns(TerminalCollision, match="terminals NAME and LET") if name == "script"
                else contextlib.nullcontext())
    with expected:
        return compile_grammar((GRAMMARS / f"{name}.lark").read_text(), start=start, keyword_lexicon=keywords)


@functools.cache
def kernel(source, vocab_name, lazy=False):
    g = grammar(source)
    return build_kernel(g, load_bpe(vocab_name), slice_opener=None if g.lexicon or lazy else b'"', lazy=lazy)


@functools.cache
def encoding(vocab_name):
    return tiktoken_encoding(vocab_name)


def text_of(tokens, ids):
    """The bytes of a token id list."""
    return b"".join(tokens[i] for i in ids)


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
            ip, remainder = oracle.state(text_of(k.vocab.tokens, ids[:cut]))
            kidx = verdicts.intern_chain(lark_stack(ip))
            key = memo.key(verdicts.allowed_mask_at(kidx), remainder)
            handle = memo.get(key)
            if handle is None:
                ci, blob = k.walker.walk_payload(remainder, list(key[0]))
                memo.put(key, verdicts.register_blob(blob, ci, memo.key_repr(key), k.vocab.size)[0])
                continue
            want = fresh_row(k, verdicts, kidx, remainder, -1)
            got = np.zeros_like(want)
            verdicts.fill_bits(handle, kidx, -1, got)
            assert np.array_equal(got, want), (doc, cut, remainder)
            answered += 1
    assert answered > 50


@pytest.mark.parametrize("source", [JSON_TEXT, SCRIPT], ids=["json", "script"])
def test_lazy_walker_walks_like_the_dense_one(source):
    """The lazy payload of the compiled patterns lexes like the dense tables: equal walk results
    at prefixes of real documents."""
    dense, lazy = kernel(source, "gpt2"), kernel(source, "gpt2", lazy=True)
    oracle = Oracle(dense.grammar)
    verdicts = dense.new_verdicts(sessions=False)
    texts = DOCUMENTS[:2] if source == JSON_TEXT else PROGRAMS[:2]
    for text in texts:
        data = text.encode()
        for cut in prefixes(data, 12, random.Random(7)):
            ip, remainder = oracle.state(data[:cut])
            words = verdicts.allowed_mask_at(verdicts.intern_chain(lark_stack(ip)))
            assert lazy.walker.walk(remainder, words) == dense.walker.walk(remainder, words)


SCRIPT_ENDS = dict(closers=(b";", b"\n", b'"', b")", b" end"), openers=(b"if", b"while", b"(", b"#", b"let", b"print"))


@pytest.mark.parametrize("vocab_name", VOCABS)
def test_generated_json_documents_parse(vocab_name):
    k = kernel(JSON_DOCUMENT, vocab_name)
    for keying, seeds in (("situation", range(14)), ("remainder", range(14, 16))):
        decoder = Decoder(k, keying)
        policy = UniformPolicy(k.vocab, budget=40)
        for seed in seeds:
            ids, ended = decoder.generate(policy.seeded(seed))
            assert ended and isinstance(json.loads(decoder.text(ids)), (dict, list)), seed


@pytest.mark.parametrize("vocab_name", VOCABS)
def test_generated_programs_are_complete(vocab_name):
    """The keyword grammar through the same road (whole-remainder keys, since it has a lexicon):
    every generated program that ended is a complete document for lark's parser, and one cut off
    at the step limit is still a viable prefix."""
    k = kernel(SCRIPT_KEYWORDS, vocab_name)
    oracle = Oracle(k.grammar)
    decoder = Decoder(k, "remainder")
    policy = UniformPolicy(k.vocab, budget=30, **SCRIPT_ENDS)
    ended = 0
    for seed in range(6):
        ids, done = decoder.generate(policy.seeded(seed), max_steps=80)
        text = decoder.text(ids)
        if done:
            ended += 1
            assert oracle.complete(oracle.start(), text), seed
        else:
            assert oracle.viable(text), seed
    assert ended >= 2
    with pytest.raises(ValueError, match="without a lexicon"):
        Decoder(k, "situation")


def _set_bit(row, token):
    row[token // 32] |= np.uint32(1 << (token % 32))


@pytest.mark.parametrize("token, before, error, text", [
    (-1, None, ValueError, "token -1 is not allowed by the row: it is outside the vocabulary's"),
    (50257, None, ValueError, "token 50257 is not allowed by the row: it is outside"),
    (2**40, None, ValueError, f"token {2**40} is not allowed by the row: it is outside"),
    (3.7, None, TypeError, "token must be an integer id, not 3.7"),
    ("3", None, TypeError, "token must be an integer id, not '3'"),
    (b"}", None, ValueError, "token {t} is not allowed by the row"),  # not set at the start
    (b"}", "fill elsewhere", ValueError, "token {t} is not allowed by the row"),  # row of another session
    (b"}", "claimed", RuntimeError, "token {t} was allowed by the row but rejected"),  # a fault
    (b" ", "eos", ValueError, "token {t} is not allowed: session {sid} is complete"),
    (None, "eos", ValueError, "token {t} is not allowed: session {sid} is complete"),  # eos again
])
def test_decoder_accept_tells_the_refusals_apart(token, before, error, text):
    k = kernel(JSON_DOCUMENT, "gpt2")
    decoder = Decoder(k)
    sid = decoder.new_session()
    if isinstance(token, bytes):
        token = k.vocab.tokens.index(token)
    elif token is None:
        token = k.vocab.eos_id
    decoder.fill(sid)
    if before == "fill elsewhere":
        other = decoder.new_session()
        decoder.accept(other, k.vocab.tokens.index(b"{"))
        decoder.fill(other)  # a row that allows "}"
    elif before == "claimed":
        _set_bit(decoder.row, token)
    elif before == "eos":
        for t in (b"[", b"]", k.vocab.eos_id):
            decoder.accept(sid, t if isinstance(t, int) else k.vocab.tokens.index(t))
    state = decoder.verdicts.session_state(sid)
    with pytest.raises(error) as info:
        decoder.accept(sid, token)
    assert str(info.value).startswith(text.format(t=token, sid=sid))
    assert decoder.verdicts.session_state(sid) == state


def test_decoder_fill_after_eos_is_an_error_until_rolled_back():
    k = kernel(JSON_DOCUMENT, "gpt2")
    decoder = Decoder(k)
    sid = decoder.new_session()
    for t in (b"[", b"]"):
        decoder.fill(sid)
        decoder.accept(sid, k.vocab.tokens.index(t))
    decoder.fill(sid)
    decoder.accept(sid, k.vocab.eos_id)
    with pytest.raises(ValueError, match=f"^session {sid} is complete .*: there is no row to fill$"):
        decoder.fill(sid)
    decoder.verdicts.session_rollback(sid, 1)
    decoder.fill(sid)
    assert k.vocab.eos_id in decoder.allowed()


@pytest.mark.parametrize("vocab_name", VOCABS)
def test_situation_memo_rows_equal_fresh_walks_while_generating(vocab_name):
    """Sessions stepped with the situation memo: at sampled steps, and at every step the memo
    answered, the filled row (end-of-sequence bit included) equals a fresh walk's at the
    session's node and remainder."""
    k = kernel(JSON_DOCUMENT, vocab_name)
    decoder = Decoder(k, "situation")
    vd, eos = decoder.verdicts, k.vocab.eos_id
    rng = random.Random(3)
    policies = UniformPolicy(k.vocab, budget=40)
    answered = 0
    for seed in range(4):
        policy = policies.seeded(seed)
        sid = decoder.new_session()
        for step in range(10_000):
            memo_hits = decoder.stats.memo_hits
            decoder.fill(sid)
            if decoder.stats.memo_hits > memo_hits or rng.random() < 0.2:
                kidx, remainder, status = vd.session_state(sid)[:3]
                want = fresh_row(k, vd, kidx, remainder, eos if status in (1, 2) else -1)
                assert np.array_equal(decoder.row, want), (seed, step, remainder)
                answered += decoder.stats.memo_hits > memo_hits
            token = policy(decoder.allowed(), step)
            decoder.accept(sid, token)
            if token == eos:
                break
        vd.session_free(sid)
    assert answered > 20


# (grammar, texts, vocabulary, cut points brute-forced over the whole vocabulary)
ORACLE_CASES = [(JSON_TEXT, DOCUMENTS, v, 2 if v == "gpt2" else 0) for v in VOCABS] + [
    (SCRIPT_KEYWORDS, PROGRAMS, v, 1 if v == "gpt2" else 0) for v in VOCABS] + [
    (SCRIPT, PROGRAMS, "gpt2", 1)]


@pytest.mark.parametrize("source, texts, vocab_name, whole", ORACLE_CASES,
                         ids=[f"{s[0]}{'+lexicon' if s[2] else ''}-{v}" for s, _, v, _ in ORACLE_CASES])
def test_rows_equal_the_oracle(source, texts, vocab_name, whole):
    """Completeness and soundness at once: at sampled token prefixes of real documents the row of
    session_fill holds exactly the tokens after which the text is still viable for lark's parser,
    and the end-of-sequence bit exactly when the prefix is a complete document. The first cut
    points of the first text check every token of the vocabulary, the others a sample of the
    vocabulary and a sample of the row."""
    k = kernel(source, vocab_name)
    tokens, eos = k.vocab.tokens, k.vocab.eos_id
    real = [i for i, t in enumerate(tokens) if t]
    oracle = Oracle(k.grammar)
    decoder = Decoder(k, "remainder")
    rng = random.Random(11)
    for n, text in enumerate(texts):
        ids = encoding(vocab_name).encode(text)
        cuts = prefixes(ids, 7, rng)
        sid = decoder.new_session()
        for i in range(len(ids) + 1):
            if i in cuts:
                decoder.fill(sid)
                row = set(row_ids(decoder.row))
                ip, pending = oracle.state(text_of(tokens, ids[:i]))
                if n == 0 and whole > 0:
                    whole -= 1
                    check = real
                else:
                    check = rng.sample(real, 250) + rng.sample(sorted(row - {eos}), min(250, len(row) - (eos in row)))
                want = {t for t in check if oracle.viable_after(ip, pending, tokens[t])}
                assert {t for t in check if t in row} == want, (text, i)
                assert (eos in row) == oracle.complete(ip, pending), (text, i)
            if i < len(ids):
                decoder.accept(sid, ids[i])
        decoder.verdicts.session_free(sid)
