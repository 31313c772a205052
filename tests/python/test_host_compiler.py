"""The host compiler: regular expressions into lexer tables that match like Python's re, grammars
whose compiled lexer splits text like lark's own lexer, the terminals it reports as sharing a
string, what it refuses and how it says so, and the vocabulary tables."""

import contextlib
import os
import re
import struct
import subprocess
import sys
import warnings
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from lark.exceptions import UnexpectedCharacters

from host.compiler import TerminalCollision, Vocab, build_kernel, compile_grammar, load_bpe, string_class
from host.lexer import compile_dense
from host.regex import NotSupported, to_pattern
from support.masks import bits, to_int
from support.munch import Munch, munch
from support.vocab import load_vocab

GRAMMARS = Path(__file__).resolve().parents[2] / "examples" / "grammars"

REGEXES = [
    # the JSON and script grammars' terminals
    r'"([^"\\\x00-\x1f]|\\(["\\\/bfnrt]|u[0-9a-fA-F]{4}))*"',
    r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?",
    r'"[^"\n]*"',
    r"#[^\n]*",
    r"[a-z_][a-z0-9_]*",
    # lark's common terminals as lark writes them out
    r"(?:(?:\+|\-))?(?:(?:(?:[0-9])+(?:e|E)(?:(?:\+|\-))?(?:[0-9])+|(?:(?:[0-9])+\.(?:(?:[0-9])+)?"
    r"|\.(?:[0-9])+)(?:(?:e|E)(?:(?:\+|\-))?(?:[0-9])+)?)|(?:[0-9])+)",
    r"(?:(?:[A-Z]|[a-z])|_)(?:(?:(?:[A-Z]|[a-z])|[0-9]|_))*",
    r"(?:[ \t\f\r\n])+",
    r"(?:(?:\r)?\n)+",
    # flags, counted repeats, Unicode classes and escapes
    r"(?i:select|from)",
    r"(?s:.)+",
    r".+",
    r"x{2,4}y{,2}z{3}",
    r"\d+(?:\.\d*)?",
    r"[^\s\d]+",
    r"[\u00e0-\u00ff\U0001F600-\U0001F64F]+",
    r"(?P<sign>[-+])?[\x30-\x39]+",
    # octal escapes as re reads them (three digits, or a leading 0), global flag groups in a row
    r"\101\1010x\177\0\07[\101-\103]",
    r"(?i)(?s)a.b",
    r"(?s)(?i)(?a)\w.",
    r"[a-c]{2,5}(?:ab|c){0,3}d{0}",
]


def dfa_lexes(dense, data):
    """Longest-match lexing over dense tables: [(candidate terminals, lexeme)], or None when the
    text does not split into lexemes."""
    trans = struct.unpack(f"<{len(dense.trans) // 4}i", dense.trans)
    accept = struct.unpack(f"<{len(dense.accept) // 4}i", dense.accept)
    lexed = munch(Munch(dense.dfa_start, lambda s, b: trans[s * 256 + b], lambda s: accept[s] != -1),
                  data, at_end=True)
    if lexed is None:
        return None
    return [(list(bits(to_int(dense.accepts_all[s]))), data[a:b]) for a, b, s in lexed[0]]


def choose(grammar, cands, lexeme):
    """The kernel's terminal choice with every terminal allowed: literals first, then the lowest
    terminal, each admitting the lexeme by the lexicon."""
    lex = grammar.lexicon or {}
    ok = [t for t in cands if t not in lex or lexeme in lex[t]]
    lits = [t for t in ok if t in grammar.tables.literal]
    return (lits or ok)[0]


@pytest.mark.parametrize("rx", REGEXES)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_regex_tables_match_like_re(rx, data):
    dense = _single(rx)
    text = data.draw(st.one_of(st.from_regex(rx, fullmatch=True),
                               st.text(st.sampled_from('ab_ZéA0x9."\\\n\t #+-eE\u00e9\U0001F600'), max_size=8)))
    assume(not any(0xD800 <= ord(c) <= 0xDFFF for c in text))
    lexes = dfa_lexes(dense, text.encode())
    whole = lexes is not None and len(lexes) == 1 and lexes[0][1] == text.encode()
    assert whole == (re.fullmatch(rx, text) is not None)


_SINGLE = {}


def _single(rx):
    if rx not in _SINGLE:
        _SINGLE[rx] = compile_dense([to_pattern(rx)], minimize=True)
    return _SINGLE[rx]


@pytest.fixture(scope="module", params=[("json", False), ("script", False), ("script", True)],
                ids=["json", "script", "script+lexicon"])
def grammar(request):
    name, keywords = request.param
    with _warns(name):
        return compile_grammar((GRAMMARS / f"{name}.lark").read_text(), keyword_lexicon=keywords)


def _warns(name):
    """The TerminalCollision warning a repository grammar gives, asserted (script's keywords
    beside NAME), or none."""
    if name == "script":
        return pytest.warns(TerminalCollision, match=re.escape(SCRIPT_LINE + ": "))
    return contextlib.nullcontext()


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_compiled_lexer_splits_like_lark(grammar, data):
    """Texts made of the terminals' own lexemes (and a few stray characters) lex to the same
    terminals and lexemes with lark's lexer and with the compiled tables."""
    regexes = [r for r in grammar.regexes if r is not None]
    pieces = data.draw(st.lists(st.one_of(*(st.from_regex(r, fullmatch=True) for r in regexes),
                                          st.sampled_from(["x", "1", '"', "\\", "é", "\x01", " "])),
                                max_size=6))
    text = "".join(pieces)
    assume(not any(0xD800 <= ord(c) <= 0xDFFF for c in text))
    try:
        want = [(t.type, t.value.encode()) for t in grammar.parser.lex(text, dont_ignore=True)]
    except UnexpectedCharacters:
        want = None
    lexes = dfa_lexes(grammar.dense, text.encode())
    got = None if lexes is None else [(grammar.tables.terminals[choose(grammar, c, x)], x) for c, x in lexes]
    assert got == want


@pytest.mark.parametrize("rx, what", [
    (r"a(?=b)", "lookahead"), (r"(?<!\\)a", "lookbehind"), (r'".*?"', "lazy"), (r"a++", "possessive"),
    (r"\bword", "word boundary"), (r"(a)\1", "backreference"), (r"^a", "anchor"), (r"a\Z", "anchor"),
    (r"(?>a)", "atomic"), (r"(?x:a b)", "flag 'x'"), (r"(?L:a)", "flag 'L'"),
])
def test_regex_constructs_refused(rx, what):
    with pytest.raises(NotSupported, match=re.escape(what)):
        to_pattern(rx)


@pytest.mark.parametrize("text, what", [
    ('start: A\nA.2: "a"', "priority"),
    ("start: A B\nA: \"a\"\n%declare B", "no pattern"),
    ('start: STRING\n%import common.ESCAPED_STRING -> STRING', "lazy quantifier"),
])
def test_grammar_features_refused(text, what):
    with pytest.raises(NotSupported, match=what):
        compile_grammar(text)


def _full(dense, data):
    """Whether the dense tables accept the whole of data as one lexeme."""
    lexes = dfa_lexes(dense, data)
    return lexes is not None and len(lexes) == 1 and lexes[0][1] == data


@pytest.mark.parametrize("rx, texts", [
    (r"[a-z]{1,600}", ["a", "z" * 600, "z" * 601, ""]),
    (r"(?:ab|c){3,600}", ["abcab", "c" * 600, "ab" * 599 + "cc", "cc"]),
    (r"x{500}", ["x" * 500, "x" * 499]),
    ("(a" * 300 + ")" * 300, ["a" * 300, "a" * 299]),
    ("(?:a|" * 300 + "b" + ")" * 300, ["a", "b", "ab"]),
    ("(?:" * 300 + "ab" + ")+" * 300, ["abab", "aba"]),
], ids=["repeat-600", "alt-repeat-600", "exact-500", "nested-seq-300", "nested-alt-300", "nested-plus-300"])
def test_long_repeats_and_deep_nesting_match_like_re(rx, texts):
    dense = compile_dense([to_pattern(rx)], minimize=True)
    assert [_full(dense, t.encode()) for t in texts] == [re.fullmatch(rx, t) is not None for t in texts]


@pytest.mark.parametrize("rx, named", [
    (r'".*?(?<!\\)(\\\\)*?"', ["lazy quantifier *?", "negative lookbehind (?<!"]),
    (r"^(?=a)\w+?\b(a)\1$", ["anchor ^", "lookahead (?=", "lazy quantifier +?", "word boundary \\b",
                              "backreference \\1", "anchor $"]),
    (r"(?x)(?P<n>a)(?P=n)(?#note)(?(1)a|b)", ["regex flag 'x'", "backreference (?P=", "comment group (?#",
                                              "conditional group (?("]),
])
def test_every_refused_construct_is_named_at_once(rx, named):
    with pytest.raises(NotSupported) as refused:
        to_pattern(rx)
    assert str(refused.value) == f"{', '.join(named)} in /{rx}/"


def _reports(text, **kwargs):
    """The lines of the one TerminalCollision warning of compiling a grammar ([] without one)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        compile_grammar(text, **kwargs)
    said = [str(w.message) for w in caught if issubclass(w.category, TerminalCollision)]
    assert len(said) <= 1
    return said[0].split("\n- ")[1:] if said else []


SCRIPT_KEYWORDS = ["LET", "PRINT", "IF", "THEN", "END", "WHILE", "DO"]
SCRIPT_LINE = "terminals NAME and " + ", ".join(SCRIPT_KEYWORDS)


@pytest.mark.parametrize("text, lines", [
    ('start: "<" NAME ">" | "=" VALUE\nNAME: /[a-z]+/\nVALUE: /[^=\\n]+/',
     [("terminals VALUE and NAME, LESSTHAN, MORETHAN", ["a!", "<!", ">!"])]),
    ('start: A B\nA: /a+b/\nB: /[ab]{3}/', [("terminals A and B", ["aba", "aaab"])]),
    ('start: "SELECT"i NAME\nNAME: /[a-z]+/\n%import common.WS\n%ignore WS',
     [("terminals NAME and SELECT", ["selecT", "selecta"])]),
    ('start: "let" NAME "=" INT\nNAME: /[a-z]+/\nINT: /[0-9]+/\n%ignore " "',
     [("terminals NAME and LET", ["leta"])]),
    ((GRAMMARS / "json.lark").read_text(), []),
    ((GRAMMARS / "script.lark").read_text(), [(SCRIPT_LINE, [k.lower() + "0" for k in SCRIPT_KEYWORDS])]),
], ids=["name-value", "shortest", "case-insensitive-keyword", "plain-keyword", "json", "script"])
def test_terminals_the_two_rules_split_differently_are_reported(text, lines):
    """The pairs of terminals on which the kernel and lark split some text differently in one way
    share a line, in one warning, each pair with a shortest such string; strict refuses the
    grammar with every line. A keyword is a proper prefix of NAME's longer lexemes: where only
    the keyword may come, lark reads `letx` as `let` and `x`, the kernel as one NAME."""
    reports = _reports(text)
    assert [(r.split(":")[0], re.findall(r"\bon '([^']*)'", r)) for r in reports] == lines
    if lines:
        with pytest.raises(NotSupported) as refused:
            compile_grammar(text, strict=True)
        assert str(refused.value).split("\n- ")[1:] == reports
    else:
        compile_grammar(text, strict=True)


def test_keyword_lexicon_reports_what_the_plain_grammar_does():
    script = (GRAMMARS / "script.lark").read_text()
    assert _reports(script, keyword_lexicon=True) == _reports(script) != []


MANY_FAULTS = """start: A B C E e X
A.2: "a"
B: /b(?=c)/
C: /c+?/
e: /x*?y/
%import common.ESCAPED_STRING -> E
%declare X
"""


def test_a_refusal_names_every_terminal_and_its_origin():
    with pytest.raises(NotSupported) as refused:
        compile_grammar(MANY_FAULTS)
    lines = str(refused.value).splitlines()
    assert lines[0] == "the host does not take this grammar:"
    assert sorted(line.split(":")[0] for line in lines[1:]) == sorted([
        "- terminal A (defined in the grammar)", "- terminal B (defined in the grammar)",
        "- terminal C (defined in the grammar)", "- terminal E (imported from common.ESCAPED_STRING)",
        "- terminal __ANON_0 (written in rule e)", "- terminal X (declared with %declare)"])
    said = dict(line.split(": ", 1) for line in lines[1:])
    assert said["- terminal A (defined in the grammar)"].startswith("priority 2")
    assert said["- terminal B (defined in the grammar)"] == "lookahead (?= in /b(?=c)/"
    assert said["- terminal C (defined in the grammar)"].startswith("lazy quantifier +? in /c+?/; write it greedily")
    assert said["- terminal E (imported from common.ESCAPED_STRING)"].endswith(
        "use the eager STRING of examples/grammars/json.lark")
    assert "negative lookbehind (?<!" in said["- terminal E (imported from common.ESCAPED_STRING)"]
    assert said["- terminal X (declared with %declare)"].startswith("no pattern")


def test_a_refusal_reads_the_same_every_run():
    """Under different hash seeds the same grammar is refused with the same message."""
    import lark
    code = ("import sys; from host.compiler import compile_grammar\n"
            "try: compile_grammar(sys.stdin.read(), start='file_input')\n"
            "except ValueError as e: print(e)")
    text = (Path(lark.__file__).parent / "grammars" / "python.lark").read_text()
    root = Path(__file__).resolve().parents[2]
    outs = {subprocess.run([sys.executable, "-c", code], input=text, capture_output=True, text=True, check=True,
                           env={**os.environ, "PYTHONHASHSEED": seed, "PYTHONPATH": str(root / "examples")}).stdout
            for seed in ("1", "2", "3")}
    (out,) = outs
    assert "terminal _INDENT" in out and "terminal _DEDENT" in out and "terminal HEX_NUMBER" in out


@pytest.mark.parametrize("present", ["gpt2.json", "gpt2.tokens", "gpt2.tokens.xz"])
def test_a_vocabulary_folder_without_the_vocabulary_is_an_error(tmp_path, monkeypatch, present):
    monkeypatch.setenv("VELTRA_VOCAB_DIR", str(tmp_path))
    (tmp_path / present).write_text("{}")
    wanted = (f"VELTRA_VOCAB_DIR={tmp_path} does not hold the vocabulary gpt2: it needs gpt2.tokens "
              f"(or gpt2.tokens.xz) and gpt2.json")
    with pytest.raises(FileNotFoundError, match=re.escape(wanted)):
        load_bpe("gpt2")


def test_the_repository_holds_the_vocabularies_it_names(monkeypatch):
    monkeypatch.delenv("VELTRA_VOCAB_DIR", raising=False)
    vocab = load_bpe("gpt2")
    assert (len(vocab.tokens), vocab.eos_id, vocab.tokens[:3]) == (50_256, 50_256, [b"!", b'"', b"#"])


@pytest.mark.parametrize("tokens, eos_id, ok", [
    ([b"a", b"b"], 2, True), ([b"a", b""], 1, True), ([b"a", b"b"], 9, True),
    ([b"a", b"b"], 1, False), ([b"a", b"b"], -1, False),
])
def test_vocab_eos_is_past_the_tokens_or_an_empty_one(tokens, eos_id, ok):
    if ok:
        assert Vocab("v", tokens, eos_id).size == max(len(tokens), eos_id + 1)
    else:
        with pytest.raises(ValueError, match=f"^vocabulary v: eos id {eos_id} is not past the tokens"):
            Vocab("v", tokens, eos_id)


def test_compile_grammar_takes_one_start_rule():
    with pytest.raises(TypeError, match=r"^start takes one rule name \(a str\), not \['a', 'b'\]$"):
        compile_grammar("a: \"x\"\nb: \"y\"\n", start=["a", "b"])


@pytest.mark.parametrize("opener, text", [
    (b"@", "slice_opener b'@': the lexer dies on it"),
    (b'"\\', "slice_opener b'\"\\\\' leads to no run inside a terminal"),  # an escape: its next byte moves on
    (b",", "slice_opener b',' leads to no run inside a terminal"),  # a whole lexeme
    (b"", "slice_opener b'' leads to no run inside a terminal"),
])
def test_build_kernel_refuses_a_slice_opener_that_opens_no_string(opener, text):
    json = compile_grammar((GRAMMARS / "json.lark").read_text())
    vocab = Vocab("v", [b"a", b'"'], 2)
    with pytest.raises(ValueError) as info:
        build_kernel(json, vocab, slice_opener=opener)
    assert str(info.value).startswith(text)
    assert str(info.value).endswith("; leave slice_opener out to build no slice tables")
    assert vocab._built == {}  # refused before the vocabulary's tables are built


def test_keyword_lexicon_shares_the_identifier_automaton():
    with _warns("script"):
        plain = compile_grammar((GRAMMARS / "script.lark").read_text())
    with _warns("script"):
        keywords = compile_grammar((GRAMMARS / "script.lark").read_text(), keyword_lexicon=True)
    t = keywords.tables.terminals
    assert {t[k]: w for k, w in keywords.lexicon.items()} == {
        "LET": [b"let"], "PRINT": [b"print"], "IF": [b"if"], "THEN": [b"then"], "END": [b"end"],
        "WHILE": [b"while"], "DO": [b"do"], "TRUE": [b"true"], "FALSE": [b"false"], "NOT": [b"not"]}
    assert plain.lexicon is None
    assert len(keywords.dense.live) < len(plain.dense.live)


def test_string_class_is_what_a_json_string_holds_plainly():
    json = compile_grammar((GRAMMARS / "json.lark").read_text())
    assert string_class(json.dense, b'"') == set(range(0x20, 0x80)) - {ord('"'), ord("\\")}


def test_token_byte_table_covers_every_id_up_to_eos():
    tokens = load_vocab("gpt2")
    vocab = Vocab("v", tokens, len(tokens) + 3)
    blob, offsets = vocab.token_bytes()
    off = struct.unpack(f"<{len(offsets) // 4}i", offsets)
    assert vocab.size == len(tokens) + 4 and len(off) == vocab.size + 1
    assert [blob[off[i]:off[i + 1]] for i in range(vocab.size)] == tokens + [b""] * 4
