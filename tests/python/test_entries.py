"""KernelVerdicts cache entries: registration, group passes and packed rows.

Passes are checked against the reference pass on lark tables with dense lexers, and by hand on a
toy engine; then the three registration paths, deduplication and its race, every refusal in its
order, and the output buffers of fill_bits.
"""

import array
import ctypes
import random
import struct
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from host.lalr import ACCEPT, SHIFT
from host.lexer import Cls, Lit, Plus, compile_dense, mask
from host.slices import id_buffer, read_ids
from support.encoding import adaptive_encoding, entry_id
from support.grammars import STMT_LEXICON, VOCABS, wired
from support.lalr import TableParser, hand_tables, lark_stack, random_prefixes
from support.masks import row_ids, row_of
from support.ref_pass import RefEntries
from support.ref_walk import RefWalker
from veltra_core import KernelVerdicts, KernelWalker, encode_mask, entry_id_hex


def encode_blob(groups, width=1):
    """A version-1 group blob of groups in the 4-tuple form, as another producer would write it."""
    out = struct.pack("<BII", 1, width, len(groups))
    for events, segments, partial, ids in groups:
        out += struct.pack("<I", len(events))
        for (words, _), lexeme in zip(events, segments):
            words = (list(words) + [0] * width)[:width]
            out += struct.pack(f"<{width}QI", *words, len(lexeme)) + lexeme
        out += struct.pack("<I", len(partial)) + partial + struct.pack(f"<I{len(ids)}I", len(ids), *ids)
    return out


def assert_text(info, text):
    """The exception's text is text, or starts with it when text ends in ": " (a converter's)."""
    if text is not None:
        assert str(info.value).startswith(text) if text.endswith(": ") else str(info.value) == text




# ---- the kernel against the reference pass

JSON_LEXICON = {"STRING": [b'"a"', b'"name"'], "NULL": [], "WS": [b" "]}
# (grammar, lexicon, terminal id offset): the offsets give widths 2, 4 and 8 with the grammar's
# terminals across word boundaries
CONFIGS = {
    "json": ("json", None, 0), "json-lexicon": ("json", JSON_LEXICON, 0), "stmt": ("stmt", None, 0),
    "stmt-lexicon": ("stmt", STMT_LEXICON, 0), "stmt-empty-lexicon": ("stmt", {}, 0),
    "json-lexicon-w2": ("json", JSON_LEXICON, 60), "stmt-lexicon-w4": ("stmt", STMT_LEXICON, 120),
    "json-w8": ("json", None, 250),
}
LEXEMES = {
    "json": [b'"a"', b'"b"', b'"name"', b"1", b"-2.5", b" ", b"\n", b"null", b"true", b"{", b",", b":"],
    "stmt": [b"int", b"bool", b"x", b"in", b"if", b"else", b" ", b"# c", b"=", b"==", b"(", b";", b"1"],
}
PARTIALS = {
    "json": [b"", b"", b"\x00", b"\x00\xff\xfe", b'"na', b'"a', b"1.", b"-", b"tr", b"nu", b" ", b"0", b"}"],
    "stmt": [b"", b"", b"\x00", b"\x00abc", b"in", b"int", b"intx", b"b", b"x", b"#", b" ", b"=", b"if", b"1"],
}
REMAINDERS = {
    "json": [b"", b'"na', b"1", b"1.", b"-", b"tr", b" ", b"{"],
    "stmt": [b"", b"in", b"x", b"i", b"b", b"=", b" ", b"#", b"1"],
}


def random_groups(rng, w, grammar, n):
    """Groups in the 4-tuple form with random candidates, lexemes, partials and ids."""
    terms = w.own_terminals
    groups = []
    for _ in range(n):
        events, segments = [], []
        for _ in range(rng.randrange(4)):
            words = mask(rng.sample(terms, rng.randrange(4)), w.width)
            cut = rng.random()
            if cut < 0.2:
                words.append(rng.getrandbits(64))  # past the width: cut
            elif cut < 0.35:
                words = words[:rng.randrange(len(words))]  # short: padded with zeros
            events.append((words, rng.randrange(50)))  # the length is never read
            segments.append(rng.choice(LEXEMES[grammar]))
        ids = [rng.randrange(300) for _ in range(rng.randrange(4))]
        groups.append((events, segments, rng.choice(PARTIALS[grammar]), ids))
    return groups


@pytest.fixture(scope="module", params=sorted(CONFIGS))
def config(request):
    """(wired grammar, engine, walker, reference, sampled stacks) for one grammar and lexicon."""
    grammar, lexicon, offset = CONFIGS[request.param]
    w = wired(grammar, lexicon, offset)
    v = KernelVerdicts(**w.verdicts_args())
    walker = KernelWalker(**w.walker_args(VOCABS[grammar]))
    ref = RefEntries(RefWalker(w.dense, w.ignored, w.literal, w.lexicon), TableParser(w.verdicts_args()))
    rng = random.Random(request.param)
    stacks = {tuple(lark_stack(ip)) for ip in random_prefixes(w.parser, w.tables, rng, 200, 16)}
    return grammar, w, v, walker, ref, sorted(stacks)


def test_passes_match_the_reference(config):
    grammar, w, v, walker, ref, stacks = config
    rng = random.Random(1)
    entries = [(rng.sample(range(300), 3), g) for g in [random_groups(rng, w, grammar, 6) for _ in range(12)]]
    for stack in stacks[:8]:
        for remainder in REMAINDERS[grammar]:
            ci, groups = walker.walk(remainder, v.allowed_mask(list(stack)))
            entries.append((read_ids(ci), groups))
    passed = pairs = 0
    for ci, groups in entries:
        h = v.register(groups, ci)
        vgroups = ref.build_vgroups(groups)
        for n, stack in enumerate(stacks):
            k = v.intern_chain(list(stack))
            want = ref.cd_pass(vgroups, stack)
            passed, pairs = passed + bool(want), pairs + 1
            assert read_ids(v.cd_pass_at(h, k)) == want, (groups, stack)
            if n % 5 == 0:
                assert v.cd_pass(h, list(stack)) == id_buffer(want)
                eos = rng.choice([-1, 0, 77, 2**32 + 5])
                assert read_ids(v.hit_pass(h, k, eos)) == ref.hit_pass(ci, vgroups, stack, eos)
                for words in (1, 4, 11):
                    row = np.full(words, 0xFFFFFFFF, dtype=np.uint32)
                    v.fill_bits(h, k, eos, row)
                    assert row.tolist() == ref.row(ci, vgroups, stack, eos, words)
    assert pairs / 20 < passed < pairs  # the fixture sees groups pass and fail


def test_entries_outlive_reset_interning(config):
    grammar, w, v, walker, ref, stacks = config
    ci, groups = walker.walk(REMAINDERS[grammar][1], v.allowed_mask(list(stacks[0])))
    h = v.register(groups, read_ids(ci))
    vgroups = ref.build_vgroups(groups)

    def check(order):
        for stack in order:
            k = v.intern_chain(list(stack))
            assert read_ids(v.hit_pass(h, k, 3)) == ref.hit_pass(read_ids(ci), vgroups, stack, 3)
            row = np.zeros(3, np.uint32)
            v.fill_bits(h, k, -1, row)
            assert row.tolist() == ref.row(read_ids(ci), vgroups, stack, -1, 3)

    check(stacks)
    v.reset_interning()
    check(reversed(stacks))  # the memos of the old nodes are gone with them


# ---- the group pass by hand, on a toy engine
#
# Terminals: A (0, words a-z), B (1, literal "b"), W (2, ignored, spaces), L (3, ignored literal "#"),
# C (4, literal "c"), end (5). Stack [0] allows A and B, [0, 1] allows C, [0, 2] and [0, 1, 3]
# allow nothing, and the input may end at [0, 1, 3].

A, B, W, L, C, END = range(6)
TOY_TABLES = hand_tables(4, 6, 0, {(0, A): (SHIFT, 1), (0, B): (SHIFT, 2), (1, C): (SHIFT, 3), (3, END): (ACCEPT, 0)})
TOY_LEXER = compile_dense([Plus(Cls(b"a-z")), Lit(b"b"), Plus(Cls(b" ")), Lit(b"#"), Lit(b"c"), None])
TOY_IGNORED, TOY_LITERAL = mask([W, L]), mask([B, L, C])
ROOT, AFTER_A, AFTER_B, AFTER_AC = [0], [0, 1], [0, 2], [0, 1, 3]


def toy(lexicon=None):
    """A toy engine."""
    return KernelVerdicts(**dict(TOY_TABLES, ignored_mask=TOY_IGNORED, literal_mask=TOY_LITERAL,
                                 trans=TOY_LEXER.trans, live=TOY_LEXER.live, dfa_start=TOY_LEXER.dfa_start,
                                 lexicon=lexicon))


def ev(*terms):
    """An event's candidate words."""
    return (mask(terms), 1)


@pytest.mark.parametrize("lexicon, group, passes_at", [
    # no events, no partial: passes everywhere
    (None, ([], [], b"", [9]), [ROOT, AFTER_A, AFTER_B, AFTER_AC]),
    # the literal B wins over the lower A, and C cannot follow it
    (None, ([ev(A, B), ev(C)], [b"b", b"c"], b"", [9]), []),
    (None, ([ev(A), ev(C)], [b"b", b"c"], b"", [9]), [ROOT]),
    # the ignored fallback keeps the node, so the next event is checked where the first one was
    (None, ([ev(W), ev(A)], [b" ", b"a"], b"", [9]), [ROOT]),
    (None, ([ev(W, L)], [b" "], b"", [9]), [ROOT, AFTER_A, AFTER_B, AFTER_AC]),
    # nothing allowed and no fallback
    (None, ([ev(C)], [b"c"], b"", [9]), [AFTER_A]),
    (None, ([([], 1)], [b"a"], b"", [9]), []),
    # a dead partial fails; bytes after the dead one are never read
    (None, ([], [], b"\x00a", [9]), []),
    # a live partial that can still become an ignored terminal passes where nothing is allowed
    (None, ([], [], b" ", [9]), [ROOT, AFTER_A, AFTER_B, AFTER_AC]),
    (None, ([], [], b"a", [9]), [ROOT]),
    (None, ([ev(A)], [b"a"], b"c", [9]), [ROOT]),
    # the lexicon drops a key whose words lack the lexeme, even as the only candidate
    ({A: [b"ab"]}, ([ev(A)], [b"x"], b"", [9]), []),
    ({A: [b"ab"]}, ([ev(A)], [b"ab"], b"", [9]), [ROOT]),
    ({B: [b"q"]}, ([ev(A, B), ev(C)], [b"b", b"c"], b"", [9]), [ROOT]),
    ({}, ([ev(A)], [b"x"], b"", [9]), [ROOT]),
    ({A: []}, ([], [], b"a", [9]), []),
    # ...and a partial that is no prefix of its words
    ({A: [b"xy"]}, ([], [], b"a", [9]), []),
    ({A: [b"xy"]}, ([], [], b"x", [9]), [ROOT]),
    # the fallback comes from the raw candidates, so a terminal the lexicon drops still keeps the node
    ({W: [b"  "]}, ([ev(W), ev(A)], [b" ", b"a"], b"", [9]), [ROOT]),
])
def test_group_pass_by_hand(lexicon, group, passes_at):
    stacks = (ROOT, AFTER_A, AFTER_B, AFTER_AC)
    want = [[9] if stack in passes_at else [] for stack in stacks]
    ref = RefEntries(RefWalker(TOY_LEXER, TOY_IGNORED, TOY_LITERAL, lexicon), TableParser(TOY_TABLES))
    assert [ref.cd_pass(ref.build_vgroups([group]), tuple(stack)) for stack in stacks] == want
    v = toy(lexicon)
    h = v.register([group], [])
    assert [read_ids(v.cd_pass(h, stack)) for stack in stacks] == want


def test_hit_pass_layout():
    v = toy()
    k = v.intern_chain(ROOT)
    h = v.register([([], [], b"", [9, 4, 2**32 - 1]), ([ev(C)], [b"c"], b"", [1])], [9, 3, 9])
    # ci as registered (order and duplicates), then passing groups, then the end-of-sequence id
    assert v.hit_pass(h, k, -1) == id_buffer([9, 3, 9, 9, 4, 2**32 - 1])
    assert v.hit_pass(h, k, 0) == id_buffer([9, 3, 9, 9, 4, 2**32 - 1, 0])
    assert v.hit_pass(h, k, 2**32 + 7) == id_buffer([9, 3, 9, 9, 4, 2**32 - 1, 7])
    # entries without groups, without ci ids, without either
    for ci, hit in (([5], [5, 6]), ([], [6])):
        h = v.register([], ci)
        assert (v.cd_pass_at(h, k), v.hit_pass(h, k, 6)) == (b"", id_buffer(hit))
        row = np.full(2, 0xFFFFFFFF, dtype=np.uint32)
        v.fill_bits(h, k, -1, row)
        assert row.tolist() == row_of(ci, 2)
    h = v.register([([], [], b"", [40])], [])
    assert v.hit_pass(h, k, -1) == id_buffer([40])


# ---- the three ways in

@pytest.fixture(scope="module")
def json_entries():
    """(engine, walker, stacks, walks as (ci bytes, groups, blob)) on the JSON grammar."""
    w = wired("json")
    v = KernelVerdicts(**w.verdicts_args())
    walker = KernelWalker(**w.walker_args(VOCABS["json"]))
    stacks = sorted({tuple(lark_stack(ip)) for ip in random_prefixes(w.parser, w.tables, random.Random(2), 30, 10)})
    walks = []
    for stack in stacks[:6]:
        a_mask = v.allowed_mask(list(stack))
        for remainder in REMAINDERS["json"]:
            ci, groups = walker.walk(remainder, a_mask)
            ci2, blob = walker.walk_payload(remainder, a_mask)
            assert ci2 == ci
            walks.append((ci, groups, blob))
    return v, walker, stacks, walks


def test_register_paths_agree(json_entries):
    v, _, stacks, walks = json_entries
    vocab_size = len(VOCABS["json"])
    for n, (ci, groups, blob) in enumerate(walks):
        key = b"key %d" % n
        handles = [v.register(groups, read_ids(ci)), v.register_bytes(groups, ci)]
        handle, hex_id, tag, n_groups = v.register_blob(blob, ci, key, vocab_size)
        assert (hex_id, tag) == entry_id_hex(key, ci, vocab_size)
        assert n_groups == len(groups)
        handles += [handle, v.register_blob(encode_blob(groups), ci, key + b"'", vocab_size)[0]]
        for stack in stacks:
            k = v.intern_chain(list(stack))
            rows = []
            for h in handles:
                row = np.zeros(2, dtype=np.uint32)
                v.fill_bits(h, k, 60, row)
                rows.append((v.cd_pass_at(h, k), v.hit_pass(h, k, 60), row.tolist()))
            assert rows.count(rows[0]) == len(rows), (n, stack)


def test_register_blob_dedups_by_entry_id(json_entries):
    v, _, stacks, walks = json_entries
    (ci, groups, blob), (_, other_groups, other_blob) = walks[1], walks[2]
    assert groups != other_groups
    k = v.intern_chain(list(stacks[0]))
    first = v.register_blob(blob, ci, b"dedup", 52)
    # the id covers the key and the ci ids only: another blob finds the first entry, whose groups stay
    again = v.register_blob(other_blob, ci, b"dedup", 52)
    assert again == (first[0], first[1], first[2], len(other_groups))
    assert v.cd_pass_at(first[0], k) == v.cd_pass_at(v.register(groups, read_ids(ci)), k)
    assert v.register_blob(blob, ci, b"dedup2", 52)[0] != first[0]
    unused = min(set(range(52)) - set(read_ids(ci)))
    assert v.register_blob(blob, ci + id_buffer([unused]), b"dedup", 52)[0] != first[0]
    # the vocabulary size enters through the encoding: the same ids may make another id
    other_size = v.register_blob(blob, ci, b"dedup", 10**6)
    assert (other_size[0] == first[0]) == (other_size[1] == first[1])
    # register and register_bytes never dedup and are never found by register_blob
    plain = v.register_bytes(groups, ci)
    assert v.register_bytes(groups, ci) == plain + 1
    assert v.register(groups, read_ids(ci)) == plain + 2
    fresh = v.register_blob(blob, ci, b"dedup3", 52)[0]
    assert fresh == plain + 3


def test_racing_register_blob_stores_one_entry():
    w = wired("json")
    v = KernelVerdicts(**w.verdicts_args())
    vocab = VOCABS["json"]
    walker = KernelWalker(**w.walker_args(vocab))
    ci, blob = walker.walk_payload(b"", v.allowed_mask([w.tables.start_state]))
    base = v.register([], [])
    rounds, threads = 25, 8
    results = [[None] * threads for _ in range(rounds)]
    barrier = threading.Barrier(threads)

    def run(t):
        for r in range(rounds):
            barrier.wait()
            results[r][t] = v.register_blob(blob, ci, b"race %d" % r, len(vocab))

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for got in results:
        assert len(set(got)) == 1, got
    assert sorted(got[0][0] for got in results) == list(range(base + 1, base + 1 + rounds))
    assert v.register([], []) == base + 1 + rounds


# ---- refusals: each stores nothing

CI5 = b"\0" * 5
GOOD = ([ev(A)], [b"a"], b"", [9])
MISMATCH = ([ev(A)], [], b"", [9])
GOOD_BLOB = encode_blob([GOOD])


@pytest.mark.parametrize("call, error, text", [
    # register: groups first, then ci_ids, then the events/segments count
    (lambda v: v.register("ab", []), TypeError, "argument 'groups': "),
    (lambda v: v.register([list(GOOD)], "x"), TypeError, "argument 'groups': 'list' object cannot be cast as 'tuple'"),
    (lambda v: v.register([GOOD[:3]], [2**31]), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (lambda v: v.register([([(mask([A]), 1, 0)], [b"a"], b"", [])], []), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda v: v.register([([], [], b"", [-1])], []), OverflowError, "out of range integral type conversion attempted"),
    (lambda v: v.register([MISMATCH], "ab"), TypeError, "argument 'ci_ids': "),
    (lambda v: v.register([MISMATCH], 5), TypeError, "argument 'ci_ids': 'int' object cannot be cast as 'Sequence'"),
    (lambda v: v.register([MISMATCH], [2**31]), OverflowError, "out of range integral type conversion attempted"),
    (lambda v: v.register([GOOD, MISMATCH], [1]), ValueError, "events/segments length mismatch"),
    # register_bytes: groups, ci, the ci length, then the count
    (lambda v: v.register_bytes([GOOD[:3]], bytearray(4)), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda v: v.register_bytes([MISMATCH], bytearray(4)), TypeError,
     "argument 'ci': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda v: v.register_bytes([MISMATCH], CI5), ValueError,
     "ci byte buffer length must be a multiple of 4 (i32-le ids)"),
    (lambda v: v.register_bytes([GOOD, MISMATCH], id_buffer([1])), ValueError, "events/segments length mismatch"),
    # register_blob: the four conversions in order, the blob, the ci length, then the vocabulary
    (lambda v: v.register_blob(bytearray(GOOD_BLOB), bytearray(), b"k", 50), TypeError,
     "argument 'blob': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda v: v.register_blob(b"", bytearray(), b"k", 50), TypeError,
     "argument 'ci': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda v: v.register_blob(b"", b"", bytearray(b"k"), "x"), TypeError,
     "argument 'key_repr': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda v: v.register_blob(b"", b"", b"k", "x"), TypeError, "argument 'vocab_size': "),
    (lambda v: v.register_blob(b"", b"", b"k", -1), OverflowError, None),
    (lambda v: v.register_blob(b"", CI5, b"k", 50), ValueError, "unknown v7 blob version: None"),
    (lambda v: v.register_blob(b"\x07", CI5, b"k", 50), ValueError, "unknown v7 blob version: Some(7)"),
    (lambda v: v.register_blob(b"\x01", CI5, b"k", 50), ValueError, "truncated v7 blob"),
    (lambda v: v.register_blob(b"\x01\x02\0\0\0\0", CI5, b"k", 50), ValueError, "v7 blob width 2 != kernel width 1"),
    (lambda v: v.register_blob(encode_blob([GOOD], 2), CI5, b"k", 50), ValueError, "v7 blob width 2 != kernel width 1"),
    (lambda v: v.register_blob(GOOD_BLOB[:-1], CI5, b"k", 50), ValueError, "truncated v7 blob"),
    (lambda v: v.register_blob(struct.pack("<BII", 1, 1, 2**32 - 1), b"", b"k", 50), ValueError,
     "truncated v7 blob"),
    (lambda v: v.register_blob(GOOD_BLOB + b"\0", CI5, b"k", 50), ValueError, "v7 blob trailing bytes"),
    (lambda v: v.register_blob(GOOD_BLOB, CI5, b"k", 50), ValueError,
     "ci byte buffer length must be a multiple of 4 (i32-le ids)"),
    (lambda v: v.register_blob(GOOD_BLOB, id_buffer([3, -1, 50]), b"k", 50), ValueError, "ci id -1 outside vocab 50"),
    (lambda v: v.register_blob(GOOD_BLOB, id_buffer([3, 50, -1]), b"k", 50), ValueError, "ci id 50 outside vocab 50"),
    (lambda v: v.register_blob(GOOD_BLOB, id_buffer([0]), b"k", 0), ValueError, "ci id 0 outside vocab 0"),
    # inside a run of consecutive ids the first one outside is named, not the run's end
    (lambda v: v.register_blob(GOOD_BLOB, id_buffer(range(44, 60)), b"k", 50), ValueError, "ci id 50 outside vocab 50"),
    (lambda v: v.register_blob(GOOD_BLOB, id_buffer(range(-8, 8)), b"k", 50), ValueError, "ci id -8 outside vocab 50"),
    (lambda v: v.register_blob(GOOD_BLOB, id_buffer([2**31 - 4 + k & 0xffffffff for k in range(8)]), b"k", 2**40),
     ValueError, f"ci id {-2**31} outside vocab {2**40}"),
    (lambda v: v.register_bytes([GOOD], id_buffer(range(-3, 13))), ValueError,
     "ci id -3 is negative; token ids are >= 0"),
])
def test_registration_refusals_store_nothing(call, error, text):
    v = toy()
    assert v.register([], []) == 0
    with pytest.raises(error) as info:
        call(v)
    assert_text(info, text)
    assert v.register_blob(GOOD_BLOB, id_buffer([3]), b"k", 50)[0] == 1
    k = v.intern_chain(ROOT)
    assert v.hit_pass(1, k, -1) == id_buffer([3, 9])
    with pytest.raises(ValueError, match="^unknown entry handle$"):
        v.hit_pass(2, k, -1)


@pytest.mark.parametrize("ids, vocab_size", [
    ([], 10),
    ([5, 3, 3, 9], 1000),  # list, unsorted with a repeat
    (list(range(300)) + [299], 310),  # complement, a repeat
    ([i for i in range(1000) if i % 45], 1000),  # complement: long runs with gaps
    (list(range(0, 4000, 3)), 10000),  # bitmap, no runs
    (list(range(29, 37)) + list(range(100, 116)) + [5], 200),  # runs across word edges, then a smaller id
    (list(range(64, 72)) + list(range(8)), 100),  # the largest id not last
    (list(range(37)), 37),  # the whole vocabulary: an empty complement
    (list(range(35)), 37),  # a bitmap shorter than the packed row
    ([2**31 - 9 + k for k in range(9)], 2**31),  # a run up to the largest id
])
def test_adaptive_encoding_and_row_match_the_reference(ids, vocab_size):
    ci = id_buffer(ids)
    tag, payload = adaptive_encoding(ids, vocab_size)
    assert encode_mask(ci, vocab_size) == (tag, payload)
    hex_id = entry_id(b"key", tag, payload)
    assert entry_id_hex(b"key", ci, vocab_size) == (hex_id, tag)
    v = toy()
    h, got_hex, got_tag, n_groups = v.register_blob(encode_blob([]), ci, b"key", vocab_size)
    assert (got_hex, got_tag, n_groups) == (hex_id, tag, 0)
    k = v.intern_chain(ROOT)
    assert v.hit_pass(h, k, -1) == ci
    if max(ids, default=0) < 4096:
        row = np.zeros(128, dtype=np.uint32)
        v.fill_bits(h, k, -1, row)
        assert row.tolist() == row_of(ids, 128)


@st.composite
def hostile_ids(draw):
    """(ids, vocab size): ids as any caller may hand them over, not only as walks write them. Runs
    dense and sparse, across word and block edges, with holes, in any order, with repeats, near 0
    and the vocabulary's end, and perhaps one id outside the vocabulary anywhere."""
    vocab = draw(st.integers(1, 5000))
    rnd = draw(st.randoms(use_true_random=False))
    ids = []
    for _ in range(draw(st.integers(1, 5))):
        start = draw(st.sampled_from([0, 1, 31, 32, 64, 65, max(0, vocab - 70), vocab - 1])
                     | st.integers(0, vocab - 1))
        step = draw(st.sampled_from([1, 1, 1, 2, 3, 40]))
        run = list(range(start, min(vocab, start + step * draw(st.integers(1, 300))), step))
        holes = draw(st.sampled_from([0, 0.02, 0.3]))
        ids += [i for i in run if rnd.random() >= holes]
    order = draw(st.sampled_from(["drawn", "sorted", "reversed", "moved", "shuffled"]))
    if order == "sorted":
        ids.sort()
    elif order == "reversed":
        ids.sort(reverse=True)
    elif order == "moved":  # a few ids of a sorted list moved before their place
        ids.sort()
        for _ in range(draw(st.integers(1, 4))):
            if ids:
                i = ids.pop(rnd.randrange(len(ids)))
                ids.insert(rnd.randrange(len(ids) + 1) // draw(st.sampled_from([1, 4, 10**6])), i)
    elif order == "shuffled":
        rnd.shuffle(ids)
    for _ in range(draw(st.integers(0, 3))):
        if ids:
            ids.insert(rnd.randrange(len(ids) + 1), rnd.choice(ids))
    if draw(st.booleans()):
        ids.insert(rnd.randrange(len(ids) + 1), draw(st.sampled_from([-1, -2**31, vocab, vocab + 40])))
    return ids, vocab


@settings(max_examples=400, deadline=None)
@given(hostile_ids())
def test_every_packer_matches_packing_one_by_one(case):
    """Rows, encodings, entry ids and the ci given back, against their definitions id by id, on
    every registration path; a refusal names the first id refused, in input order."""
    ids, vocab = case
    ci = id_buffer(ids)
    v = toy()
    k = v.intern_chain(ROOT)
    words = (vocab + 40) // 32 + 1

    def check_entry(h):
        row = np.full(words, 0xFFFFFFFF, dtype=np.uint32)
        v.fill_bits(h, k, -1, row)
        assert row.tolist() == row_of(ids, words)
        assert v.hit_pass(h, k, -1) == ci

    negative = next((i for i in ids if i < 0), None)
    for register in (lambda: v.register([], ids), lambda: v.register_bytes([], ci)):
        if negative is None:
            check_entry(register())
        else:
            with pytest.raises(ValueError) as info:
                register()
            assert str(info.value) == f"ci id {negative} is negative; token ids are >= 0"

    try:
        want = adaptive_encoding(ids, vocab)
    except ValueError as e:
        for call in (lambda: encode_mask(ci, vocab), lambda: entry_id_hex(b"k", ci, vocab),
                     lambda: v.register_blob(encode_blob([]), ci, b"k", vocab)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == str(e)
        return
    tag, payload = want
    assert encode_mask(ci, vocab) == want
    assert entry_id_hex(b"k", ci, vocab) == (entry_id(b"k", tag, payload), tag)
    h, hex_id, got_tag, _ = v.register_blob(encode_blob([]), ci, b"k", vocab)
    assert (hex_id, got_tag) == (entry_id(b"k", tag, payload), tag)
    check_entry(h)


@pytest.mark.parametrize("call", [
    lambda v: v.register([GOOD], [4, -1]),
    lambda v: v.register([], [-2**31]),
    lambda v: v.register_bytes([GOOD], id_buffer([-7])),
    lambda v: v.register_bytes([], id_buffer([1, 2, -1])),
])
def test_negative_ci_ids_are_refused(call):
    v = toy()
    assert v.register([], []) == 0
    with pytest.raises(ValueError):
        call(v)
    assert v.register([], [2]) == 1


# ---- pass method errors


@pytest.fixture
def toy_entry():
    """A toy engine, one entry and the root node: ci [0, 31, 32, 62, 64, 100], a group that always
    passes with ids [5, 33, 2**32 - 1, 2**31] (the last two negative as i32) and one that needs A
    allowed, as it is at the root."""
    v = toy()
    h = v.register([([], [], b"", [5, 33, 2**32 - 1, 2**31]), ([ev(A)], [b"a"], b"", [7])],
                   [0, 31, 32, 62, 64, 100])
    return v, h, v.intern_chain(ROOT)


ROW_IDS = [0, 31, 32, 62, 64, 100, 5, 33, 7]  # at the root


@pytest.mark.parametrize("call, error, text", [
    (lambda v, h, k: v.cd_pass(h + 1, []), ValueError, "empty stack"),
    (lambda v, h, k: v.cd_pass(h + 1, [0, 1]), ValueError, "unknown entry handle"),
    (lambda v, h, k: v.cd_pass(h, "ab"), TypeError, "argument 'stack': "),
    (lambda v, h, k: v.cd_pass_at(h + 1, k), ValueError, "unknown entry handle"),
    (lambda v, h, k: v.cd_pass_at(h + 1, k + 1), ValueError, "unknown entry handle"),
    (lambda v, h, k: v.cd_pass_at(h, k + 1), ValueError, "unknown kidx"),
    (lambda v, h, k: v.cd_pass_at(-1, k), OverflowError, None),
    (lambda v, h, k: v.cd_pass_at(h, -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda v, h, k: v.hit_pass(h + 1, k, -1), ValueError, "unknown entry handle"),
    (lambda v, h, k: v.hit_pass(h, k + 1, -1), ValueError, "unknown kidx"),
    (lambda v, h, k: v.hit_pass(h, k, 2**63), OverflowError, None),
    (lambda v, h, k: v.hit_pass(h, k, "x"), TypeError, "argument 'eos_id': "),
    (lambda v, h, k: v.fill_bits(h + 1, k + 1, -1, np.zeros(4, np.uint32)), ValueError, "unknown entry handle"),
    (lambda v, h, k: v.fill_bits(h, k + 1, -1, np.zeros(4, np.uint32)), ValueError, "unknown kidx"),
    (lambda v, h, k: v.fill_bits("x", k, -1, [0]), TypeError, "argument 'handle': "),
    (lambda v, h, k: v.fill_bits(h, k, "x", np.zeros(4, np.float32)), TypeError, "argument 'eos_id': "),
])
def test_pass_method_refusals(toy_entry, call, error, text):
    v, h, k = toy_entry
    with pytest.raises(error) as info:
        call(v, h, k)
    assert_text(info, text)
    assert v.intern_count() == 1  # nothing interned, no advance run


# ---- output buffers


def ctypes_row(n, big_endian=False):
    word = ctypes.c_uint32.__ctype_be__ if big_endian else ctypes.c_uint32
    return (word * n)(*([0xFFFFFFFF] * n))


BUFFERS = {
    "numpy": lambda n: (np.full(n, 0xFFFFFFFF, np.uint32),) * 2,
    "numpy-le": lambda n: (np.full(n, 0xFFFFFFFF, "<u4"),) * 2,
    "memoryview": lambda n: (lambda m: (m, m))(memoryview(bytearray(b"\xff" * 4 * n)).cast("I")),
    "array": lambda n: (array.array("I", [0xFFFFFFFF] * n),) * 2,
    "memoryview-@I": lambda n: (lambda m: (m, m))(memoryview(bytearray(b"\xff" * 4 * n)).cast("@I")),
    "2-d": lambda n: (np.full((2, n // 2), 0xFFFFFFFF, np.uint32),) * 2,
    "2-d-fortran": lambda n: (np.full((2, n // 2), 0xFFFFFFFF, np.uint32, order="F"),) * 2,
    "strided": lambda n: (lambda a: (a[::3], a))(np.full(3 * n, 0xAAAAAAAA, np.uint32)),
    "2-d-strided": lambda n: (lambda a: (a[:, ::2], a))(np.full((2, n), 0xAAAAAAAA, np.uint32)),
}


def read_c_order(buf):
    """Items of a buffer in C (row-major) order."""
    return buf.ravel(order="C").tolist() if isinstance(buf, np.ndarray) else list(buf)


@pytest.mark.parametrize("kind", sorted(BUFFERS))
@pytest.mark.parametrize("eos", [-1, 8, 80, 2**40])
def test_fill_bits_overwrites_every_item(toy_entry, kind, eos):
    v, h, k = toy_entry
    n = 4
    out, whole = BUFFERS[kind](n)
    before = whole.copy() if isinstance(whole, np.ndarray) else None
    assert v.fill_bits(h, k, eos, out) is None
    assert read_c_order(out) == row_of(ROW_IDS + [eos], n)
    if kind.endswith("strided"):  # the items between the view's are not touched
        untouched = np.ones(whole.shape, bool)
        untouched[(slice(None), slice(None, None, 2)) if whole.ndim == 2 else slice(None, None, 3)] = False
        assert (whole[untouched] == before[untouched]).all()


def test_fill_bits_zero_length_row(toy_entry):
    v, h, k = toy_entry
    for eos in (-1, 0):
        assert v.fill_bits(h, k, eos, np.zeros(0, np.uint32)) is None
        assert v.fill_bits(h, k, eos, memoryview(bytearray()).cast("I")) is None


def test_fill_bits_eos_bit_edges_and_row_memo(toy_entry):
    v, h, k = toy_entry
    # the same (handle, kidx) into rows of two lengths in turn, eos at and past the last bit
    for n, eos in [(4, 127), (2, 63), (4, 128), (2, -5), (4, -1), (2, 64), (4, 127)]:
        out = np.full(n, 0xFFFFFFFF, np.uint32)
        v.fill_bits(h, k, eos, out)
        assert out.tolist() == row_of(ROW_IDS + [eos], n), (n, eos)
        assert row_ids(out) == sorted(i for i in set(ROW_IDS + [eos]) if 0 <= i < 32 * n)


@pytest.mark.parametrize("make, text", [
    (lambda: np.zeros(4, np.float32), "buffer contents are not compatible with u32"),
    (lambda: np.zeros(4, ">u4"), "buffer contents are not compatible with u32"),
    (lambda: np.zeros(4, np.int32), "buffer contents are not compatible with u32"),
    (lambda: np.zeros(4, np.uint64), "buffer contents are not compatible with u32"),
    (lambda: np.zeros(4, np.uint16), "buffer contents are not compatible with u32"),
    (lambda: bytearray(16), "buffer contents are not compatible with u32"),
    (lambda: memoryview(bytearray(32)).cast("L"), "buffer contents are not compatible with u32"),
    (lambda: np.zeros(4, [("a", "<u4")]), "buffer contents are not compatible with u32"),
    (lambda: np.array(7, np.uint32), "shape is null"),
    # ctypes gives no strides even when asked for them; that comes before the format
    (lambda: ctypes_row(4), "strides is null"),
    (lambda: ctypes_row(4, big_endian=True), "strides is null"),
    (lambda: np.array(7, np.float32), "shape is null"),
    (lambda: np.frombuffer(bytearray(17), np.uint32, 4, offset=1),
     "buffer contents are insufficiently aligned for u32"),
    (lambda: np.frombuffer(bytearray(17), ">u4", 4, offset=1), "buffer contents are not compatible with u32"),
])
def test_fill_bits_refuses_unusable_buffers_first(toy_entry, make, text):
    v, h, k = toy_entry
    out = make()
    before = bytes(out)
    for handle, kidx in ((h, k), (h + 1, k + 1)):  # before the handle and kidx checks
        with pytest.raises(BufferError) as info:
            v.fill_bits(handle, kidx, 3, out)
        assert str(info.value) == text
    assert bytes(out) == before


def test_fill_bits_needs_a_buffer(toy_entry):
    v, h, k = toy_entry
    with pytest.raises(TypeError) as info:
        v.fill_bits(h, k, -1, [0, 0])
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("make", [
    lambda: (lambda a: (a.setflags(write=False), a)[1])(np.zeros(4, np.uint32)),
    lambda: memoryview(bytes(16)).cast("I"),
    lambda: np.frombuffer(bytes(32), np.uint32)[::2],
])
def test_read_only_buffer_fails_last(make):
    v = toy()
    h = v.register([([ev(A)], [b"a"], b"", [7])], [1])
    k = v.intern_chain(ROOT)
    out = make()
    with pytest.raises(ValueError, match="^unknown entry handle$"):
        v.fill_bits(h + 1, k + 1, -1, out)
    with pytest.raises(ValueError, match="^unknown kidx$"):
        v.fill_bits(h, k + 1, -1, out)
    assert v.intern_count() == 1
    for eos in (-1, 3):
        with pytest.raises(BufferError, match="^cannot write to read-only buffer$"):
            v.fill_bits(h, k, eos, out)
    assert v.intern_count() == 2  # the pass ran and advanced on A before the write failed
    assert not np.asarray(out).any()
    row = np.zeros(4, np.uint32)
    v.fill_bits(h, k, -1, row)
    assert row_ids(row) == [1, 7]
