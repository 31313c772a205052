"""Hand-made LALR tables, the one plain run of the tables that the references share, and an
oracle.

The oracle side drives lark's interactive parser: random valid token prefixes,
its state stack, the terminals it accepts next and its stack after a terminal.
"""

import struct

from lark import Token
from lark.exceptions import UnexpectedToken

from host.lalr import ACCEPT, REDUCE, SHIFT, i32le

MAX_REDUCTIONS = 10_000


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
        action_arg=i32le(arg),
        n_states=n_states,
        n_terminals=n_terminals,
        goto=i32le(goto),
        n_nts=n_nts,
        prods=[(n_terminals + nt, n) for nt, n in prods],
        end_id=n_terminals - 1 if end_id is None else end_id,
        ignored_mask=[],
        literal_mask=[],
        trans=b"",
        live=[],
        dfa_start=0,
    )


class TableParser:
    """The LALR tables of a KernelVerdicts run on explicit stacks."""

    def __init__(self, args):
        """args: the KernelVerdicts keyword arguments (only the parser tables are read)."""
        self.n_t, self.n_nt = args["n_terminals"], args["n_nts"]
        self.kind = args["action_kind"]
        self.arg = struct.unpack(f"<{len(args['action_arg']) // 4}i", args["action_arg"])
        self.goto = struct.unpack(f"<{len(args['goto']) // 4}i", args["goto"])
        self.prods = list(args["prods"])
        self.end = args["end_id"]
        self._allowed, self._advance = {}, {}

    def advance(self, stack, t):
        """The stack after reducing for and shifting (or accepting) terminal t, or None."""
        key = (tuple(stack), t)
        if key not in self._advance:
            self._advance[key] = self.run(stack, t)
        return self._advance[key]

    def run(self, stack, t, pushed=None):
        """advance without the memo; pushed(depth, state), when given, is told of every state
        pushed on the way (a goto or the shift) with the stack depth it is pushed at."""
        stack = list(stack)
        for _ in range(MAX_REDUCTIONS):
            i = stack[-1] * self.n_t + t
            kind = self.kind[i]
            if kind == SHIFT:
                if pushed:
                    pushed(len(stack), self.arg[i])
                return tuple(stack) + (self.arg[i],)
            if kind == ACCEPT:
                return tuple(stack)
            if kind != REDUCE:
                return None
            lhs, n = self.prods[self.arg[i]]
            if n >= len(stack):  # would pop the bottom state
                return None
            del stack[len(stack) - n:]
            g = self.goto[stack[-1] * self.n_nt + lhs - self.n_t]
            if g < 0:
                return None
            if pushed:
                pushed(len(stack), g)
            stack.append(g)
        return None

    def allowed(self, stack):
        """Mask of the terminals the stack can take next, the end terminal never among them."""
        stack = tuple(stack)
        if stack not in self._allowed:
            self._allowed[stack] = sum(1 << t for t in range(self.n_t)
                                       if t != self.end and self.advance(stack, t) is not None)
        return self._allowed[stack]

    def eos(self, stack):
        """Whether the input may end at the stack."""
        return self.advance(stack, self.end) is not None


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
