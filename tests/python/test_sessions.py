"""Decoding sessions through the public methods: the table uploads, the step's lexing and
statuses, the result bits, rollback, validation, bindings and fills, the counters, and every
refusal in its order."""

import array
import inspect
import random

import pytest

from host.lalr import ACCEPT, SHIFT
from host.lexer import Lit, compile_dense
from support.lalr import hand_tables
from support.sessions import SESSION_VOCABS, greedy_tokens, random_json, session_engine, token_table
from veltra_core import KernelVerdicts

TABLES_NOT_SET = "session tables not set (set_token_bytes / set_dfa_accept first)"
STAT_KEYS = ["fills_hit", "fills_miss", "accepts", "rejects", "binds", "sessions", "bindings"]
ACTIVE, ACCEPTING, GRAMMAR_END, COMPLETE = range(4)


class Decoder:
    """A KernelVerdicts of one of the session grammars with both tables set, and token helpers."""

    def __init__(self, name, extra_terminals=0):
        self.eng = session_engine(name, extra_terminals)
        self.vocab = SESSION_VOCABS[name]
        self.v = self.eng.kernel(self.vocab)
        self.eos = len(self.vocab)
        self.s0 = self.eng.tables.start_state

    def tok(self, text):
        return self.vocab.index(text)

    def new(self, chain=None):
        return self.v.session_new([self.s0] if chain is None else chain, self.eos)

    def feed(self, sid, *texts):
        """Accepts each token given by its bytes (or eos for None); returns the results."""
        return [self.v.session_accept(sid, self.eos if t is None else self.tok(t)) for t in texts]

    def complete_doc_chain(self):
        """A JSON stack with a whole document on it: the end is acceptable, nothing is allowed."""
        return [self.s0, self.eng.shift(self.s0, "NUMBER")]


@pytest.fixture
def json_dec():
    return Decoder("json")


@pytest.fixture
def prints_dec():
    return Decoder("prints")


# ---- uploads


@pytest.mark.parametrize("blob, offsets, text", [
    (b"", b"", "offsets must be i32-le with at least one entry"),
    (b"", b"\0" * 3, "offsets must be i32-le with at least one entry"),
    (b"ab", b"\0" * 5, "offsets must be i32-le with at least one entry"),
    (b"ab", b"\0" * 6, "offsets must be i32-le with at least one entry"),
    (b"ab", token_table([b"ab"])[1][4:] + b"\2\0\0\0", "offsets must be monotone from 0 to len(blob)"),
    (b"abc", token_table([b"ab"])[1], "offsets must be monotone from 0 to len(blob)"),
    (b"a", token_table([b"ab"])[1], "offsets must be monotone from 0 to len(blob)"),
    (b"abcdefg", array.array("i", [0, 5, 3, 7]).tobytes(), "offsets must be monotone from 0 to len(blob)"),
])
def test_set_token_bytes_refusals_keep_the_old_table(json_dec, blob, offsets, text):
    d = json_dec
    sid = d.new()
    with pytest.raises(ValueError) as info:
        d.v.set_token_bytes(blob, offsets)
    assert str(info.value) == text
    assert d.feed(sid, b"[") == [5]


def test_set_token_bytes_edge_tables(json_dec):
    d = json_dec
    sid = d.new()
    d.v.set_token_bytes(b"", b"\0" * 4)  # no tokens at all
    assert [d.v.session_accept(sid, t) for t in (0, 1, -1)] == [0, 0, 0]
    d.v.set_token_bytes(b"[1]", array.array("i", [0, 1, 1, 3]).tobytes())  # token 1 has no bytes
    assert [d.v.session_accept(sid, t) for t in (1, 0, 1, 2)] == [0, 5, 0, 5]
    assert d.v.session_state(sid)[1] == b"]"


@pytest.mark.parametrize("call, error, text", [
    (lambda v: v.set_token_bytes(bytearray(b"a"), b"\0" * 4), TypeError,
     "argument 'blob': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda v: v.set_token_bytes(b"a", "\0" * 4), TypeError,
     "argument 'offsets': 'str' object cannot be cast as 'bytes'"),
    (lambda v: v.set_dfa_accept(bytearray(4), [[]]), TypeError,
     "argument 'accept': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda v: v.set_dfa_accept(b"\0" * 4, [[2**64]]), OverflowError, None),
    (lambda v: v.set_dfa_accept(b"\0" * 4, [5]), TypeError, None),
    (lambda v: v.set_dfa_accept(b"\0" * 8, [[]]), ValueError,
     "accept table length must match the DFA state count"),
    (lambda v: v.set_dfa_accept(b"\0" * 4, [[], []]), ValueError,
     "accept table length must match the DFA state count"),
    (lambda v: v.set_dfa_accept(b"\0" * 3, []), ValueError,
     "accept table length must match the DFA state count"),
])
def test_upload_conversions_and_shapes(call, error, text):
    # One DFA state.
    v = KernelVerdicts(**dict(hand_tables(1, 2, 0, {}), trans=b"\xff" * 1024, live=[[]]))
    with pytest.raises(error) as info:
        call(v)
    if text is not None:
        assert str(info.value) == text
    with pytest.raises(ValueError, match="^session tables not set"):
        v.session_new([0], 0)


def test_accept_table_ignores_trailing_bytes_and_takes_long_rows():
    v = KernelVerdicts(**dict(hand_tables(1, 2, 0, {}), trans=b"\xff" * 1024, live=[[]]))
    v.set_dfa_accept(b"\xff" * 4 + b"\1\2\3", [[1, 2, 3]])
    v.set_token_bytes(b"", b"\0" * 4)
    assert v.session_new([0], 0) == 1


def test_engine_without_dfa_states_never_has_its_tables_set():
    v = KernelVerdicts(**hand_tables(1, 2, 0, {}))
    v.set_dfa_accept(b"", [])
    v.set_token_bytes(b"", b"\0" * 4)
    with pytest.raises(ValueError, match="^session tables not set"):
        v.session_new([0], 0)


def test_second_token_table_serves_live_sessions_from_their_next_step(json_dec):
    d = json_dec
    sid = d.new()
    d.feed(sid, b"[", b"1")
    h = d.v.register([], [3])
    d.v.session_bind(sid, h)
    state = d.v.session_state(sid)
    d.v.set_token_bytes(*token_table([b"]", b"2"]))
    assert d.v.session_state(sid) == state
    assert d.v.session_fill(sid, array.array("I", [0])) == h  # the bindings stay too
    assert d.v.session_accept(sid, 1) == 5 and d.v.session_state(sid)[1] == b"12"
    assert d.v.session_accept(sid, 0) == 5 and d.v.session_state(sid)[1] == b"]"
    assert d.v.session_accept(sid, d.eos) == 7  # past the new table, and still the end


def test_statuses_follow_the_accept_table_of_the_step():
    """An engine that met a pair before an accept upload gives it the status and the eos verdict
    of an engine that did not: "1" is a NUMBER under the first table, nothing under the second."""
    met, fresh = Decoder("json"), Decoder("json")
    met.feed(met.new(), b"1")
    tables = [b"\xff" * len(met.eng.accept), met.eng.accept]
    for table, (bits, status) in zip(tables, [([5, 0], ACTIVE), ([5, 7], COMPLETE)]):
        for d in (met, fresh):
            d.v.set_dfa_accept(table, d.eng.accepts_all)
            sid = d.new()
            assert (d.feed(sid, b"1", None), d.v.session_state(sid)[2]) == (bits, status)


# ---- session_new


@pytest.mark.parametrize("uploads, chain, text", [
    ((), [], "empty stack"),
    ((), [0, 10**6], "LALR state 1000000 is out of range (n_states is {n})"),
    ((), [0], TABLES_NOT_SET),
    (("token_bytes",), [0], TABLES_NOT_SET),
    (("dfa_accept",), [0], TABLES_NOT_SET),
    (("token_bytes", "dfa_accept"), [], "empty stack"),
    (("token_bytes", "dfa_accept"), [2**32 - 1], "LALR state 4294967295 is out of range (n_states is {n})"),
])
def test_session_new_refusals_in_order(uploads, chain, text):
    eng = session_engine("json")
    v = KernelVerdicts(**eng.args)
    if "token_bytes" in uploads:
        v.set_token_bytes(*token_table([b"1"]))
    if "dfa_accept" in uploads:
        v.set_dfa_accept(eng.accept, eng.accepts_all)
    with pytest.raises(ValueError) as info:
        v.session_new(chain, 1)
    assert str(info.value) == text.format(n=eng.tables.n_states)
    # No id was used, no lock was broken.
    v.set_token_bytes(*token_table([b"1"]))
    v.set_dfa_accept(eng.accept, eng.accepts_all)
    assert v.session_new([eng.tables.start_state], 1) == 1
    assert v.session_stats()["sessions"] == 1


def test_session_ids_are_never_given_out_twice(json_dec):
    d = json_dec
    assert [d.new() for _ in range(3)] == [1, 2, 3]
    assert d.v.session_free(2) is True and d.v.session_free(2) is False
    assert d.v.session_free(99) is False
    assert d.new() == 4
    with pytest.raises(ValueError, match="^unknown session$"):
        d.v.session_state(2)


@pytest.mark.parametrize("chain, status", [("start", ACTIVE), ("complete", GRAMMAR_END)])
def test_initial_status(json_dec, chain, status):
    d = json_dec
    sid = d.new(d.complete_doc_chain() if chain == "complete" else None)
    k = d.v.session_state(sid)[0]
    assert d.v.session_state(sid) == (k, b"", status, 0, -1)


def test_initial_status_accepting_on_a_grammar_of_statement_lists(prints_dec):
    assert prints_dec.v.session_state(prints_dec.new())[2] == ACCEPTING


# ---- the step


@pytest.mark.parametrize("texts, remainder, status", [
    ([b"1"], b"1", ACCEPTING),          # a complete lexeme: the input could end after it
    ([b"["], b"[", ACTIVE),
    ([b'"a'], b'"a', ACTIVE),           # cannot be completed at the end of the input
    ([b"[", b"1", b"]"], b"]", ACCEPTING),
    ([b"[", b" ", b" "], b"  ", ACTIVE),  # white space grows the remainder
    ([b"1", b" "], b" ", ACCEPTING),      # ignored at the end
    ([b"tr", b"ue"], b"true", ACCEPTING),
])
def test_status_after_tokens(json_dec, texts, remainder, status):
    d = json_dec
    sid = d.new()
    assert all(r & 1 for r in d.feed(sid, *texts))
    assert d.v.session_state(sid)[1:3] == (remainder, status)


def test_chain_follows_the_parser_through_a_document(json_dec):
    """After every token the session's node is the stack lark reaches on the completed lexemes."""
    d = json_dec
    parser = d.eng.parser
    rng = random.Random(7)
    for _ in range(30):
        doc = random_json(rng)
        sid = d.new()
        text = b""
        for t in greedy_tokens(doc, d.vocab):
            assert d.v.session_accept(sid, t) & 1
            text += d.vocab[t]
            k, rem, *_ = d.v.session_state(sid)
            ip = parser.parse_interactive(text[: len(text) - len(rem)].decode())
            ip.exhaust_lexer()
            assert k == d.v.intern_chain(d.eng.lark_stack(ip)), (doc, text)
        assert d.v.session_accept(sid, d.eos) & 2


@pytest.mark.parametrize("token", [-1, -(2**63), "n_tokens", 2**63 - 1, b"", b"\x00", b"x", b"}"])
def test_rejected_tokens_change_nothing(json_dec, token):
    d = json_dec
    sid = d.new()
    d.feed(sid, b"[")
    state, stats = d.v.session_state(sid), d.v.session_stats()
    t = len(d.vocab) if token == "n_tokens" else d.tok(token) if isinstance(token, bytes) else token
    assert d.v.session_accept(sid, t) == 0
    assert d.v.session_state(sid) == state
    assert d.v.session_stats() == dict(stats, rejects=stats["rejects"] + 1)


def lexing_engine(with_bd):
    """Terminals A "a", ABC "abc", BD "bd" (or no pattern), end; the parser takes A BD or ABC."""
    dense = compile_dense([Lit(b"a"), Lit(b"abc"), Lit(b"bd") if with_bd else None, None])
    args = hand_tables(3, 4, 0, {(0, 0): (SHIFT, 1), (0, 1): (SHIFT, 2), (1, 2): (SHIFT, 2),
                                 (2, 3): (ACCEPT, 0)})
    v = KernelVerdicts(**dict(args, trans=dense.trans, live=dense.live, dfa_start=dense.dfa_start))
    v.set_dfa_accept(dense.accept, dense.accepts_all)
    v.set_token_bytes(*token_table([b"abd", b"ab"]))
    return v


@pytest.mark.parametrize("with_bd, result, remainder", [(True, 5, b"bd"), (False, 0, b"")])
def test_a_dead_run_backtracks_to_its_last_accepting_position(with_bd, result, remainder):
    v = lexing_engine(with_bd)
    sid = v.session_new([0], 9)
    assert v.session_accept(sid, 0) == result
    k = v.intern_chain([0, 1]) if result else v.intern_chain([0])
    assert v.session_state(sid)[:2] == (k, remainder)


def test_a_live_run_completes_nothing():
    v = lexing_engine(True)
    sid = v.session_new([0], 9)
    assert v.session_accept(sid, 1) == 5  # "ab" may still become "abc"
    assert v.session_state(sid)[:2] == (v.intern_chain([0]), b"ab")


def test_ignored_lexemes_leave_the_node(json_dec):
    d = json_dec
    sid = d.new()
    d.feed(sid, b"[", b" ")
    k = d.v.session_state(sid)[0]
    d.feed(sid, b"  ", b"1")  # completes the white space, skipped by the parser
    assert d.v.session_state(sid)[:2] == (k, b"1")


@pytest.mark.parametrize("texts, accepted", [
    ([b"fn", b" x", b"(", b"bo", b"ol"], [5, 5, 5, 5, 5]),  # a prefix of a TYPE word
    ([b"fn", b" x", b"(", b"in", b"t", b")"], [5, 5, 5, 5, 5, 5]),
    ([b"fn", b" x", b"(", b"x"], [5, 5, 5, 0]),  # only TYPE fits here, and no TYPE word starts "x"
    ([b"fn", b" x", b"(", b"a"], [5, 5, 5, 0]),
    ([b"x", b" = ", b"int", b";"], [5, 5, 5, 5]),  # NAME where TYPE is not allowed
    ([b"int", b" x"], [5, 5]),
    ([b"if", b" x", b" ", b"{"], [5, 5, 5, 5]),  # the literal keyword wins over NAME
])
def test_lexicon_decides_terminals_and_partial_lexemes(prints_dec, texts, accepted):
    d = prints_dec
    sid = d.new()
    assert d.feed(sid, *texts) == accepted


def test_remainder_that_can_become_ignored_passes_where_nothing_is_allowed(json_dec):
    d = json_dec
    sid = d.new(d.complete_doc_chain())
    assert d.feed(sid, b" ", b"1") == [5, 0]
    assert d.v.session_state(sid)[1:3] == (b" ", ACCEPTING)


# ---- end of sequence and the result bits


def test_end_of_sequence_at_each_status(json_dec):
    d = json_dec
    active, accepting, grammar_end = d.new(), d.new(), d.new(d.complete_doc_chain())
    d.feed(accepting, b"1")
    assert d.v.session_accept(active, d.eos) == 0
    for sid in (accepting, grammar_end):
        k, rem, _, n_gen, _ = d.v.session_state(sid)
        assert d.v.session_accept(sid, d.eos) == 7
        assert d.v.session_state(sid) == (k, rem, COMPLETE, n_gen, d.eos)
        # COMPLETE takes the end of sequence again, and nothing else.
        assert d.v.session_accept(sid, d.eos) == 7
        assert d.feed(sid, b"1", b" ") == [0, 0]
        d.v.session_rollback(sid, 1)
        assert d.v.session_state(sid)[2] == COMPLETE
        d.v.session_rollback(sid, 1)
        assert d.v.session_state(sid)[2] in (ACCEPTING, GRAMMAR_END)
    assert d.v.session_stats()["accepts"] == 5


def test_result_bits_without_unbound(json_dec):
    d = json_dec
    first, second = d.new(), d.new()
    h = d.v.register([], [1])
    assert d.feed(first, b"1") == [5]
    d.v.session_bind(first, h)
    assert d.feed(second, b"1") == [1]  # the pair is bound already, by another session
    d.v.session_bind(second, h)
    d.v.session_accept(first, d.eos)
    d.v.session_bind(first, h)
    assert d.feed(second, None) == [3]  # COMPLETE keeps the node and the remainder
    assert d.v.session_fill(second, array.array("I", [0])) == h


def test_eos_id_inside_the_table_is_still_the_end(json_dec):
    d = json_dec
    sid = d.v.session_new([d.s0], d.tok(b"1"))
    assert d.feed(sid, b"1") == [0]  # the end of sequence at ACTIVE, not the digit
    assert d.feed(sid, b"[", b"]", b"1") == [5, 5, 7]
    assert d.v.session_state(sid)[2:] == (COMPLETE, 2, d.tok(b"1"))


# ---- rollback and validation


@pytest.mark.parametrize("name, texts", [
    ("json", [b"[", b"1", b",", b'"a', b'",', b"[{", b'"b', b'":', b"2", b"}]", b"]", None, None]),
    ("json", [b"{", b'"a', b"b", b'":', b" ", b"tr", b"ue", b",", b" ", b'"a', b'":', b"nu"]),
    ("prints", [b"ab", b" = ", b"1", b";", b"fn", b" x", b"(", b"in", b"t", b")", b"{", b"}"]),
    ("prints", [b"int", b" x", b" = ", b"12", b" + ", b"x;", b"\n", None]),
])
def test_rollback_restores_every_earlier_state_exactly(name, texts):
    d = Decoder(name)
    sid = d.new()
    states = [d.v.session_state(sid)]
    walks = [d.v.session_walk_inputs(sid)]
    assert all(r & 1 for r in d.feed(sid, *texts))
    for i in range(len(texts)):
        d.v.session_rollback(sid, 2**64 - 1)
        d.feed(sid, *texts[: i + 1])
        states.append(d.v.session_state(sid))
        walks.append(d.v.session_walk_inputs(sid))
    stats = d.v.session_stats()
    d.v.session_rollback(sid, 0)
    assert d.v.session_state(sid) == states[-1] and d.v.session_stats() == stats
    for back in (1, 2, 3):
        d.v.session_reset(sid)
        d.feed(sid, *texts)
        d.v.session_rollback(sid, back)
        assert d.v.session_state(sid) == states[-1 - back]
        assert d.v.session_walk_inputs(sid) == walks[-1 - back]
    stats = d.v.session_stats()
    d.v.session_rollback(sid, len(texts) + 5)
    assert d.v.session_state(sid) == states[0] and d.v.session_stats() == stats


def test_rollback_restores_a_remainder_that_the_token_did_not_extend():
    # A "a", AAB "aab", AC "ac": "aa" may become "aab"; "c" then kills it after "a", and "ac" is
    # the new remainder: same first byte, but no extension of "aa".
    dense = compile_dense([Lit(b"a"), Lit(b"aab"), Lit(b"ac"), None])
    args = hand_tables(4, 4, 0, {(0, 0): (SHIFT, 1), (0, 1): (SHIFT, 3), (1, 2): (SHIFT, 2),
                                 (2, 3): (ACCEPT, 0), (3, 3): (ACCEPT, 0)})
    v = KernelVerdicts(**dict(args, trans=dense.trans, live=dense.live, dfa_start=dense.dfa_start))
    v.set_dfa_accept(dense.accept, dense.accepts_all)
    v.set_token_bytes(*token_table([b"aa", b"c"]))
    sid = v.session_new([0], 9)
    assert [v.session_accept(sid, t) for t in (0, 1)] == [5, 5]
    assert v.session_state(sid)[:2] == (v.intern_chain([0, 1]), b"ac")
    v.session_rollback(sid, 1)
    assert v.session_state(sid)[:3] == (v.intern_chain([0]), b"aa", ACTIVE)


def test_reset_interning_keeps_sessions(json_dec):
    d = json_dec
    sid = d.new()
    d.feed(sid, b"[", b"1", b",")
    h = d.v.register([], [0])
    d.v.session_bind(sid, h)
    _, *rest = d.v.session_state(sid)
    d.v.reset_interning()
    assert d.v.intern_count() == 0
    k, *after = d.v.session_state(sid)
    assert after == rest and k < d.v.intern_count()
    assert d.v.session_fill(sid, array.array("I", [0])) == -1  # the bindings went with the nodes
    assert d.feed(sid, b"2", b"]") == [5, 5]


def test_validate_commits_nothing(json_dec):
    d = json_dec
    sid = d.new()
    d.feed(sid, b"[")
    state, stats = d.v.session_state(sid), d.v.session_stats()
    ids = [d.tok(t) for t in (b"1", b",", b"2", b"]")]
    assert d.v.session_validate(sid, []) == 0
    assert d.v.session_validate(sid, ids) == 4
    assert d.v.session_validate(sid, ids + [d.eos, d.eos, d.eos]) == 7
    assert d.v.session_validate(sid, ids[:2] + [d.tok(b"}")] + ids) == 2
    assert d.v.session_validate(sid, [d.eos]) == 0
    with pytest.raises(TypeError, match="^argument 'tokens': "):
        d.v.session_validate(sid, [ids[0], "x"])
    with pytest.raises(OverflowError):
        d.v.session_validate(sid, [2**63])
    assert d.v.session_state(sid) == state and d.v.session_stats() == stats
    d.v.session_rollback(sid, 1)
    assert d.v.session_state(sid)[1] == b""  # the log still holds one entry, the "["


# ---- bindings and fills


@pytest.fixture
def bound(json_dec):
    """A session inside an array, bound to an entry of ci ids {1, 40}."""
    d = json_dec
    sid = d.new()
    d.feed(sid, b"[")
    h = d.v.register([], [1, 40])
    return d, sid, h


def test_fill_misses_until_bound(bound):
    d, sid, h = bound
    out = array.array("I", [7, 7])
    assert d.v.session_fill(sid, out) == -1 and list(out) == [7, 7]
    assert d.v.session_stats()["fills_miss"] == 1
    d.v.session_bind(sid, h)
    assert d.v.session_fill(sid, out) == h and list(out) == [2, 1 << 8]
    assert d.v.session_stats()["fills_hit"] == 1
    twin = d.new()
    d.feed(twin, b"[")
    assert d.v.session_fill(twin, out) == h  # the binding belongs to the pair


def test_rebinding_is_last_write_wins(bound):
    d, sid, h = bound
    h2 = d.v.register([], [3])
    d.v.session_bind(sid, h)
    d.v.session_bind(sid, h2)
    assert d.v.session_fill(sid, array.array("I", [0])) == h2
    assert d.v.session_stats()["binds"] == 2 and d.v.session_stats()["bindings"] == 1


def test_accepting_a_token_reports_whether_its_pair_is_bound(bound):
    d, sid, h = bound
    d.v.session_bind(sid, h)
    assert d.feed(sid, b"1") == [5]
    assert d.v.session_fill(sid, array.array("I", [0])) == -1
    d.v.session_bind(sid, h)
    d.v.session_rollback(sid, 1)
    assert d.feed(sid, b"1") == [1]
    assert d.v.session_fill(sid, array.array("I", [0])) == h


@pytest.mark.parametrize("texts, chain, words, eos_bit", [
    ([b"["], None, 3, False),                       # ACTIVE
    ([b"1"], None, 3, True),                        # ACCEPTING
    ([], "complete", 3, True),                      # GRAMMAR_END
    ([b"1", None], None, 3, False),                 # COMPLETE: the entry, without the bit
    ([b"1"], None, 2, False),                       # the bit's word lies past the buffer
])
def test_end_of_sequence_bit_of_a_fill(json_dec, texts, chain, words, eos_bit):
    d = json_dec
    sid = d.new(d.complete_doc_chain() if chain else None)
    d.feed(sid, *texts)
    h = d.v.register([], [0])
    d.v.session_bind(sid, h)
    out = array.array("I", [0xFFFFFFFF] * words)
    assert d.v.session_fill(sid, out) == h
    expect = [1] + [0] * (words - 1)
    if eos_bit:
        expect[d.eos // 32] |= 1 << (d.eos % 32)
    assert list(out) == expect


def test_fill_buffer_errors_come_before_the_session(bound):
    d, sid, h = bound
    for out in (array.array("Q", [0]), array.array("f", [0]), memoryview(b"\0" * 4).cast("I").cast("B")):
        with pytest.raises(BufferError, match="^buffer contents are not compatible with u32$"):
            d.v.session_fill(12345, out)
    with pytest.raises(TypeError):
        d.v.session_fill(12345, 5)
    assert d.v.session_stats()["fills_miss"] == 0


def test_read_only_buffer_fails_only_on_a_hit(bound):
    d, sid, h = bound
    ro = memoryview(bytes(8)).cast("I")
    assert d.v.session_fill(sid, ro) == -1
    d.v.session_bind(sid, h)
    with pytest.raises(BufferError, match="^cannot write to read-only buffer$"):
        d.v.session_fill(sid, ro)
    assert d.v.session_stats()["fills_hit"] == 0 and d.v.session_stats()["fills_miss"] == 1
    assert d.v.session_fill(sid, array.array("I", [0])) == h


def test_unknown_handle_comes_before_the_session(bound):
    d, sid, h = bound
    for s in (sid, 999):
        with pytest.raises(ValueError, match="^unknown entry handle$"):
            d.v.session_bind(s, h + 1)
    assert d.v.session_stats()["binds"] == 0


@pytest.mark.parametrize("drop", ["clear_bindings", "reset_interning"])
def test_dropping_the_bindings_keeps_the_counters(bound, drop):
    d, sid, h = bound
    d.v.session_bind(sid, h)
    assert d.v.session_fill(sid, array.array("I", [0])) == h
    before = d.v.session_stats()
    getattr(d.v, drop)()
    assert d.v.session_stats() == dict(before, bindings=0)
    assert d.v.session_fill(sid, array.array("I", [0])) == -1


@pytest.mark.parametrize("extra_terminals, width", [(0, 1), (120, 4)])
def test_walk_inputs(extra_terminals, width):
    d = Decoder("json", extra_terminals)
    sid = d.new()
    d.feed(sid, b"[", b'"a')
    words, rem = d.v.session_walk_inputs(sid)
    k, state_rem, *_ = d.v.session_state(sid)
    assert len(words) == width and rem == state_rem == b'"a'
    assert words == d.v.allowed_mask_at(k)  # the remainder does not narrow them


def test_stats_keys_and_counters(json_dec):
    d = json_dec
    assert list(d.v.session_stats()) == STAT_KEYS and set(d.v.session_stats().values()) == {0}
    sid = d.new()
    d.feed(sid, b"[", b"}")
    d.v.session_bind(sid, d.v.register([], []))
    d.v.session_fill(sid, array.array("I", [0]))
    d.v.session_validate(sid, [0, 1])
    assert d.v.session_free(sid)
    assert list(d.v.session_stats().values()) == [1, 0, 1, 1, 1, 0, 1]


@pytest.mark.parametrize("call", [
    lambda v, s: v.session_accept(s, 0), lambda v, s: v.session_validate(s, []),
    lambda v, s: v.session_rollback(s, 1), lambda v, s: v.session_reset(s),
    lambda v, s: v.session_state(s), lambda v, s: v.session_bind(s, 0),
    lambda v, s: v.session_fill(s, array.array("I", [0])), lambda v, s: v.session_walk_inputs(s),
])
@pytest.mark.parametrize("sid", [0, 2, 2**64 - 1])
def test_unknown_session(json_dec, call, sid):
    d = json_dec
    d.v.register([], [])
    d.new(), d.new()
    d.v.session_free(2)
    before = d.v.session_stats()
    with pytest.raises(ValueError, match="^unknown session$"):
        call(d.v, sid)
    assert d.v.session_stats() == before


def test_broken_lexer_table_fails_internally_and_breaks_the_step_locks():
    # "a" leads to DFA state 5 of a one-state table: met while the step holds all three locks.
    trans = array.array("i", [-1] * 256)
    trans[ord("a")] = 5
    v = KernelVerdicts(**dict(hand_tables(1, 2, 0, {}), trans=trans.tobytes(), live=[[1]]))
    v.set_dfa_accept(b"\xff" * 4, [[1]])
    v.set_token_bytes(b"a", array.array("i", [0, 1]).tobytes())
    sid = v.session_new([0], 9)
    with pytest.raises(BaseException) as info:
        v.session_accept(sid, 0)
    assert not isinstance(info.value, Exception) and "index out of range" in str(info.value)
    for call in (v.session_stats, v.intern_count, lambda: v.set_token_bytes(b"", b"\0" * 4)):
        with pytest.raises(BaseException, match="broken"):
            call()
    assert v.width == 1


# ---- the methods' surface


@pytest.mark.parametrize("name, params", [
    ("set_token_bytes", "blob, offsets"), ("set_dfa_accept", "accept, accepts_all"),
    ("session_new", "chain, eos_id"), ("session_free", "sid"), ("session_accept", "sid, token"),
    ("session_validate", "sid, tokens"), ("session_rollback", "sid, n"), ("session_reset", "sid"),
    ("session_state", "sid"), ("session_bind", "sid, handle"), ("session_fill", "sid, out"),
    ("session_walk_inputs", "sid"), ("clear_bindings", ""), ("session_stats", ""),
])
def test_session_method_signatures(json_dec, name, params):
    method = getattr(KernelVerdicts, name)
    assert method.__text_signature__ == f"($self{', ' if params else ''}{params})"
    assert bool(method.__doc__) == (name != "session_free")
    bound_method = getattr(json_dec.v, name)
    assert str(inspect.signature(bound_method)) == f"({params})"
    if not params:
        with pytest.raises(TypeError):
            bound_method(1)


@pytest.mark.parametrize("call, text", [
    (lambda v: v.session_accept(1), "KernelVerdicts.session_accept() missing 1 required positional "
                                    "argument: 'token'"),
    (lambda v: v.session_new([0], 1, 2), "KernelVerdicts.session_new() takes 2 positional arguments "
                                         "but 3 were given"),
    (lambda v: v.session_fill(sid=1, buf=None), "KernelVerdicts.session_fill() got an unexpected "
                                                "keyword argument 'buf'"),
    (lambda v: v.session_accept("1", 0), "argument 'sid': 'str' object cannot be interpreted as an "
                                         "integer"),
    (lambda v: v.session_new("ab", 0), None),
])
def test_session_binding_errors(json_dec, call, text):
    with pytest.raises(TypeError) as info:
        call(json_dec.v)
    if text:
        assert str(info.value) == text
    else:
        assert str(info.value).startswith("argument 'chain': ")


# ---- threads


def test_stress_sessions_from_eight_threads():
    # Six threads decode their own documents through sessions of one engine, with fills, binds,
    # validations and rollbacks, while two others upload the session tables again (the same
    # tables), register entries (register_blob runs without the interpreter lock), empty the
    # bindings and reset the interning. Every decoding thread must get what one thread alone gets.
    # scripts/sanitizers.sh runs this under ThreadSanitizer.
    import struct
    import threading

    dec = Decoder("json")
    eng, eos = dec.eng, dec.eos
    docs = [greedy_tokens(random_json(random.Random(i)), dec.vocab) for i in range(6)]
    blob, offsets = token_table(dec.vocab)
    empty_blob = struct.pack("<BII", 1, dec.v.width, 0)

    def decode(v, tokens, rng=None):
        sid = v.session_new([dec.s0], eos)
        results, out = [], array.array("I", [0] * 2)
        for t in tokens + [eos]:
            if rng is not None:
                if v.session_fill(sid, out) < 0:
                    ci = struct.pack(f"<{len(tokens) % 5}i", *range(len(tokens) % 5))
                    handle = v.register_blob(empty_blob, ci, b"stress", 64)[0]
                    v.session_bind(sid, handle)
                    v.session_fill(sid, out)
                assert v.session_validate(sid, [t]) == 1
            results.append(v.session_accept(sid, t) & ~4)  # others' binds decide the UNBOUND bit
        end = v.session_state(sid)[1:]
        v.session_rollback(sid, len(tokens) // 2)
        middle = v.session_state(sid)[1:]
        v.session_reset(sid)
        start = v.session_state(sid)[1:]
        assert v.session_free(sid)
        return results, end, middle, start

    expect = [decode(Decoder("json").v, d) for d in docs]
    shared = dec.v
    got, errors, stop = {}, [], threading.Event()
    barrier = threading.Barrier(8)

    def decoder(i):
        try:
            rng = random.Random(i)
            barrier.wait()
            got[i] = [decode(shared, docs[i], rng) == expect[i] for _ in range(3)]
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    def upkeep(i):
        rng = random.Random(100 + i)
        barrier.wait()
        while not stop.is_set():
            r = rng.random()
            if r < 0.3:
                shared.set_token_bytes(blob, offsets)
            elif r < 0.6:
                shared.set_dfa_accept(eng.accept, eng.accepts_all)
            elif r < 0.8:
                shared.register_blob(empty_blob, struct.pack("<2i", 1, 2), b"upkeep", 64)
            elif r < 0.95:
                shared.clear_bindings()
            else:
                shared.reset_interning()
            shared.session_stats()

    threads = [threading.Thread(target=decoder, args=(i,)) for i in range(6)]
    threads += [threading.Thread(target=upkeep, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads[:6]:
        t.join()
    stop.set()
    for t in threads[6:]:
        t.join()
    assert not errors, errors
    assert got == {i: [True] * 3 for i in range(6)}
