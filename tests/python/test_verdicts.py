"""KernelVerdicts: construction and the parser-stack methods, against lark's LALR parser."""

import random

import pytest

from host.lalr import ACCEPT, REDUCE, SHIFT
from support.grammars import GRAMMARS, grammar
from support.lalr import hand_tables, lark_accepts, lark_after, lark_stack, random_prefixes
from veltra_core import KernelVerdicts


@pytest.fixture(scope="module", params=sorted(GRAMMARS))
def engine(request):
    """(lark parser, tables, KernelVerdicts, sampled interactive parsers) for one grammar."""
    parser, tables = grammar(request.param)
    prefixes = random_prefixes(parser, tables, random.Random(request.param), 150, 25)
    return parser, tables, KernelVerdicts(**tables.kernel_args()), prefixes


# the oracle


def test_allowed_and_eos_match_lark(engine):
    _, tables, v, prefixes = engine
    for ip in prefixes:
        stack = lark_stack(ip)
        accepts = lark_accepts(ip, tables)
        assert tables.mask_ids(v.allowed_mask(stack)) == accepts - {tables.end_id}, stack
        assert v.eos_ok(stack) == (tables.end_id in accepts), stack
        k = v.intern_chain(stack)
        assert tables.mask_ids(v.allowed_mask_at(k)) == accepts - {tables.end_id}
        assert v.eos_ok_at(k) == (tables.end_id in accepts)


def test_advance_frames_match_lark(engine):
    _, tables, v, prefixes = engine
    for ip in prefixes:
        stack = lark_stack(ip)
        k = v.intern_chain(stack)
        for t in range(tables.n_terminals):
            after = lark_after(ip, tables, t)
            adv = v.advance_frames(k, t)
            if after is None:
                assert adv is None, (stack, t)
                continue
            kidx, pops, frames = adv
            assert kidx == v.intern_chain(after)
            assert stack[: len(stack) - pops] + [s for s, _ in frames] == after
            *gotos, last = frames
            assert all(sym >= tables.n_terminals for _, sym in gotos)
            # The end terminal is accepted, not shifted: its last frame is the goto to the end.
            assert last[1] == t if t != tables.end_id else last[1] >= tables.n_terminals


# hand-made tables: terminals x = 0, u = 1, end = 2 unless said otherwise


def test_worked_example_frames():
    # On [0, 3, 8], x reduces L by two states (exposing 0, goto 4), then shifts into 9; u also
    # reduces B by one state, which pops the pushed 4 rather than a state of the stack.
    args = hand_tables(
        10, 3, 2,
        {(8, 0): (REDUCE, 0), (8, 1): (REDUCE, 0), (4, 0): (SHIFT, 9), (4, 1): (REDUCE, 1),
         (5, 1): (SHIFT, 9)},
        {(0, 0): 4, (0, 1): 5},
        [(0, 2), (1, 1)],
    )
    v = KernelVerdicts(**args)
    k = v.intern_chain([0, 3, 8])
    assert v.advance_frames(k, 0) == (v.intern_chain([0, 4, 9]), 2, [(4, 3), (9, 0)])
    assert v.advance_frames(k, 1) == (v.intern_chain([0, 5, 9]), 2, [(5, 4), (9, 1)])


def test_accept_and_shift_without_reduction():
    # State 1 even shifts the end terminal, which an allowed mask never holds.
    v = KernelVerdicts(**hand_tables(
        2, 3, 0, {(0, 0): (SHIFT, 1), (0, 2): (ACCEPT, 0), (1, 0): (SHIFT, 1), (1, 2): (SHIFT, 1)}))
    k = v.intern_chain([0])
    assert v.advance_frames(k, 2) == (k, 0, [])
    assert v.advance_frames(k, 0) == (v.intern_child(k, 1), 0, [(1, 0)])
    assert v.allowed_mask([0, 1]) == [1]
    assert v.eos_ok([0, 1]) and v.eos_ok_at(k)


def test_failed_advance_keeps_its_nodes():
    # x: an empty reduction pushes state 1, where x is an error.
    v = KernelVerdicts(**hand_tables(2, 3, 1, {(0, 0): (REDUCE, 0)}, {(0, 0): 1}, [(0, 0)]))
    k = v.intern_chain([0])
    assert v.advance_frames(k, 0) is None
    assert v.intern_count() == 2


# construction


def small_args(**changes):
    """A valid two-state table with some arguments replaced."""
    args = hand_tables(2, 3, 2, {(0, 0): (SHIFT, 1)}, {(0, 0): 1}, [(0, 1)])
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "changes, error, text",
    [
        (dict(action_kind=bytearray(6)), TypeError,
         "argument 'action_kind': 'bytearray' object cannot be cast as 'bytes'"),
        # Conversions come before every check, the lexicon's dict test included.
        (dict(action_kind=b"", lexicon=[]), TypeError,
         "argument 'lexicon': 'list' object cannot be cast as 'dict'"),
        (dict(action_kind=b"", prods=[(3, 1, 0)]), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (dict(action_kind=b"", end_id=-1), OverflowError,
         "out of range integral type conversion attempted"),
        (dict(action_kind=b"\0" * 5), ValueError, "action table shape mismatch"),
        (dict(action_arg=b"\0" * 20), ValueError, "action table shape mismatch"),
        (dict(action_kind=b"", goto=b""), ValueError, "action table shape mismatch"),
        (dict(n_states=2**62, n_terminals=4, n_nts=0, action_kind=b"", action_arg=b"", goto=b""),
         ValueError, "action table shape mismatch"),
        (dict(goto=b"\0" * 12, lexicon={"x": []}), ValueError, "goto table shape mismatch"),
        (dict(n_states=0, n_terminals=600, action_kind=b"", action_arg=b"", goto=b"",
              lexicon={"x": []}), TypeError, "'str' object cannot be interpreted as an integer"),
        (dict(n_states=0, n_terminals=513, action_kind=b"", action_arg=b"", goto=b""),
         ValueError, "513 terminals exceeds the 512-terminal kernel bound"),
    ],
)
def test_constructor_refusals_in_order(changes, error, text):
    with pytest.raises(error) as info:
        KernelVerdicts(**small_args(**changes))
    assert str(info.value) == text


@pytest.mark.parametrize("n_terminals, width", [(0, 1), (64, 1), (65, 2), (128, 2), (129, 4),
                                                (256, 4), (257, 8), (512, 8)])
def test_width(n_terminals, width):
    v = KernelVerdicts(**small_args(n_states=0, n_terminals=n_terminals, action_kind=b"",
                                    action_arg=b"", goto=b""))
    assert (v.width, v.intern_count()) == (width, 0)


def test_constructor_takes_partial_words_and_positional_arguments():
    args = small_args(action_arg=small_args()["action_arg"] + b"\1\2\3",
                      goto=small_args()["goto"] + b"\1", trans=b"\0" * 5, lexicon={2: [b"ab"]})
    v = KernelVerdicts(*args.values())
    assert v.allowed_mask([0]) == [1]


# stack methods


@pytest.fixture
def arith():
    """A fresh engine of the arithmetic grammar and its tables."""
    _, tables = grammar("arith")
    return KernelVerdicts(**tables.kernel_args()), tables


def test_interning_shares_nodes(arith):
    v, _ = arith
    a = v.intern_chain([5])
    assert v.intern_chain([5]) == a == v.intern_child(-1, 5)
    b = v.intern_chain([5, 7])
    assert v.intern_count() == 2 and v.intern_child(a, 7) == b
    assert v.intern_child(v.intern_count() - 1, 5) == 2


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda v: v.intern_chain([]), ValueError, "empty stack"),
        (lambda v: v.allowed_mask(()), ValueError, "empty stack"),
        (lambda v: v.eos_ok([]), ValueError, "empty stack"),
        (lambda v: v.intern_child(-2, 5), ValueError, "unknown parent kidx"),
        (lambda v: v.intern_child(v.intern_count(), 5), ValueError, "unknown parent kidx"),
        (lambda v: v.allowed_mask_at(v.intern_count()), ValueError, "unknown kidx"),
        (lambda v: v.eos_ok_at(v.intern_count()), ValueError, "unknown kidx"),
        (lambda v: v.advance_frames(v.intern_count(), 0), ValueError, "unknown kidx"),
        (lambda v: v.intern_chain([0, 10**6]), ValueError,
         "LALR state 1000000 is out of range (n_states is {n})"),
        (lambda v: v.allowed_mask([2**32 - 1]), ValueError,
         "LALR state 4294967295 is out of range (n_states is {n})"),
        (lambda v: v.intern_child(-2, 10**6), ValueError,
         "LALR state 1000000 is out of range (n_states is {n})"),
        (lambda v: v.intern_chain([-1]), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda v: v.allowed_mask_at(-1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda v: v.intern_chain("ab"), TypeError, None),
        (lambda v: v.advance_frames(0), TypeError,
         "KernelVerdicts.advance_frames() missing 1 required positional argument: 't'"),
        (lambda v: v.eos_ok_at(kidx="0"), TypeError, None),
    ],
)
def test_stack_method_errors(arith, call, error, text):
    v, tables = arith
    v.intern_chain([tables.start_state, 1])
    with pytest.raises(error) as info:
        call(v)
    if text is not None:
        assert str(info.value) == text.format(n=tables.n_states)
    else:
        assert str(info.value).startswith("argument '")
    assert v.intern_count() == 2  # nothing interned, and the engine still works
    s0 = tables.start_state
    assert v.allowed_mask([s0]) == v.allowed_mask_at(v.intern_chain([s0]))


def test_terminal_outside_the_tables_is_not_viable(arith):
    v, tables = arith
    k = v.intern_chain([tables.start_state])
    assert v.advance_frames(k, tables.n_terminals) is None
    assert v.advance_frames(k, 2**32 - 1) is None
    assert v.intern_count() == 1


def test_reset_interning_makes_old_kidx_stale(arith):
    v, tables = arith
    s0 = tables.start_state
    old = v.intern_chain([s0] * 5)
    assert old == 4
    assert v.reset_interning() is None
    assert v.intern_count() == 0
    for call in (v.allowed_mask_at, v.eos_ok_at, lambda kidx: v.advance_frames(kidx, 0)):
        with pytest.raises(ValueError, match="^unknown kidx$"):
            call(0)
    assert v.intern_chain([s0, 2]) == 1  # kidx 1 now names another stack
    assert v.intern_child(-1, s0) == 0 and v.intern_count() == 2
    with pytest.raises(ValueError, match="^unknown kidx$"):
        v.allowed_mask_at(old)


def test_broken_table_fails_internally_and_breaks_only_its_lock():
    # A shift into state 7 of a two-state table: interned, then met when its row is read.
    v = KernelVerdicts(**hand_tables(2, 3, 0, {(0, 0): (SHIFT, 7)}))
    k, _, _ = v.advance_frames(v.intern_chain([0]), 0)
    with pytest.raises(BaseException) as info:
        v.allowed_mask_at(k)
    assert not isinstance(info.value, Exception)
    assert "index out of range" in str(info.value)
    with pytest.raises(BaseException) as info:
        v.intern_count()
    assert "broken" in str(info.value) and not isinstance(info.value, Exception)
    assert v.width == 1
    with pytest.raises(ValueError, match="^empty stack$"):  # refused before the lock
        v.eos_ok([])
