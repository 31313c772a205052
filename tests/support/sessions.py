"""Session fixtures: the session engines of two wired grammars, small vocabularies, random
documents and a greedy tokenizer.

`session_engine(name)` gives the KernelVerdicts arguments of "json" (no lexicon) or "prints"
(its TYPE words fixed by PRINTS_LEXICON) of support.grammars, with states in a stable order,
together with the tables a session needs.
"""

import json
import struct
from dataclasses import dataclass

from support.grammars import PRINTS_LEXICON, wired
from support.lalr import lark_stack
from veltra_core import KernelVerdicts

LEXICONS = {"json": None, "prints": PRINTS_LEXICON}
TYPE_WORDS = PRINTS_LEXICON["TYPE"]

DIGIT_TOKENS = [bytes([d]) for d in b"0123456789"]
SESSION_VOCABS = {
    "json": [
        b"{", b"}", b"[", b"]", b",", b":", b" ", b"  ", b"\n", b'"', b'"a', b'"b', b"a", b"b",
        b"c", b"ab", b" a", b'"}', b'",', b'":', b'": ', b'", "', b"12", b"-",
        b".", b".5", b"true", b"tr", b"ue", b"false", b"null", b"nu", b"ll", b"\\",
        b'\\"', b"\\n", b"}]", b"],", b"[{", b", ", b"e", b"f", b"l", b"n", b"r", b"s", b"t",
        b"u", b"x", b"\x00", b"", b"1,", b"]}", b"\t", b"\xff",
    ] + DIGIT_TOKENS,
    "prints": [
        b"int", b"bool", b"str", b"in", b"t", b"bo", b"ol", b"s", b"tr", b"if", b"print", b"pr",
        b"fn", b"f", b"n", b"x", b"y", b"a", b"b", b"i", b"l", b"o", b"p", b"r", b"=", b" = ",
        b";", b";\n", b"{", b"}", b"(", b")", b"+", b" + ", b" ", b"\n", b"  ", b"12",
        b" x", b"x;", b"int ", b"){", b"", b"#", b"ab", b" a", b"a ",
    ] + DIGIT_TOKENS,
}


@dataclass
class SessionEngine:
    args: dict  # KernelVerdicts keywords, lexer tables and lexicon included
    accept: bytes  # set_dfa_accept arguments
    accepts_all: list
    tables: object  # host.lalr.LalrTables
    width: int
    parser: object  # the lark parser the tables come from
    lark_state: dict  # lark's state number -> ours

    def lark_stack(self, ip):
        """The state stack of one of the parser's interactive parsers, in our state numbers."""
        return [self.lark_state[s] for s in lark_stack(ip)]

    def terminal(self, name):
        return self.tables.terminals.index(name)

    def shift(self, state, name):
        """The state that terminal `name` shifts into from `state`."""
        i = state * self.args["n_terminals"] + self.terminal(name)
        assert self.args["action_kind"][i] == 1
        return struct.unpack_from("<i", self.args["action_arg"], 4 * i)[0]

    def kernel(self, vocab):
        """A KernelVerdicts of this engine with both session tables uploaded."""
        v = KernelVerdicts(**self.args)
        v.set_dfa_accept(self.accept, self.accepts_all)
        v.set_token_bytes(*token_table(vocab))
        return v


def session_engine(name, extra_terminals=0):
    """The engine of a grammar; `extra_terminals` error-only terminals widen its masks."""
    w = wired(name, LEXICONS[name], extra=extra_terminals, canonical=True)
    return SessionEngine(w.verdicts_args(), w.dense.accept, w.dense.accepts_all, w.tables, w.width,
                         w.parser, w.lark_state)


def token_table(vocab):
    """(blob, offsets) for set_token_bytes."""
    offsets = [0]
    for t in vocab:
        offsets.append(offsets[-1] + len(t))
    return b"".join(vocab), struct.pack(f"<{len(offsets)}i", *offsets)


def greedy_tokens(text, vocab):
    """Longest-match tokenization of text over vocab (every byte of text must have a token)."""
    index = {t: i for i, t in enumerate(vocab) if t}
    longest = max(map(len, index))
    out, pos = [], 0
    while pos < len(text):
        for n in range(min(longest, len(text) - pos), 0, -1):
            if text[pos:pos + n] in index:
                out.append(index[text[pos:pos + n]])
                pos += n
                break
        else:
            raise ValueError(f"no token for {text[pos:pos + 1]!r}")
    return out


def random_json(rng, depth=0):
    """A random JSON document over the letters of the json vocabulary."""
    ws = lambda: rng.choice([b"", b"", b" ", b"\n", b"  "])  # noqa: E731
    k = rng.randrange(7 if depth < 4 else 4)
    if k == 0:
        return rng.choice([b"true", b"false", b"null"])
    if k == 1:
        num = (b"-" if rng.random() < 0.3 else b"") + str(rng.randrange(200)).encode()
        return num + (b"." + str(rng.randrange(99)).encode() if rng.random() < 0.3 else b"")
    if k in (2, 3):
        chars = [rng.choice([b"a", b"b", b"c", b"e", b" ", b"\\\"", b"\\n", b"x"])
                 for _ in range(rng.randrange(12))]
        return b'"' + b"".join(chars) + b'"'
    items = [random_json(rng, depth + 1) for _ in range(rng.randrange(5))]
    if k == 4:
        return b"[" + b",".join(ws() + i + ws() for i in items) + b"]"
    keys = [b'"' + rng.choice([b"a", b"b", b"ab", b""]) + b'"' for _ in items]
    return b"{" + b",".join(ws() + key + ws() + b":" + ws() + i for key, i in zip(keys, items)) + b"}"


def random_program(rng, depth=0):
    """A random program of the "prints" grammar."""
    names = [b"x", b"y", b"ab", b"in", b"pr", b"iff", b"fnx", b"bo"]
    sp = lambda: rng.choice([b" ", b"  ", b"\n"])  # noqa: E731

    def expr(d=0):
        atom = rng.choice([rng.choice(names), str(rng.randrange(50)).encode()])
        if d < 2 and rng.random() < 0.2:
            atom = b"(" + expr(d + 1) + b")"
        return atom + (b" + " + expr(d + 1) if d < 2 and rng.random() < 0.3 else b"")

    out = []
    for _ in range(rng.randrange(1, 4) if depth == 0 else rng.randrange(3)):
        k = rng.randrange(5 if depth < 2 else 3)
        if k == 0:
            out.append(rng.choice(TYPE_WORDS) + b" " + rng.choice(names) + b" = " + expr() + b";")
        elif k == 1:
            out.append(rng.choice(names) + b"=" + expr() + b";")
        elif k == 2:
            out.append(b"print(" + expr() + b");")
        elif k == 3:
            out.append(b"if " + expr() + b" {" + random_program(rng, depth + 1) + b"}")
        else:
            out.append(b"fn " + rng.choice(names) + b"(" + rng.choice(TYPE_WORDS) + b") {"
                       + random_program(rng, depth + 1) + b"}")
    return sp().join(out)


DOC_WORDS = ["name", "id", "tags", "value", "über", "naïve", "x y", "a\"b", "tab\there", "line\nbreak",
         "emoji 🙂", "", "path/to/file", "C:\\dir", "3.14", "true"]


def random_value(rng, depth=0):
    """A Python value whose JSON form every JSON lexer here reads (no exponents)."""
    k = rng.randrange(8 if depth < 3 else 5)
    if k == 0:
        return rng.choice([True, False, None])
    if k == 1:
        return rng.randrange(-1000, 100000)
    if k == 2:
        return round(rng.uniform(-100, 100), rng.randrange(1, 4))
    if k in (3, 4):
        return " ".join(rng.choice(DOC_WORDS) for _ in range(rng.randrange(4)))
    if k == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {rng.choice(DOC_WORDS): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def random_document(rng):
    """A JSON document as a real host meets it: nested values, words in several scripts, escapes,
    compact or indented."""
    value = {rng.choice(DOC_WORDS): random_value(rng, 1) for _ in range(rng.randrange(1, 5))}
    return json.dumps(value, indent=rng.choice([None, 2]), ensure_ascii=rng.random() < 0.5)
