"""LALR(1) tables of a lark grammar in the kernel's format.

lark builds the tables; `from_lark` converts its parse table.  Terminal ids
are lark's terminal order with `$END` appended; nonterminal ids follow them
in the order the rules first name them; production ids are lark's rule order.
lark keeps gotos as shifts on nonterminals and has no accept action: it
accepts `$END` once a reduction exposes its end state, which here becomes an
accept action of the end state on `$END`.
"""

import struct
from dataclasses import dataclass, field

from lark.lexer import PatternStr
from lark.parsers.lalr_analysis import Shift

from host.lexer import mask, terms_of

SHIFT, REDUCE, ACCEPT = 1, 2, 3
END = "$END"


def i32le(values):
    """Little-endian signed 32-bit bytes of a list of ints."""
    return struct.pack(f"<{len(values)}i", *values)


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
            ignored_mask=mask(self.ignored, max(1, -(-self.n_terminals // 64))),
            literal_mask=mask(self.literal, max(1, -(-self.n_terminals // 64))),
            trans=b"",
            live=[],
            dfa_start=0,
        )

    def mask_ids(self, words):
        """The terminal ids set in a list of mask words."""
        return set(terms_of(words))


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
        action_arg=i32le(arg),
        goto=i32le(goto),
        prods=[(n_t + nt_id[r.origin.name], len(r.expansion)) for r in rules],
        terminals=terminals,
        nonterminals=nonterminals,
        n_states=n_states,
        start_state=start,
        ignored={t_id[name] for name in parser.ignore_tokens},
        literal={t_id[t.name] for t in parser.terminals if isinstance(t.pattern, PatternStr)},
    )
