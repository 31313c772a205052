"""Real token streams through the session road: JSON documents tokenized by real BPE vocabularies
are decoded token by token, one session_fill and one session_accept per token, binding every
miss with the walker's walk_payload and register_blob as the host does."""

import array
import random
import struct

import pytest

from host.trie import build_trie
from host.vocab import load_vocab, load_vocab_meta
from support.sessions import random_document, session_engine
from support.vocab import tiktoken_encoding
from veltra_core import KernelWalker

class Road:
    """A KernelVerdicts and a KernelWalker over one real vocabulary and the JSON lexer."""

    def __init__(self, name):
        self.vocab = load_vocab(name)
        self.enc = tiktoken_encoding(name)
        self.eos = load_vocab_meta(name)["special_tokens"]["<|endoftext|>"]
        self.eng = session_engine("json")
        self.v = self.eng.kernel(self.vocab)
        a = self.eng.args
        self.walker = KernelWalker(build_trie(self.vocab), a["trans"], self.eng.accept,
                                   a["n_terminals"], self.eng.accepts_all, a["live"],
                                   a["dfa_start"], a["ignored_mask"], a["literal_mask"])
        self.row = array.array("I", [0] * (self.eos // 32 + 1))

    def fill(self, sid):
        """The session's row, binding its pair first when it is unbound; (handle, was a miss)."""
        h = self.v.session_fill(sid, self.row)
        if h >= 0:
            return h, False
        a_mask, remainder = self.v.session_walk_inputs(sid)
        ci, blob = self.walker.walk_payload(remainder, a_mask)
        key = remainder + struct.pack(f"<{len(a_mask)}Q", *a_mask)
        handle, _, _, _ = self.v.register_blob(blob, ci, key, len(self.vocab))
        self.v.session_bind(sid, handle)
        assert self.v.session_fill(sid, self.row) == handle
        return handle, True

    def has(self, t):
        return self.row[t // 32] >> (t % 32) & 1


@pytest.fixture(scope="module", params=["gpt2", "o200k_base"])
def road(request):
    return Road(request.param)


def test_documents_decode_token_by_token(road):
    rng = random.Random(road.eos)
    docs = [random_document(rng) for _ in range(6)]
    for rnd in range(2):
        misses = 0
        for doc in docs:
            stream = road.enc.encode(doc)
            assert road.enc.decode(stream) == doc
            sid = road.v.session_new([road.eng.tables.start_state], road.eos)
            for t in stream:
                _, missed = road.fill(sid)
                misses += missed
                assert road.has(t), (doc, road.vocab[t])
                assert not road.has(road.eos)  # a document ends only at its last brace
                assert road.v.session_accept(sid, t) & 1
            road.fill(sid)
            assert road.has(road.eos)
            assert road.v.session_accept(sid, road.eos) & 2
            assert road.v.session_free(sid)
        # The second round finds every pair bound.
        assert (misses > 0) == (rnd == 0)


def test_the_row_agrees_with_validation(road):
    """A token is in the row exactly when the session would accept it."""
    rng = random.Random(1)
    doc = random_document(rng)
    sid = road.v.session_new([road.eng.tables.start_state], road.eos)
    for t in road.enc.encode(doc)[:25]:
        road.fill(sid)
        sample = rng.sample(range(len(road.vocab)), 300) + [t]
        for u in sample:
            assert road.has(u) == road.v.session_validate(sid, [u]), (doc, road.vocab[u])
        road.v.session_accept(sid, t)
