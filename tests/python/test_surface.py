"""The module surface: initialisation, class objects, argument binding and conversion, and the
two module functions encode_mask and entry_id_hex."""

import hashlib
import importlib
import inspect
import random
import struct
import sys
import types

import pytest

import veltra_core
from support.encoding import adaptive_encoding, entry_id
from support.lalr import hand_tables
from veltra_core import KernelVerdicts, KernelWalker, encode_mask, entry_id_hex

NAMES = ["KernelWalker", "KernelVerdicts", "encode_mask", "entry_id_hex", "__kernel_version__"]
WALKER_PARAMS = ("nodes, trans, accept, n_terminals, accepts_all, live, dfa_start, ignored_mask, "
                 "literal_mask, lexicon=None, aliases=None, slices=None, lazy_scanner=None")
VERDICTS_PARAMS = ("action_kind, action_arg, n_states, n_terminals, goto, n_nts, prods, end_id, "
                   "ignored_mask, literal_mask, trans, live, dfa_start, lexicon=None")


def le(ids):
    return struct.pack(f"<{len(ids)}i", *ids)


class Index:
    """An int-like object that only offers __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---- the module object


def test_module_attributes_in_order():
    std = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert [k for k in vars(veltra_core) if k not in std] == ["__all__"] + NAMES
    assert type(veltra_core.__all__) is list and veltra_core.__all__ == NAMES
    assert type(veltra_core.__kernel_version__) is int and veltra_core.__kernel_version__ == 8
    assert veltra_core.__doc__ == ""
    assert not hasattr(veltra_core, "InternalFailure")


def test_reimport_gives_the_same_module_without_rerunning_the_body():
    assert importlib.import_module("veltra_core") is veltra_core
    saved = sys.modules.pop("veltra_core")
    try:
        again = importlib.import_module("veltra_core")
        assert again is saved
        assert again.__all__ == NAMES  # the body did not append the names a second time
        assert again.KernelWalker is KernelWalker and again.encode_mask is encode_mask
    finally:
        sys.modules["veltra_core"] = saved


def test_sub_interpreter_import_raises_import_error():
    subs = pytest.importorskip("_xxsubinterpreters")
    for _ in range(2):  # the refusal holds for every later interpreter too
        interp = subs.create()
        try:
            with pytest.raises(subs.RunFailedError) as info:
                subs.run_string(interp, "import veltra_core")
        finally:
            subs.destroy(interp)
        # 3.11 reports the sub-interpreter's exception as "<class 'ImportError'>: message".
        text = str(info.value)
        assert text.startswith("<class 'ImportError'>: ")
        assert "sub-interpreter" in text
    assert encode_mask(b"", 1) == (0, b"")  # the owning interpreter is unaffected


# ---- classes and functions


@pytest.mark.parametrize("cls, name, params", [(KernelWalker, "KernelWalker", WALKER_PARAMS),
                                               (KernelVerdicts, "KernelVerdicts", VERDICTS_PARAMS)])
def test_class_objects(cls, name, params):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    # The docstring is only the text signature, which the interpreter strips from __doc__.
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == f"({params})"
    assert str(inspect.signature(cls)) == f"({params})"
    desc = cls.__dict__["width"]
    assert isinstance(desc, types.GetSetDescriptorType)
    assert desc.__objclass__ is cls and desc.__doc__ is None


def test_width_is_read_only_on_an_instance():
    try:
        v = KernelVerdicts(**hand_tables(2, 3, 0, {}))
    except NotImplementedError:
        pytest.skip("KernelVerdicts cannot be built yet")
    assert v.width == 1
    with pytest.raises(AttributeError):
        v.width = 2
    with pytest.raises(AttributeError):
        del v.width
    assert v.width == 1


@pytest.mark.parametrize("fn, params", [(encode_mask, "(ci, vocab_size)"),
                                        (entry_id_hex, "(key_repr, ci, vocab_size)")])
def test_function_objects(fn, params):
    assert fn.__module__ == "veltra_core"
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__text_signature__ == params
    assert str(inspect.signature(fn)) == params
    assert fn.__doc__  # a description follows the signature
    for p in inspect.signature(fn).parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty


# ---- binding


CI_BYTEARRAY = "argument 'ci': 'bytearray' object cannot be cast as 'bytes'"
WALKER_REQUIRED = ("'nodes', 'trans', 'accept', 'n_terminals', 'accepts_all', 'live', 'dfa_start', "
                   "'ignored_mask', and 'literal_mask'")


@pytest.mark.parametrize("call, text", [
    (lambda: encode_mask(b"", 1, 2), "encode_mask() takes 2 positional arguments but 3 were given"),
    (lambda: entry_id_hex(1, 2, 3, 4, 5), "entry_id_hex() takes 3 positional arguments but 5 were given"),
    (lambda: KernelWalker(*range(14)),
     "KernelWalker.__new__() takes from 9 to 13 positional arguments but 14 were given"),
    (lambda: KernelVerdicts(*range(15)),
     "KernelVerdicts.__new__() takes from 13 to 14 positional arguments but 15 were given"),
    # too many positional wins over a bad keyword
    (lambda: encode_mask(1, 2, 3, bogus=1), "encode_mask() takes 2 positional arguments but 3 were given"),
    (lambda: encode_mask(b"", vocab=1), "encode_mask() got an unexpected keyword argument 'vocab'"),
    (lambda: KernelWalker(*range(9), slice=None),
     "KernelWalker.__new__() got an unexpected keyword argument 'slice'"),
    (lambda: encode_mask(b"", 1, ci=b""), "encode_mask() got multiple values for argument 'ci'"),
    (lambda: KernelVerdicts(*range(14), lexicon=None),
     "KernelVerdicts.__new__() got multiple values for argument 'lexicon'"),
    # keywords are checked in the order given, and before the missing parameters
    (lambda: encode_mask(b"", ci=b"", bogus=1), "encode_mask() got multiple values for argument 'ci'"),
    (lambda: encode_mask(b"", bogus=1, ci=b""), "encode_mask() got an unexpected keyword argument 'bogus'"),
    (lambda: KernelWalker(**{"zz": 1, "nodes": 1}),
     "KernelWalker.__new__() got an unexpected keyword argument 'zz'"),
    (lambda: encode_mask(b""), "encode_mask() missing 1 required positional argument: 'vocab_size'"),
    (lambda: encode_mask(vocab_size=1), "encode_mask() missing 1 required positional argument: 'ci'"),
    (lambda: encode_mask(), "encode_mask() missing 2 required positional arguments: 'ci' and 'vocab_size'"),
    (lambda: entry_id_hex(ci=b""),
     "entry_id_hex() missing 2 required positional arguments: 'key_repr' and 'vocab_size'"),
    (lambda: entry_id_hex(),
     "entry_id_hex() missing 3 required positional arguments: 'key_repr', 'ci', and 'vocab_size'"),
    (lambda: KernelWalker(lexicon=None),
     f"KernelWalker.__new__() missing 9 required positional arguments: {WALKER_REQUIRED}"),
    (lambda: KernelWalker(*range(8)),
     "KernelWalker.__new__() missing 1 required positional argument: 'literal_mask'"),
    (lambda: KernelVerdicts(*range(11), lexicon=None),
     "KernelVerdicts.__new__() missing 2 required positional arguments: 'live' and 'dfa_start'"),
    # binding comes before any conversion
    (lambda: encode_mask(bytearray(), "x", 3),
     "encode_mask() takes 2 positional arguments but 3 were given"),
    (lambda: entry_id_hex(bytearray(), ci=bytearray()),
     "entry_id_hex() missing 1 required positional argument: 'vocab_size'"),
])
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError and str(info.value) == text


def test_arguments_bind_by_keyword_in_any_order():
    ci = le([4, 2])
    expected = encode_mask(ci, 10)
    assert encode_mask(vocab_size=10, ci=ci) == expected
    assert encode_mask(ci, vocab_size=10) == expected
    assert entry_id_hex(vocab_size=10, ci=ci, key_repr=b"k") == entry_id_hex(b"k", ci, 10)


# ---- argument kinds


class SubBytes(bytes):
    pass


@pytest.mark.parametrize("call, error, text", [
    (lambda: encode_mask(bytearray(), 1), TypeError, CI_BYTEARRAY),
    (lambda: encode_mask(memoryview(b""), 1), TypeError,
     "argument 'ci': 'memoryview' object cannot be cast as 'bytes'"),
    (lambda: encode_mask([0, 0, 0, 0], 1), TypeError,
     "argument 'ci': 'list' object cannot be cast as 'bytes'"),
    (lambda: encode_mask("", 1), TypeError, "argument 'ci': 'str' object cannot be cast as 'bytes'"),
    (lambda: entry_id_hex(bytearray(b"k"), b"", 1), TypeError,
     "argument 'key_repr': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda: entry_id_hex(b"k", bytearray(), 1), TypeError,
     CI_BYTEARRAY),
    (lambda: encode_mask(b"", 1.0), TypeError,
     "argument 'vocab_size': 'float' object cannot be interpreted as an integer"),
    (lambda: encode_mask(b"", "10"), TypeError,
     "argument 'vocab_size': 'str' object cannot be interpreted as an integer"),
    (lambda: encode_mask(b"", None), TypeError,
     "argument 'vocab_size': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: encode_mask(b"", Index("10")), TypeError,
     "argument 'vocab_size': __index__ returned non-int (type str)"),
    # OverflowError keeps the interpreter's text and names no parameter
    (lambda: encode_mask(b"", -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: encode_mask(b"", Index(-1)), OverflowError, "can't convert negative int to unsigned"),
    (lambda: encode_mask(b"", 2**64), OverflowError, "int too big to convert"),
    (lambda: entry_id_hex(b"", b"", 2**100), OverflowError, "int too big to convert"),
    # conversions run in declaration order
    (lambda: encode_mask(bytearray(), "x"), TypeError, CI_BYTEARRAY),
    (lambda: entry_id_hex(bytearray(), bytearray(), "x"), TypeError,
     "argument 'key_repr': 'bytearray' object cannot be cast as 'bytes'"),
    (lambda: entry_id_hex(b"", bytearray(), -1), TypeError,
     CI_BYTEARRAY),
    # vocab_size is converted before the id buffer is read
    (lambda: encode_mask(b"\0" * 5, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: entry_id_hex(b"", b"\0" * 5, "x"), TypeError,
     "argument 'vocab_size': 'str' object cannot be interpreted as an integer"),
])
def test_conversion_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == text


@pytest.mark.parametrize("raised", [
    ValueError("from index"), OverflowError("from index"), ZeroDivisionError("from index"),
])
def test_errors_other_than_type_error_pass_unchanged(raised):
    class Bad:
        def __index__(self):
            raise raised

    with pytest.raises(type(raised)) as info:
        encode_mask(b"", Bad())
    assert info.value is raised


def test_renamed_type_error_keeps_the_cause():
    cause = KeyError("inner")

    class Bad:
        def __index__(self):
            raise TypeError("no index today") from cause

    with pytest.raises(TypeError) as info:
        encode_mask(b"", Bad())
    assert str(info.value) == "argument 'vocab_size': no index today"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize("vocab, as_int", [
    (True, 1), (False, 0), (Index(7), 7), (2**64 - 1, 2**64 - 1),
])
def test_u64_accepts_ints_bools_and_index_objects(vocab, as_int):
    ids = [0] if as_int else []
    assert encode_mask(le(ids), vocab) == adaptive_encoding(ids, as_int)
    assert entry_id_hex(b"k", le(ids), vocab) == entry_id_hex(b"k", le(ids), as_int)


def test_bytes_subclasses_are_exact_bytes():
    ci = le([9, 1])
    assert encode_mask(SubBytes(ci), 10) == encode_mask(ci, 10)
    assert entry_id_hex(SubBytes(b"key"), SubBytes(ci), 10) == entry_id_hex(b"key", ci, 10)


# ---- encode_mask and entry_id_hex


@pytest.mark.parametrize("ids, vocab, tag, payload", [
    ([], 10, 0, b""),
    ([], 0, 0, b""),
    ([], 2**64 - 1, 0, b""),
    ([3, 1, 3], 100, 0, le([1, 3, 3])),  # L 12, C 388, B 13
    ([1, 1, 2], 100, 0, le([1, 1, 2])),  # already ascending with equal neighbours
    ([0, 1, 2, 4], 5, 2, b"\x17"),  # L 16, C 4, B 1
    ([i for i in range(10) if i != 4], 10, 2, b"\xef\x03"),  # L 36, C 4, B 2
    ([i for i in range(100) if i != 7], 100, 1, le([7])),  # L 396, C 4, B 13
    ([5], 32, 0, le([5])),  # tie B = L goes to the list
    ([5], 24, 2, b"\x20\x00\x00"),  # B 3 < L 4
    ([i for i in range(32) if i != 9], 32, 1, le([9])),  # tie B = C goes to the complement
    ([0, 1, 2, 3], 8, 2, b"\x0f"),  # tie C = L: the bitmap still wins on B 1
    ([0], 1, 1, b""),  # C 0 < L 4, B 1 is not below C
    ([0, 0, 0, 1], 3, 1, le([2])),  # duplicates make C negative: complement, each id left out once
    ([0] * 5, 1, 1, b""),
    ([7, 7, 7], 8, 2, b"\x80"),  # C 20 >= L 12, B 1 < 12
    ([2**31 - 1], 2**31, 0, le([2**31 - 1])),
    # sizes beyond 64 bits: a wrapped 4V or V + 7 would pick a form here
    ([1, 2], 2**62, 0, le([1, 2])),
    ([0], 2**64 - 1, 0, le([0])),
    ([0], 2**64 - 7, 0, le([0])),
])
def test_encode_mask_cases(ids, vocab, tag, payload):
    assert adaptive_encoding(ids, vocab) == (tag, payload)
    assert encode_mask(le(ids), vocab) == (tag, payload)
    hex_id, got_tag = entry_id_hex(b"key", le(ids), vocab)
    assert got_tag == tag and hex_id == entry_id(b"key", tag, payload)


@pytest.mark.parametrize("ci, vocab, text", [
    (b"\0" * 5, 10, "ci byte buffer length must be a multiple of 4 (i32-le ids)"),
    (b"\0" * 3, 0, "ci byte buffer length must be a multiple of 4 (i32-le ids)"),
    (le([1, -1]) + b"\0", 0, "ci byte buffer length must be a multiple of 4 (i32-le ids)"),
    (le([-1]), 10, "ci id -1 outside vocab 10"),
    (le([10]), 10, "ci id 10 outside vocab 10"),
    (le([0]), 0, "ci id 0 outside vocab 0"),
    (le([2, 3, 10, -1]), 10, "ci id 10 outside vocab 10"),
    (le([2, -1, 10]), 10, "ci id -1 outside vocab 10"),
    (le([-2**31]), 2**64 - 1, "ci id -2147483648 outside vocab 18446744073709551615"),
    (le([5, 5, 2**31 - 1]), 2**31 - 1, "ci id 2147483647 outside vocab 2147483647"),
])
def test_id_errors(ci, vocab, text):
    with pytest.raises(ValueError) as info:
        encode_mask(ci, vocab)
    assert str(info.value) == text
    with pytest.raises(ValueError) as info:
        entry_id_hex(b"key", ci, vocab)
    assert str(info.value) == text


@pytest.mark.parametrize("key, ids, vocab", [
    (b"", [], 0),
    (b"", [], 10),
    (b"key", [], 0),
    (b"\x00\xff" * 40, [3, 1], 7),
    (b"x" * 1000, list(range(0, 5000, 3)), 5000),
])
def test_entry_id_is_blake2b_128(key, ids, vocab):
    tag, payload = encode_mask(le(ids), vocab)
    hex_id, got_tag = entry_id_hex(key, le(ids), vocab)
    assert got_tag == tag
    assert hex_id == entry_id(key, tag, payload)
    assert len(hex_id) == 32 and set(hex_id) <= set("0123456789abcdef")


def test_entry_id_of_nothing():
    expected = hashlib.blake2b(b"\x00", digest_size=16).hexdigest()
    assert entry_id_hex(b"", b"", 0) == (expected, 0)
    # a 16-byte digest, not the first half of a longer one
    assert expected != hashlib.blake2b(b"\x00").hexdigest()[:32]


def random_ids(rng, vocab):
    """A random id list of one of several shapes, duplicates and disorder included."""
    if vocab == 0:
        return []
    shape = rng.randrange(5)
    if shape == 0:  # sparse
        return [rng.randrange(vocab) for _ in range(rng.randrange(min(vocab, 8) + 1))]
    if shape == 1:  # near-full: everything but a few
        drop = set(rng.sample(range(vocab), min(vocab, rng.randrange(4))))
        ids = [i for i in range(vocab) if i not in drop]
        rng.shuffle(ids)
        return ids
    if shape == 2:  # dense with duplicates, possibly more ids than the vocabulary
        return [rng.randrange(vocab) for _ in range(rng.randrange(2 * vocab + 2))]
    if shape == 3:  # a random subset, ascending
        return sorted(rng.sample(range(vocab), rng.randrange(vocab + 1)))
    return []


@pytest.mark.parametrize("vocab", [0, 1, 2, 7, 8, 9, 24, 31, 32, 33, 64, 100, 257, 1000, 4099])
def test_adaptive_choice_matches_model(vocab):
    rng = random.Random(vocab)
    for _ in range(60):
        ids = random_ids(rng, vocab)
        tag, payload = adaptive_encoding(ids, vocab)
        assert encode_mask(le(ids), vocab) == (tag, payload), ids
        key = bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
        assert entry_id_hex(key, le(ids), vocab) == (entry_id(key, tag, payload), tag)
        if ids:  # one bad id anywhere makes the whole call fail, naming the first bad one
            bad = ids[:]
            at = rng.randrange(len(bad))
            bad[at] = rng.choice([-1, vocab, vocab + rng.randrange(1, 100), -2**31])
            with pytest.raises(ValueError, match=rf"^ci id {bad[at]} outside vocab {vocab}$"):
                encode_mask(le(bad), vocab)
