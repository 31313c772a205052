"""LALR(1) tables of real grammars in the verdict engine's format, and an oracle.

lark builds the tables; `from_lark` converts its parse table.  Terminal ids
are lark's terminal order with `$END` appended; nonterminal ids follow them
in the order the rules first name them; production ids are lark's rule order.
lark keeps gotos as shifts on nonterminals and has no accept action: it
accepts `$END` once a reduction exposes its end state, which here becomes an
accept action of the end state on `$END`.

The oracle side drives lark's interactive parser: random valid token prefixes,
its state stack, the terminals it accepts next and its stack after a terminal.
"""

import struct
from dataclasses import dataclass, field

from lark import Lark, Token
from lark.exceptions import UnexpectedToken
from lark.lexer import PatternStr
from lark.parsers.lalr_analysis import Shift

SHIFT, REDUCE, ACCEPT = 1, 2, 3
END = "$END"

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
    # TYPE and NAME share one pattern (a lexicon tells them apart); only TYPE fits in fn's
    # parentheses, and the keywords are literals that NAME's pattern matches too.
    "stmt": r"""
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


def _i32(values):
    """Little-endian signed 32-bit bytes of a list of ints."""
    return struct.pack(f"<{len(values)}i", *values)


def _mask(ids, n_terminals):
    """The terminal set `ids` as a list of 64-bit words, word 0 first."""
    words = [0] * max(1, -(-n_terminals // 64))
    for t in ids:
        words[t // 64] |= 1 << (t % 64)
    return words


@dataclass
class LalrTables:
    """One grammar's tables in the kernel's format, with the names behind the ids."""

    action_kind: bytes
    action_arg: bytes
    goto: bytes
    prods: list
    terminals: list  # names by terminal id; the last is $END
    nonterminals: list  # names by nonterminal id minus n_terminals
    n_states: int
    start_state: int
    ignored: set = field(default_factory=set)
    literal: set = field(default_factory=set)

    @property
    def n_terminals(self):
        """Number of terminals, $END included."""
        return len(self.terminals)

    @property
    def end_id(self):
        """Terminal id of $END."""
        return len(self.terminals) - 1

    def kernel_args(self):
        """Keyword arguments for KernelVerdicts, with an empty lexer (unused by stack methods)."""
        return dict(
            action_kind=self.action_kind,
            action_arg=self.action_arg,
            n_states=self.n_states,
            n_terminals=self.n_terminals,
            goto=self.goto,
            n_nts=len(self.nonterminals),
            prods=self.prods,
            end_id=self.end_id,
            ignored_mask=_mask(self.ignored, self.n_terminals),
            literal_mask=_mask(self.literal, self.n_terminals),
            trans=b"",
            live=[],
            dfa_start=0,
        )

    def mask_ids(self, words):
        """The terminal ids set in a list of mask words."""
        return {64 * k + b for k, w in enumerate(words) for b in range(64) if w >> b & 1}


def from_lark(parser):
    """Convert a Lark(..., parser="lalr") parser into LalrTables."""
    lalr = parser.parser.parser
    table = lalr.parser.parse_table
    rules = lalr.parser_conf.rules
    terminals = [t.name for t in parser.terminals] + [END]
    nonterminals = list(dict.fromkeys(r.origin.name for r in rules))
    t_id = {name: i for i, name in enumerate(terminals)}
    nt_id = {name: i for i, name in enumerate(nonterminals)}
    rule_id = {id(r): i for i, r in enumerate(rules)}
    n_states, n_t, n_nt = len(table.states), len(terminals), len(nonterminals)
    assert sorted(table.states) == list(range(n_states))

    kind = [0] * (n_states * n_t)
    arg = [0] * (n_states * n_t)
    goto = [-1] * (n_states * n_nt)
    for s, actions in table.states.items():
        for sym, (action, target) in actions.items():
            if sym in nt_id:
                assert action is Shift
                goto[s * n_nt + nt_id[sym]] = target
            elif action is Shift:
                kind[s * n_t + t_id[sym]], arg[s * n_t + t_id[sym]] = SHIFT, target
            else:
                kind[s * n_t + t_id[sym]], arg[s * n_t + t_id[sym]] = REDUCE, rule_id[id(target)]
    (start,) = table.start_states.values()
    (end,) = table.end_states.values()
    kind[end * n_t + t_id[END]] = ACCEPT

    return LalrTables(
        action_kind=bytes(kind),
        action_arg=_i32(arg),
        goto=_i32(goto),
        prods=[(n_t + nt_id[r.origin.name], len(r.expansion)) for r in rules],
        terminals=terminals,
        nonterminals=nonterminals,
        n_states=n_states,
        start_state=start,
        ignored={t_id[name] for name in parser.ignore_tokens},
        literal={t_id[t.name] for t in parser.terminals if isinstance(t.pattern, PatternStr)},
    )


def hand_tables(n_states, n_terminals, n_nts, actions, gotos=(), prods=(), end_id=None):
    """Kernel arguments of a hand-made table.

    actions: {(state, terminal): (kind, arg)}; gotos: {(state, nonterminal index): state};
    prods: [(nonterminal index, rhs_len)]; end_id defaults to the last terminal.
    """
    kind = [0] * (n_states * n_terminals)
    arg = [0] * (n_states * n_terminals)
    for (s, t), (k, a) in actions.items():
        kind[s * n_terminals + t], arg[s * n_terminals + t] = k, a
    goto = [-1] * (n_states * n_nts)
    for (s, nt), to in dict(gotos).items():
        goto[s * n_nts + nt] = to
    return dict(
        action_kind=bytes(kind),
        action_arg=_i32(arg),
        n_states=n_states,
        n_terminals=n_terminals,
        goto=_i32(goto),
        n_nts=n_nts,
        prods=[(n_terminals + nt, n) for nt, n in prods],
        end_id=n_terminals - 1 if end_id is None else end_id,
        ignored_mask=[],
        literal_mask=[],
        trans=b"",
        live=[],
        dfa_start=0,
    )


def grammar(name):
    """The lark parser and the kernel tables of one of GRAMMARS."""
    parser = Lark(GRAMMARS[name], parser="lalr")
    return parser, from_lark(parser)


def lark_stack(ip):
    """The state stack of an interactive parser, bottom first."""
    return list(ip.parser_state.state_stack)


def lark_accepts(ip, tables):
    """Terminal ids the interactive parser accepts next ($END included when it accepts it)."""
    return {tables.terminals.index(name) for name in ip.accepts()}


def lark_after(ip, tables, t):
    """lark's state stack after feeding terminal id t, or None when it rejects t."""
    cursor = ip.copy(deepcopy_values=False)
    try:
        cursor.feed_token(Token(tables.terminals[t], ""))
    except UnexpectedToken:
        return None
    return lark_stack(cursor)


def random_prefixes(parser, tables, rng, count, max_len):
    """`count` interactive parsers, each fed a random valid token prefix of up to max_len tokens."""
    out = []
    for _ in range(count):
        ip = parser.parse_interactive("")
        for _ in range(rng.randrange(max_len + 1)):
            choices = sorted(lark_accepts(ip, tables) - {tables.end_id})
            if not choices:
                break
            ip.feed_token(Token(tables.terminals[rng.choice(choices)], ""))
        out.append(ip)
    return out
