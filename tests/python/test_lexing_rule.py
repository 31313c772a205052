"""The kernel's lexing rule against lark's: grammars that compile without a TerminalCollision
warning are judged like lark judges them, on every text; the grammars that split some text
differently are reported, with a string on which they do; and the regular expressions the lexer
tables are built from match what Python's re matches, or are refused."""

import itertools
import random
import re
import struct
import warnings
from pathlib import Path

import pytest
import veltra_core as vc
from lark import Lark
from lark.exceptions import LarkError

from host import collisions
from host.compiler import TerminalCollision, compile_grammar
from host.lexer import compile_dense
from host.regex import NotSupported, to_pattern

GRAMMARS = Path(__file__).resolve().parents[2] / "examples" / "grammars"

# single-byte tokens, so a session steps on every byte of a text, and an eos past them
EOS = 256
TOKEN_BYTES = bytes(range(256)), struct.pack("<257i", *range(257))


def _reports(text, keyword_lexicon=False):
    """The lines of the TerminalCollision warning of compiling a grammar, and the grammar."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        grammar = compile_grammar(text, keyword_lexicon=keyword_lexicon)
    said = [str(w.message) for w in caught if issubclass(w.category, TerminalCollision)]
    return (said[0].split("\n- ")[1:] if said else []), grammar


class _Judges:
    """A grammar judged by lark's LALR parser (its contextual lexer) and by a kernel session."""

    def __init__(self, text, grammar):
        self.lark = Lark(text, parser="lalr")
        self.grammar = grammar
        self.verdicts = vc.KernelVerdicts(**grammar.verdicts_args())
        self.verdicts.set_token_bytes(*TOKEN_BYTES)
        self.verdicts.set_dfa_accept(grammar.dense.accept, grammar.dense.accepts_all)

    def by_kernel(self, doc):
        data = doc.encode()
        sid = self.verdicts.session_new([self.grammar.tables.start_state], EOS)
        taken = self.verdicts.session_validate(sid, list(data) + [EOS])
        self.verdicts.session_free(sid)
        return taken == len(data) + 1

    def by_lark(self, doc):
        try:
            self.lark.parse(doc)
        except LarkError:
            return False
        return True


# The shapes of grammar the two rules split differently on: a literal beside a regex that can
# run past it, a regex beside a longer one, alternations and repeats inside one regex, a literal
# an ignored terminal also matches, case-insensitive literals, counted repeats and flags. Each
# regex comes with strings of its own to build texts from.
_LITERALS = ["a", "ab", "11", "1", "let", "x", "#", "-", ".", "b"]
_REGEXES = [
    (r"\w+", ["a", "11", "let", "x1"]), (r"[0-9]+", ["1", "11"]), (r"[a-c]{1,3}", ["ab", "abc"]),
    (r"a|ab", ["a", "ab"]), (r"ab|a", ["ab"]), (r"(?i:ab)+", ["AB", "aBab"]), (r"[ab]c?", ["bc"]),
    (r"[0-9]+(\.[0-9]+)?", ["1.5"]), (r"x{2}", ["xx"]), (r"#[^\n]*", ["#", "#a"]), (r"[a-z]+", ["let"]),
    (r"-?[0-9]+", ["-1"]), (r"\.[a-z]", [".a"]), (r"b+a?", ["ba", "bba"]), (r"(?:a|b)(?:c|cd)", ["acd"]),
    (r"a?ab", ["aab"]), (r"[^ab\s]+", ["x1"]), (r"(?:ab)*c", ["abc"]), (r"a{1,2}b{0,2}", ["aab"]),
    (r"(?a:\w+)", ["é", "a"]), (r"(?i:let)|x", ["LET"]), (r"1+|11a", ["11a"]), (r"(?:a|)b", ["ab"]),
]
_IGNORED = [('WS: /\\s+/', [" "]), ('WS: /[ \\t]+/', [" "]), ('COMMENT: /#[^\\n]*/', ["#"]), ('" "', [" "])]


def _random_grammar(rng):
    """A lark grammar of 2 to 6 terminals in a few rules, and strings to build its texts from."""
    terms, pieces = [], [[" ", "a", "1", ".", "#", "\n", "x", "é", '"']]
    for i in range(rng.randint(2, 6)):
        if rng.random() < 0.35:
            word = rng.choice(_LITERALS)
            terms.append(f'T{i}: "{word}"' + ("i" if rng.random() < 0.15 else ""))
            pieces.append([word, word.upper()])
        else:
            regex, strings = rng.choice(_REGEXES)
            terms.append(f"T{i}: /{regex}/")
            pieces.append(strings)
    names = [f"T{i}" for i in range(len(terms))]

    def item(inner):
        return rng.choice(names + [inner] * (rng.random() < 0.3)) + rng.choice(["", "", "?", "*", "+"])

    def alternatives(inner):
        return " | ".join(" ".join(item(inner) for _ in range(rng.randint(1, 3)))
                          for _ in range(rng.randint(1, 3)))

    rules = ["start: " + alternatives("sub"), "sub: " + alternatives(names[0])]
    if rng.random() < 0.3:  # one rule reduced before terminals that only some of its places take
        openers = "xyz"[:rng.randint(2, 3)]
        rules[0] = "start: " + " | ".join(f'"{opener}" sub {item("sub")}' for opener in openers)
        pieces.append(["x", "y", "z"])
    if rng.random() < 0.5:
        ignored, strings = rng.choice(_IGNORED)
        if not ignored.startswith('"'):
            terms.append(ignored)
            ignored = ignored.split(":")[0]
        rules.append(f"%ignore {ignored}")
        pieces.append(strings)
    return "\n".join(rules + terms) + "\n", pieces


def _random_text(rng, pieces):
    out = []
    for _ in range(rng.randint(0, 5)):
        piece = rng.choice(rng.choice(pieces))
        out.append(piece[:rng.randint(0, len(piece))] if rng.random() < 0.1 else piece)
    return "".join(out)


@pytest.mark.parametrize("seed", range(4))
def test_grammars_without_a_report_judge_every_text_like_lark(seed):
    """Random grammars of the shapes above, with and without the keyword lexicon: wherever no
    report is given, a kernel session and lark's parser accept the same random texts."""
    rng = random.Random(seed)
    judged = 0
    for _ in range(120):
        text, pieces = _random_grammar(rng)
        keyword_lexicon = rng.random() < 0.3
        try:
            reports, grammar = _reports(text, keyword_lexicon)
            judges = _Judges(text, grammar)
        except LarkError:  # a grammar lark itself refuses (a conflict, a rule without terminals)
            continue
        if reports:
            continue
        for _ in range(40):
            doc = _random_text(rng, pieces)
            assert judges.by_kernel(doc) == judges.by_lark(doc), (text, keyword_lexicon, doc)
        judged += 1
    assert judged >= 25


# a statement language whose else is a lookahead the parser refuses after a while's block; the
# if, while and print words are lookaheads it never refuses where they are ones
STATEMENTS = """start: stmt*
stmt: NAME "=" expr _NL | "if" expr ":" _NL block ["else" ":" _NL block] | "while" expr ":" _NL block
    | "print" expr _NL | _NL
block: "{" _NL stmt* "}" _NL
expr: expr "+" atom | atom
atom: NAME | NUMBER
NAME: /[a-z_][a-z0-9_]*/
NUMBER: /[0-9]+/
_NL: /\\n/
%ignore " "
"""
# else both beside NAME where only ELSE may come and as a refused lookahead
TWO_WAYS = ('start: stmt*\nstmt: NAME "=" NAME _NL | "if" NAME ":" _NL stmt ["else" ":" _NL stmt]\n'
            '    | "do" NAME "else" NAME _NL\nNAME: /[a-z]+/\n_NL: "\\n"\n%ignore " "\n')


@pytest.mark.parametrize("text, terms, clause, doc", [
    # a literal beside a regex that runs past it: on 111 the kernel takes one R1 and refuses
    ('start: L0 R1+\nR1: /\\w+/\nL0: "11"', "terminals R1 and L0", "on '110' lark takes L0's '11'", "111"),
    # an alternation inside one regex: re takes a, the kernel's longest match ab
    ("start: R1 R1?\nR1: /a|ab/", "terminal R1", "on 'ab' re's first match takes 'a'", "aab"),
    # a regex the parser does not expect taking a longer lexeme, with no string shared
    ('start: A C | "y" B\nA: /a/\nB: /ab/\nC: /b/', "terminals A and B", "on 'ab' lark takes A's 'a'", "ab"),
    # a pending lexeme that can only grow into a terminal the parser does not expect
    ('start: path | FLOAT\npath: NAME ("." (NAME|INT))*\nNAME: /[a-z]+/\nINT: /[0-9]+/\n'
     'FLOAT: /[0-9]+\\.[0-9]+/', "terminals INT and FLOAT", "on '0.0' lark takes INT's '0'", "a.1.b"),
    # a literal beside an ignored terminal that also matches it
    ('start: L0 | "y"\nL0: "#"\nCOMMENT: /#[^\\n]*/\n%ignore COMMENT', "terminals L0 and COMMENT",
     "on '#' the kernel takes it as L0 where lark skips it", "#"),
    ((GRAMMARS / "script.lark").read_text(), "terminals NAME and LET, PRINT, IF, THEN, END, WHILE, DO",
     "on 'let0' lark takes LET's 'let', the kernel NAME's 'let0'", "letx = 1;"),
    # lark folds a literal into a regex that matches it whole, and skips it if that one is ignored
    ('start: A B\nA: "x"\nB: "y"\nZ: /x/\n%ignore Z', "terminals A and Z",
     "on 'x' the kernel takes it as A where lark skips it", "xy"),
    # after "x" a, LONG is only a lookahead that lark tries first: the kernel refuses "--"
    ('start: "x" a "-" DB | "y" a LONG\na: "c"\nDB: "-b"\nLONG: "-->"', "terminals LONG and MINUS",
     "on '--', which of the terminals expected there only LONG can complete, where the parser refuses LONG "
     "(it does on some stack), the kernel refuses it and lark takes MINUS's '-'", "xc--b"),
    # after "x" a, ORDER and NAME are both lookaheads lark tries before OR, and both refused
    ('start: "x" a "or" D | "y" a ORDER | "z" a NAME\na: "c"\nORDER: "order"\nNAME: /ordx/\nD: "db"',
     "terminals OR and ORDER, NAME", "on 'ord', which of the terminals expected there only ORDER and NAME can "
     "complete, where the parser refuses ORDER and NAME (it does on some stack), the kernel refuses it", "xcordb"),
    (STATEMENTS, "terminals NAME and ELSE", "on 'else', where the parser refuses ELSE, a lookahead of lark's "
     "tables there (it does on some stack), the kernel takes it as NAME where lark refuses it",
     "while x:\n{\n}\nelse = 2\n"),
    (TWO_WAYS, "terminals NAME and ELSE", "on 'elsea' lark takes ELSE's 'else'", "do x elsey\n"),
    (TWO_WAYS, "terminals NAME and ELSE", "on 'else', where the parser refuses ELSE", "x = y\nelse = y\n"),
], ids=["literal-prefix", "alternation", "unexpected-longer", "pending-lexeme", "ignored-literal", "script",
        "folded-literal", "refused-lookahead", "refused-lookaheads", "refused-else", "two-ways-prefix",
        "two-ways-tie"])
def test_each_shape_that_splits_differently_is_reported(text, terms, clause, doc):
    """Each shape is reported, with a shortest string, on a line that names the terminals, and a
    text of that shape tells the two judges apart."""
    reports, grammar = _reports(text)
    assert [r for r in reports if r.startswith(terms + ": ") and clause in r], reports
    judges = _Judges(text, grammar)
    assert judges.by_kernel(doc) != judges.by_lark(doc)


def test_a_lookahead_the_parser_never_refuses_is_not_reported():
    """In the statement language only else, refused after a while's block, is reported: the
    other keywords are lookaheads after a statement where a statement always may come."""
    reports, grammar = _reports(STATEMENTS)
    assert [r.split(":")[0] for r in reports] == ["terminals NAME and ELSE"]
    judges = _Judges(STATEMENTS, grammar)
    for doc in ["x = 1\nif x:\n{\n}\n", "x = 1\nwhile x:\n{\n}\nprint x\n", "if x:\n{\n}\nelse:\n{\n}\n"]:
        assert judges.by_kernel(doc) == judges.by_lark(doc) is True


def test_a_refusal_the_search_cannot_decide_may_never_happen(monkeypatch):
    """Past the search's bound a difference that needs a refused lookahead is still reported, as
    one that may never happen: the keywords the search drops above come back that way."""
    monkeypatch.setattr(collisions, "_STACK_BOUND", 1)
    reports, _ = _reports(STATEMENTS)
    assert [r.split(":")[0] for r in reports] == ["terminals NAME and ELSE, IF, WHILE, PRINT"]
    assert reports[0].endswith("; this may never happen: the host could not tell whether the parser ever "
                               "refuses those lookaheads there")
    assert "on 'else', where the parser refuses ELSE, a lookahead of lark's tables there, the kernel" in reports[0]


def _alphabet_regexes(rng, depth=0):
    """A random regular expression over a, b, c and one other character."""
    k = rng.random()
    if depth > 3 or k < 0.3:
        return rng.choice(["a", "b", "c", "[ab]", "[bc]", ".", "", "a"])
    if k < 0.55:
        return "".join(_alphabet_regexes(rng, depth + 1) for _ in range(rng.randint(2, 3)))
    if k < 0.75:
        return "(?:" + "|".join(_alphabet_regexes(rng, depth + 1) for _ in range(rng.randint(2, 3))) + ")"
    counts = ["*", "+", "?", "{0,2}", "{1,3}", "{2}", "{2,}"]
    return "(?:" + _alphabet_regexes(rng, depth + 1) + ")" + rng.choice(counts)


def _shortest_first_match_short_of_longest(regex, horizon):
    """By brute force over abcd: the length of a shortest string whose re match is shorter than
    its longest match, up to horizon; None if there is none that short."""
    compiled = re.compile(regex)
    for n in range(horizon + 1):
        for chars in itertools.product("abcd", repeat=n):
            s = "".join(chars)
            m = compiled.match(s)
            if m and m.end() < n and compiled.fullmatch(s):
                return n
    return None


def test_first_match_short_of_the_longest_is_found_with_a_shortest_witness():
    """re's first match inside one terminal against the kernel's longest match, for random
    regexes of alternations and greedy repeats (empty branches and counts included), against a
    brute-force search of every short string."""
    rng, horizon, seen = random.Random(7), 5, 0
    while seen < 150:
        regex = _alphabet_regexes(rng)
        try:
            reports, _ = _reports(f"start: T\nT: /{regex}/\n")
        except LarkError:  # lark refuses a terminal that matches the empty string
            continue
        seen += 1
        found = [w for r in reports for w in re.findall(r"^terminal T: on '([^']*)' re's first match", r)]
        brute = _shortest_first_match_short_of_longest(regex, horizon)
        if brute is not None or found and len(found[0]) <= horizon:
            assert [len(w) for w in found] == [brute], regex
        for w in found:
            assert re.match(regex, w).end() < len(w) and re.fullmatch(regex, w), regex


def _matcher(dense):
    """Whether the lexer tables take a byte string whole as one lexeme."""
    trans = struct.unpack(f"<{len(dense.trans) // 4}i", dense.trans)
    accept = struct.unpack(f"<{len(dense.accept) // 4}i", dense.accept)

    def whole(data):
        s = dense.dfa_start
        for b in data:
            s = trans[s * 256 + b]
            if s < 0:
                return False
        return accept[s] != -1
    return whole


# every code point below U+3000 and a few beyond, surrogates left out (no UTF-8 text holds one)
_CODE_POINTS = [c for c in [*range(0x3000), 0xFF21, 0x1D400, 0x1F600] if not 0xD800 <= c <= 0xDFFF]


@pytest.mark.parametrize("regex", [
    r"(?isa)(?u:\W)", r"(?a)(?u:\w)", r"(?a)(?u:[\w\d])", r"(?u:(?a:\w))", r"(?a:\W)", r"(?ia)k",
    r"(?i)(?a:s)", r"(?a)(?iu:\S)", r"(?a)(?u:\s)",
])
def test_ascii_and_unicode_flags_match_like_re(regex):
    whole = _matcher(compile_dense([to_pattern(regex)], minimize=True))
    compiled = re.compile(regex)
    assert [chr(c) for c in _CODE_POINTS if whole(chr(c).encode()) != bool(compiled.fullmatch(chr(c)))] == []


@pytest.mark.parametrize("terminal", ['"\\ud800"', "/a\\ud800/", "/a[\\udc00-\\udfff]b/", '"x\\udbffy"i',
                                      "/(?:a|\\ud800)\\udfff/"])
def test_a_lone_surrogate_is_refused_naming_its_terminal(terminal):
    with pytest.raises(NotSupported) as refused:
        compile_grammar(f"start: T\nT: {terminal}\n")
    assert "terminal T (defined in the grammar): lone surrogate" in str(refused.value)


def _like_re(dense, regex, texts):
    """The texts on which the lexer tables and re's fullmatch of the regex disagree."""
    whole, compiled = _matcher(dense), re.compile(regex)
    return [t for t in texts if whole(t.encode()) != bool(compiled.fullmatch(t))]


@pytest.mark.parametrize("regex, texts", [
    (r"a|\ud800", ["a", "aa", ""]), (r"(?:\ud800)?a", ["a", ""]),
    (r"x(?:b|[\udc00-\udfff]c)+", ["xb", "xbb", "xc", "x", "xbc"]), (r"[a\ud800]\udbff?", ["a", "aa"]),
])
def test_a_branch_only_a_lone_surrogate_takes_is_dropped(regex, texts):
    """No UTF-8 text holds a lone surrogate, so what only one takes matches nothing, as re
    matches nothing of it on such text; the rest of the expression stands."""
    assert _like_re(compile_grammar(f"start: T\nT: /{regex}/\n").dense, regex, texts) == []


@pytest.mark.parametrize("regex, way_out", [
    ("a{40000}", None), ("(?:a|b)*a(?:a|b){15}", None),
    # a counted repeat that took minutes before the bound
    (r"(?:\D[\d\sxb]\u0061_\w{4,}){2,5}",
     r"(?a:\D) for \D, (?a:[\d\sxb]) or [\x09-\x0d 0-9bx] for [\d\sxb], (?a:\w) or [0-9A-Z_a-z] for \w"),
    (r"\w{1,100}", r"(?a:\w) or [0-9A-Z_a-z] for \w"),
    (r"(?i)\w{1,100}", r"(?a:\w) for \w"),  # a bracket under i folds past ASCII again
    (r"\W{1,100}", r"(?a:\W) for \W"),  # by its ASCII meaning \W holds all of the rest of Unicode
    (r"\w{1,40000}", None),  # too long in ASCII as well
])
def test_an_automaton_past_the_bound_is_refused_naming_its_terminal(regex, way_out):
    """A Unicode class too large to repeat that long is refused with its ASCII forms, where with
    them the expression fits."""
    with pytest.raises(NotSupported) as refused:
        compile_grammar(f"start: T\nT: /{regex}/\n")
    said = str(refused.value)
    assert re.search(r"\n- terminal T \(defined in the grammar\): an automaton of more than "
                     r"(30,000 states|90,000 positions) in /", said)
    assert said.endswith(f"/; with ASCII classes it fits: write {way_out}" if way_out else "/")


def test_a_long_repeat_under_the_bound_compiles():
    grammar = compile_grammar("start: T\nT: /a{5000}/\n")
    whole = _matcher(grammar.dense)
    assert len(grammar.dense.live) == 5001 and whole(b"a" * 5000) and not whole(b"a" * 4999)


@pytest.mark.parametrize("regex, texts", [
    # 44,672 positions, 23,297 states built and 19,777 once minimized
    (r"\w{1,64}", ["a" * 64, "é" * 64, "a" * 65, "a1_" * 21 + "ж", "a-", ""]),
    # the way out of \w{1,100}
    (r"(?a:\w){1,100}", ["a" * 100, "a" * 101, "é"]), (r"[0-9A-Z_a-z]{1,100}", ["_" * 100, "_" * 101, "é"]),
    # counted repeats that took minutes before the bound
    (r"(?:1*\S\w{4,}){2}", ["1x2345y6789", "!abcd!abcd", "ab", "é" * 10]),
    (r"(?:[\u0800-\uffff]{0,0}\w0{,2}.{1,3}){2,}", ["a0!b!", "a00é!b", "ab", "é"]),
])
def test_a_unicode_class_repeated_compiles_within_the_bound(regex, texts):
    """The last positions of a class's byte trie are all followed by what follows the class, so a
    state set holds one of them for all: a repeated class builds as many states as its
    characters' inner bytes make, not one per trie leaf."""
    assert _like_re(compile_dense([to_pattern(regex)], minimize=True), regex, texts) == []


def test_a_repeated_unicode_class_walks_alike_on_the_lazy_scanner():
    """A dense component of the lazy scanner is built as the bound counts states, so a terminal
    the bound takes has one (T, the first terminal, is a dense component), and it walks as on
    the dense tables."""
    from host.compiler import Vocab, build_kernel

    grammar = compile_grammar('start: T U\nT: /\\w{1,64}/\nU: "!"\n')
    tokens = [b"a", b"\xc3\xa9", b"!", b"ab", b"a!", b"!\xd0\xb6", b"\xc3", b"_1", b"!!"]
    vocab = Vocab("v", tokens, len(tokens))
    dense, lazy = build_kernel(grammar, vocab).walker, build_kernel(grammar, vocab, lazy=True).walker
    for remainder in [b"", b"a", b"a" * 63, b"a" * 64, "\u00e9".encode() * 20, b"!", b"a1_"]:
        for mask in ([2**64 - 1], [1], [2]):
            assert lazy.walk(remainder, mask) == dense.walk(remainder, mask), (remainder, mask)
