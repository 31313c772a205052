"""Lark grammars wired to dense lexer tables, one terminal pattern per LALR terminal id.

`wired(name, lexicon)` gives a lark grammar's parser and tables, the dense tables of its
terminal patterns in the tables' terminal order, and the arguments of a KernelVerdicts and of a
KernelWalker that share those terminal ids. The lexicon is keyed by terminal name.

- "json": lark's JSON grammar with the JSON lexer of the benchmarks.
- "stmt": a statement language with literal keywords that collide with names, an ignored comment
  and type names that only a lexicon tells from names (TYPE and NAME share one pattern; TYPE is
  the lower id, so a type word is read as TYPE wherever both are allowed).

With an offset, unused terminals come first and the grammar's own ids start there, so the same
grammar runs at a wider width with its terminals across word boundaries.
"""

import struct
from dataclasses import dataclass, replace

from lark import Lark

from support.lalr import LalrTables, from_lark, grammar
from support.lexer import Alt, Cls, DenseTables, Lit, Opt, Plus, Seq, Star, compile_dense, mask, width_of
from support.trie import build_trie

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

STMT_GRAMMAR = r"""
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
"""
WORD = Seq(Cls(b"a-z_"), Star(Cls(b"a-z0-9_")))
STMT_PATTERNS = {
    "WS": Plus(Cls(b" \t\n\r")), "OP": Alt(b"+", b"-", b"==", b"<"), "TYPE": WORD, "NAME": WORD,
    "NUMBER": Plus(DIGITS), "COMMENT": Seq(b"#", Star(Cls(b"^\n"))),
    "COMMA": Lit(b","), "EQUAL": Lit(b"="), "SEMICOLON": Lit(b";"), "LPAR": Lit(b"("), "RPAR": Lit(b")"),
    "LBRACE": Lit(b"{"), "RBRACE": Lit(b"}"), "IF": Lit(b"if"), "ELSE": Lit(b"else"),
    "WHILE": Lit(b"while"), "RETURN": Lit(b"return"), "DEF": Lit(b"def"),
}
STMT_LEXICON = {"TYPE": [b"int", b"bool"]}

PATTERNS = {"json": JSON_PATTERNS, "stmt": STMT_PATTERNS}


@dataclass
class Wired:
    """A grammar's parser and tables with a lexer over the same terminal ids."""

    parser: Lark
    tables: LalrTables
    dense: DenseTables
    patterns: list  # by terminal id; None for $END
    lexicon: dict  # terminal id -> words, or None
    offset: int = 0  # the grammar's first terminal id

    @property
    def own_terminals(self):
        """Ids of the grammar's terminals, $END included."""
        return range(self.offset, self.tables.n_terminals)

    @property
    def width(self):
        return width_of(self.tables.n_terminals)

    @property
    def ignored(self):
        return mask(self.tables.ignored, self.width)

    @property
    def literal(self):
        return mask(self.tables.literal, self.width)

    def verdicts_args(self):
        """Keyword arguments of a KernelVerdicts over the tables and the lexer."""
        args = self.tables.kernel_args()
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


def wired(name, lexicon=None, offset=0):
    """Wire grammar "json" or "stmt"; lexicon maps terminal names to word lists (None: no lexicon)."""
    if name == "stmt":
        parser = Lark(STMT_GRAMMAR, parser="lalr")
        tables = from_lark(parser)
    else:
        parser, tables = grammar(name)
    tables = shift_terminals(tables, offset)
    patterns = [PATTERNS[name].get(t) for t in tables.terminals]
    lex = None if lexicon is None else {tables.terminals.index(t): list(w) for t, w in lexicon.items()}
    return Wired(parser, tables, compile_dense(patterns), patterns, lex, offset)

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
