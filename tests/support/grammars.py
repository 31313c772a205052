"""The test grammars and their one wiring: a lark grammar's LALR tables with a dense lexer over
the same terminal ids, one hand-written terminal pattern per LALR terminal.

`wired(name, lexicon)` gives a grammar's parser and tables, the dense tables of its terminal
patterns in the tables' terminal order, and the arguments of a KernelVerdicts and of a
KernelWalker that share those terminal ids. The lexicon is keyed by terminal name.

- "arith", "empty": parser tables only (no patterns).
- "json": lark's JSON grammar with the JSON lexer of the benchmarks.
- "stmt": a statement language with literal keywords that collide with names, an ignored comment
  and type names that only a lexicon tells from names (STMT_LEXICON).
- "prints": the sessions' statement language: print statements, one-parameter functions, and
  type names that only PRINTS_LEXICON tells from names.

With an offset, unused terminals come first and the grammar's own ids start there, so the same
grammar runs at a wider width with its terminals across word boundaries; `extra` error-only
terminals after $END widen the masks the other way. `canonical` numbers the states in an order
of their own (lark's differs from one process to the next).
"""

import dataclasses
import struct
from dataclasses import dataclass, replace

from lark import Lark

from host.lalr import SHIFT, LalrTables, from_lark
from host.lexer import Alt, Cls, DenseTables, Lit, Opt, Plus, Seq, Star, compile_dense, mask, width_of
from host.trie import build_trie

GRAMMARS = {
    "arith": r"""
        start: expr
        expr: expr "+" term | expr "-" term | term
        term: term "*" atom | term "/" atom | atom
        atom: NUMBER | "-" atom | "(" expr ")"
        %import common.NUMBER
        %import common.WS
        %ignore WS
    """,
    "json": r"""
        start: value
        value: object | array | STRING | NUMBER | "true" | "false" | "null"
        array: "[" [value ("," value)*] "]"
        object: "{" [pair ("," pair)*] "}"
        pair: STRING ":" value
        %import common.ESCAPED_STRING -> STRING
        %import common.SIGNED_NUMBER -> NUMBER
        %import common.WS
        %ignore WS
    """,
    # stmts and args derive the empty string.
    "empty": r"""
        start: stmts
        stmts: stmt stmts |
        stmt: NAME "=" expr ";" | "{" stmts "}"
        expr: NAME | NUMBER | NAME "(" args ")"
        args: expr ("," expr)* |
        %import common.CNAME -> NAME
        %import common.INT -> NUMBER
        %import common.WS
        %ignore WS
    """,
    # Declarations, calls, if/else, while, return and def. TYPE and NAME share one pattern; TYPE
    # is the lower id, so a type word is read as TYPE wherever both are allowed.
    "stmt": r"""
        start: stmt*
        stmt: TYPE NAME "=" expr ";"
            | NAME "=" expr ";"
            | "if" "(" expr ")" block ["else" block]
            | "while" "(" expr ")" block
            | "return" expr ";"
            | "def" NAME "(" [param ("," param)*] ")" block
        param: TYPE NAME
        block: "{" stmt* "}"
        expr: expr OP atom | atom
        atom: NAME | NUMBER | "(" expr ")" | NAME "(" [expr ("," expr)*] ")"
        OP: "+" | "-" | "==" | "<"
        TYPE: /[a-z_][a-z0-9_]*/
        NAME: /[a-z_][a-z0-9_]*/
        NUMBER: /[0-9]+/
        COMMENT: /#[^\n]*/
        %import common.WS
        %ignore WS
        %ignore COMMENT
    """,
    # Print statements and one-parameter functions. TYPE and NAME share one pattern (a lexicon
    # tells them apart); only TYPE fits in fn's parentheses, and the keywords are literals that
    # NAME's pattern matches too.
    "prints": r"""
        start: stmt*
        stmt: TYPE NAME "=" expr ";"
            | NAME "=" expr ";"
            | "if" expr "{" stmt* "}"
            | "print" "(" expr ")" ";"
            | "fn" NAME "(" TYPE ")" "{" stmt* "}"
        expr: atom | expr "+" atom
        atom: NAME | NUMBER | "(" expr ")"
        TYPE: /[a-z]+/
        NAME: /[a-z]+/
        %import common.INT -> NUMBER
        %import common.WS
        %ignore WS
    """,
}

DIGITS = Cls(b"0-9")
JSON_PATTERNS = {
    "STRING": Seq(b'"', Star(Alt(Cls(b'^"\\'), Seq(b"\\", Cls(b"^")))), b'"'),
    "NUMBER": Seq(Opt(b"-"), Alt(b"0", Seq(Cls(b"1-9"), Star(DIGITS))), Opt(Seq(b".", Plus(DIGITS))),
                  Opt(Seq(Cls(b"eE"), Opt(Cls(b"+-")), Plus(DIGITS)))),
    "LBRACE": Lit(b"{"), "RBRACE": Lit(b"}"), "LSQB": Lit(b"["), "RSQB": Lit(b"]"),
    "COLON": Lit(b":"), "COMMA": Lit(b","),
    "TRUE": Lit(b"true"), "FALSE": Lit(b"false"), "NULL": Lit(b"null"),
    "WS": Plus(Cls(b" \t\n\r")),
}
WORD = Seq(Cls(b"a-z_"), Star(Cls(b"a-z0-9_")))
STMT_PATTERNS = {
    "WS": Plus(Cls(b" \t\n\r")), "OP": Alt(b"+", b"-", b"==", b"<"), "TYPE": WORD, "NAME": WORD,
    "NUMBER": Plus(DIGITS), "COMMENT": Seq(b"#", Star(Cls(b"^\n"))),
    "COMMA": Lit(b","), "EQUAL": Lit(b"="), "SEMICOLON": Lit(b";"), "LPAR": Lit(b"("), "RPAR": Lit(b")"),
    "LBRACE": Lit(b"{"), "RBRACE": Lit(b"}"), "IF": Lit(b"if"), "ELSE": Lit(b"else"),
    "WHILE": Lit(b"while"), "RETURN": Lit(b"return"), "DEF": Lit(b"def"),
}
STMT_LEXICON = {"TYPE": [b"int", b"bool"]}
LOWER = Plus(Cls(b"a-z"))
PRINTS_PATTERNS = {
    "NUMBER": Plus(DIGITS), "WS": Plus(Cls(b" \t\f\r\n")), "TYPE": LOWER, "NAME": LOWER,
    "EQUAL": Lit(b"="), "SEMICOLON": Lit(b";"), "IF": Lit(b"if"), "FN": Lit(b"fn"),
    "LBRACE": Lit(b"{"), "RBRACE": Lit(b"}"), "PRINT": Lit(b"print"), "LPAR": Lit(b"("),
    "RPAR": Lit(b")"), "PLUS": Lit(b"+"),
}
PRINTS_LEXICON = {"TYPE": [b"int", b"bool", b"str"]}

PATTERNS = {"json": JSON_PATTERNS, "stmt": STMT_PATTERNS, "prints": PRINTS_PATTERNS}


def grammar(name):
    """The lark parser and the kernel tables of one of GRAMMARS."""
    parser = Lark(GRAMMARS[name], parser="lalr")
    return parser, from_lark(parser)


@dataclass
class Wired:
    """A grammar's parser and tables with a lexer over the same terminal ids."""

    parser: Lark
    tables: LalrTables
    dense: DenseTables
    patterns: list  # by terminal id; None for $END
    lexicon: dict  # terminal id -> words, or None
    offset: int = 0  # the grammar's first terminal id
    extra: int = 0  # error-only terminals after $END
    lark_state: dict = None  # lark's state number -> ours, when the states are renumbered

    @property
    def own_terminals(self):
        """Ids of the grammar's terminals, $END included."""
        return range(self.offset, self.tables.n_terminals)

    @property
    def width(self):
        return width_of(self.tables.n_terminals + self.extra)

    @property
    def ignored(self):
        return mask(self.tables.ignored, self.width)

    @property
    def literal(self):
        return mask(self.tables.literal, self.width)

    def verdicts_args(self):
        """Keyword arguments of a KernelVerdicts over the tables and the lexer."""
        args = widen(self.tables.kernel_args(), self.extra)
        args.update(trans=self.dense.trans, live=self.dense.live, dfa_start=self.dense.dfa_start,
                    lexicon=self.lexicon)
        return args

    def walker_args(self, tokens):
        """Keyword arguments of a KernelWalker over a token list (index = token id)."""
        return dict(nodes=build_trie(list(tokens)), ignored_mask=self.ignored, literal_mask=self.literal,
                    lexicon=self.lexicon, **self.dense.kwargs())


def shift_terminals(tables, offset):
    """The tables with `offset` unused terminals ahead of the grammar's own."""
    if not offset:
        return tables
    n_t = tables.n_terminals
    kind, arg = tables.action_kind, struct.unpack(f"<{len(tables.action_arg) // 4}i", tables.action_arg)
    rows = range(0, len(kind), n_t)
    new_arg = [a for r in rows for a in [0] * offset + list(arg[r:r + n_t])]
    return replace(
        tables,
        action_kind=b"".join(bytes(offset) + kind[r:r + n_t] for r in rows),
        action_arg=struct.pack(f"<{len(new_arg)}i", *new_arg),
        prods=[(lhs + offset, n) for lhs, n in tables.prods],
        terminals=[f"_UNUSED{i}" for i in range(offset)] + tables.terminals,
        ignored={t + offset for t in tables.ignored}, literal={t + offset for t in tables.literal})


def widen(args, extra):
    """Kernel arguments with `extra` more terminals, all errors in every state."""
    if not extra:
        return dict(args)
    n_t, n_states = args["n_terminals"], args["n_states"]
    kind, arg = args["action_kind"], args["action_arg"]
    new_kind, new_arg = bytearray(), bytearray()
    for s in range(n_states):
        new_kind += kind[s * n_t:(s + 1) * n_t] + bytes(extra)
        new_arg += arg[4 * s * n_t:4 * (s + 1) * n_t] + bytes(4 * extra)
    words = width_of(n_t + extra)
    pad = lambda m: list(m) + [0] * (words - len(m))  # noqa: E731
    return dict(args, action_kind=bytes(new_kind), action_arg=bytes(new_arg),
                n_terminals=n_t + extra, prods=[(lhs + extra, n) for lhs, n in args["prods"]],
                ignored_mask=pad(args["ignored_mask"]), literal_mask=pad(args["literal_mask"]))


def canonical_states(tables):
    """The tables with states numbered in breadth-first order from the start state (shifts by
    terminal, then gotos by nonterminal), and lark's number -> ours. lark numbers its states
    differently from one process to the next; seeded tests need the same tables every time."""
    n_t, n_nt = tables.n_terminals, len(tables.nonterminals)
    kind = tables.action_kind
    arg = list(struct.unpack(f"<{len(kind)}i", tables.action_arg))
    goto = list(struct.unpack(f"<{tables.n_states * n_nt}i", tables.goto))
    order, new = [tables.start_state], {tables.start_state: 0}
    for s in order:
        nexts = [arg[s * n_t + t] for t in range(n_t) if kind[s * n_t + t] == SHIFT]
        for to in nexts + [g for g in goto[s * n_nt:(s + 1) * n_nt] if g >= 0]:
            if to not in new:
                new[to] = len(order)
                order.append(to)
    assert len(order) == tables.n_states
    new_kind, new_arg, new_goto = bytearray(), [], []
    for s in order:
        new_kind += kind[s * n_t:(s + 1) * n_t]
        new_arg += [new[a] if k == SHIFT else a for k, a in zip(kind[s * n_t:(s + 1) * n_t],
                                                               arg[s * n_t:(s + 1) * n_t])]
        new_goto += [new[g] if g >= 0 else g for g in goto[s * n_nt:(s + 1) * n_nt]]
    pack = lambda v: struct.pack(f"<{len(v)}i", *v)  # noqa: E731
    return dataclasses.replace(tables, action_kind=bytes(new_kind), action_arg=pack(new_arg),
                               goto=pack(new_goto), start_state=0), new


def wired(name, lexicon=None, offset=0, extra=0, canonical=False):
    """Wire one of the grammars with patterns; lexicon maps terminal names to word lists (None:
    no lexicon)."""
    parser, tables = grammar(name)
    lark_state = None
    if canonical:
        tables, lark_state = canonical_states(tables)
    tables = shift_terminals(tables, offset)
    patterns = [PATTERNS[name].get(t) for t in tables.terminals]
    lex = None if lexicon is None else {tables.terminals.index(t): list(w) for t, w in lexicon.items()}
    dense = compile_dense(patterns, n_terminals=tables.n_terminals + extra)
    return Wired(parser, tables, dense, patterns, lex, offset, extra, lark_state)

# Small vocabularies: single lexemes, pieces of lexemes and tokens that span several lexemes.
VOCABS = {
    "json": [b"{", b"}", b"[", b"]", b",", b":", b" ", b"  ", b"\n", b'"', b'"a', b'"name', b'":', b'",',
             b'"}', b'"a"', b"name", b"a", b"1", b"12", b"0", b"3.5", b"-", b"-1", b".", b".5", b"e", b"e+",
             b"E", b"true", b"tr", b"ue", b"nu", b"ll", b"null", b"fal", b"se", b"}]", b"],", b", ", b'": ',
             b'{"', b'"\\', b"\\", b'\\"', b"[]", b"{}", b" true", b"1]", b"0.", b"x", b"1,"],
    "stmt": [b"int", b"in", b"i", b"nt", b"t", b"bool", b"bo", b"ol", b"if", b"f", b"iff", b"else", b"el",
             b"se", b"while", b"wh", b"return", b"re", b"def", b"de", b" ", b"  ", b"\n", b"#", b"# ", b"#x",
             b"x", b" x", b"y", b"x=", b"=", b"==", b" =", b"= ", b"1", b"12", b"0", b";", b";\n", b"(", b")",
             b"{", b"}", b",", b", ", b"+", b"-", b"<", b"(1", b");", b"f(", b"x;", b" int", b" if", b" {",
             b"}\n", b"1;", b"x =", b"int x", b"1)", b"_", b"i2", b"(x", b"(in", b",x", b", bo", b"(int",
             b") {"],
}
