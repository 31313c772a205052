"""A reference model of the decoding sessions of KernelVerdicts, in plain Python.

It keeps everything the kernel keeps that a session result depends on: the interned stack nodes
(in the kernel's order, so kidx values agree), the allowed/eos answers per node, the `adv` and
`status` memos, the bindings, the session tables, the sessions with their undo logs, and the five
counters. The parser steps are support.lalr's TableParser, run on the chain of a node; lexing is
support.munch's maximal munch; a lexeme's terminal is the literal-first choice under the lexicon
with the ignored fallback.

The model takes the same arguments as the kernel's methods and answers with the same values and
the same ValueError texts. Masks are Python ints (bit t = terminal t).
"""

import struct

from support.lalr import TableParser
from support.masks import bits, to_int, to_words
from support.munch import Munch, munch
from support.ref_walk import pick_terminal

ACTIVE, ACCEPTING, GRAMMAR_END, COMPLETE = range(4)
OK, COMPLETE_BIT, UNBOUND = 1, 2, 4
STATUS_CAP = BINDINGS_CAP = 1_000_000
TABLES_NOT_SET = "session tables not set (set_token_bytes / set_dfa_accept first)"


def _i32s(data):
    n = len(data) // 4
    return list(struct.unpack(f"<{n}i", data[: 4 * n]))


class _Memos:
    def __init__(self, gen):
        self.arena = []  # (parent, state)
        self.intern = {}
        self.allowed = {}
        self.eos = {}
        self.adv = {}
        self.status = {}
        self.bindings = {}
        self.gen = gen


class _Session:
    def __init__(self, chain, eos_id, kidx, gen, status):
        self.chain = list(chain)
        self.remainder = b""
        self.log = []  # (popped, remainder, prev_token, n_pushed, n_generated, status)
        self.kidx = kidx
        self.gen = gen
        self.prev_token = -1
        self.n_generated = 0
        self.eos_id = eos_id
        self.status = status


class RefSessions:
    """The session side of one KernelVerdicts built from `args` (its constructor's keywords)."""

    def __init__(self, args, width):
        self.width = width
        self.parser = TableParser(args)
        self.n_states = args["n_states"]
        self.ignored = to_int(args["ignored_mask"], width)
        self.literal = to_int(args["literal_mask"], width)
        self.trans = _i32s(args["trans"])
        self.live = [to_int(row, width) for row in args["live"]]
        self.dfa_start = args["dfa_start"]
        lexicon = args.get("lexicon")
        self.lex_words = None if lexicon is None else {t: set(map(bytes, ws)) for t, ws in lexicon.items()}
        self.memos = _Memos(0)
        self.accept, self.accepts_all, self.blob, self.offsets = [], [], b"", []
        self.sessions = {}
        self.next_sid = 1
        self.counters = dict(fills_hit=0, fills_miss=0, accepts=0, rejects=0, binds=0)
        self.n_entries = 0

    # ---- parser stacks

    def intern_node(self, parent, state):
        m = self.memos
        k = m.intern.get((parent, state))
        if k is None:
            k = len(m.arena)
            m.arena.append((parent, state))
            m.intern[(parent, state)] = k
        return k

    def intern_chain(self, chain):
        k = -1
        for s in chain:
            k = self.intern_node(k, s)
        return k

    def path(self, k):
        """The nodes from the root down to node k."""
        out = []
        while k >= 0:
            out.append(k)
            k = self.memos.arena[k][0]
        return out[::-1]

    def chain_of(self, k):
        return tuple(self.memos.arena[n][1] for n in self.path(k))

    def allowed_at(self, k):
        m = self.memos
        if k not in m.allowed:
            m.allowed[k] = self.parser.allowed(self.chain_of(k))
        return m.allowed[k]

    def eos_at(self, k):
        m = self.memos
        if k not in m.eos:
            m.eos[k] = self.parser.eos(self.chain_of(k))
        return m.eos[k]

    def advance(self, k, t):
        """(kidx, chain) after terminal t, or None, interning every pushed state on the way as the
        kernel does (a failed step keeps what it interned)."""
        path = self.path(k)

        def pushed(depth, state):
            path[depth:] = [self.intern_node(path[depth - 1], state)]

        chain = self.parser.run(self.chain_of(k), t, pushed)
        return None if chain is None else (path[len(chain) - 1], chain)

    def reset_interning(self):
        self.memos = _Memos(self.memos.gen + 1)

    def intern_count(self):
        return len(self.memos.arena)

    # ---- session tables

    def set_token_bytes(self, blob, offsets):
        if len(offsets) < 4 or len(offsets) % 4:
            raise ValueError("offsets must be i32-le with at least one entry")
        offs = _i32s(offsets)
        if offs[0] != 0 or offs[-1] != len(blob) or any(a > b for a, b in zip(offs, offs[1:])):
            raise ValueError("offsets must be monotone from 0 to len(blob)")
        self.blob, self.offsets = bytes(blob), offs

    def set_dfa_accept(self, accept, accepts_all):
        acc = _i32s(accept)
        if len(acc) != len(self.live) or len(accepts_all) != len(acc):
            raise ValueError("accept table length must match the DFA state count")
        self.accept, self.accepts_all = acc, [to_int(r, self.width) for r in accepts_all]
        self.memos.status.clear()  # derived under the old table

    def token_bytes(self, t):
        if t < 0 or t >= len(self.offsets) - 1:
            return None
        return self.blob[self.offsets[t]: self.offsets[t + 1]]

    # ---- the step

    def _step(self, s, b):
        return self.trans[s * 256 + b]

    def lex(self, text, at_end):
        """(completed lexemes as (start, end, state), start of the pending lexeme) or None."""
        return munch(Munch(self.dfa_start, self._step, lambda s: self.accept[s] != -1), text, at_end)

    def _admits_word(self, t, x):
        return self.lex_words is None or t not in self.lex_words or x in self.lex_words[t]

    def _admits_prefix(self, t, p):
        return (self.lex_words is None or t not in self.lex_words
                or any(w.startswith(p) for w in self.lex_words[t]))

    def pick(self, cand, lexeme, allowed):
        return pick_terminal(cand, lexeme, allowed, self.literal, self.ignored, self._admits_word)

    def tail_ok(self, k, rem):
        s = self.dfa_start
        for b in rem:
            s = self._step(s, b)
            if s == -1:
                return False
        live = self.live[s]
        if live & self.ignored:
            return True
        live &= self.allowed_at(k)
        return any(self._admits_prefix(t, rem) for t in bits(live))

    def derive_status(self, k, rem):
        m = self.memos
        if (k, rem) in m.status:
            return m.status[(k, rem)]
        if not rem:
            st = ACTIVE if not self.eos_at(k) else GRAMMAR_END if not self.allowed_at(k) else ACCEPTING
        else:
            st = self._status_of_lexemes(k, rem)
        if len(m.status) >= STATUS_CAP:
            m.status.clear()
        m.status[(k, rem)] = st
        return st

    def _status_of_lexemes(self, k, rem):
        lexed = self.lex(rem, True)
        if lexed is None:
            return ACTIVE
        for start, end, state in lexed[0]:
            t = self.pick(self.accepts_all[state], rem[start:end], self.allowed_at(k))
            if t < 0:
                return ACTIVE
            if self.ignored >> t & 1:
                continue
            if (k, t) not in self.memos.adv:
                adv = self.advance(k, t)
                self.memos.adv[(k, t)] = -1 if adv is None else adv[0]
            k = self.memos.adv[(k, t)]
            if k < 0:
                return ACTIVE
        return ACCEPTING if self.eos_at(k) else ACTIVE

    def step_core(self, sc, token):
        """sc: dict chain, remainder, kidx, eos_id, status; changed only when accepted."""
        if sc["status"] == COMPLETE:
            return token == sc["eos_id"]
        if token == sc["eos_id"]:
            if sc["status"] == ACTIVE:
                return False
            sc["status"] = COMPLETE
            return True
        data = self.token_bytes(token)
        if not data:
            return False
        text = sc["remainder"] + data
        lexed = self.lex(text, False)
        if lexed is None:
            return False
        spans, pending = lexed
        k, chain = sc["kidx"], list(sc["chain"])
        for start, end, state in spans:
            t = self.pick(self.accepts_all[state], text[start:end], self.allowed_at(k))
            if t < 0:
                return False
            if self.ignored >> t & 1:
                continue
            adv = self.advance(k, t)
            if adv is None:
                return False
            k, chain = adv[0], list(adv[1])
        rem = text[pending:]
        if not self.tail_ok(k, rem):
            return False
        sc.update(chain=chain, remainder=rem, kidx=k, status=self.derive_status(k, rem))
        return True

    # ---- sessions

    def _session(self, sid):
        if sid not in self.sessions:
            raise ValueError("unknown session")
        return self.sessions[sid]

    def _refresh(self, s):
        if s.gen != self.memos.gen or s.kidx < 0:
            s.kidx, s.gen = self.intern_chain(s.chain), self.memos.gen
        return s.kidx

    def _check_chain(self, chain):
        if not chain:
            raise ValueError("empty stack")
        for st in chain:
            if st >= self.n_states:
                raise ValueError(f"LALR state {st} is out of range (n_states is {self.n_states})")

    def session_new(self, chain, eos_id):
        self._check_chain(chain)
        if not self.accept or not self.offsets:
            raise ValueError(TABLES_NOT_SET)
        k = self.intern_chain(chain)
        sid, self.next_sid = self.next_sid, self.next_sid + 1
        self.sessions[sid] = _Session(chain, eos_id, k, self.memos.gen, self.derive_status(k, b""))
        return sid

    def _scratch(self, s):
        return dict(chain=list(s.chain), remainder=s.remainder, kidx=self._refresh(s),
                    eos_id=s.eos_id, status=s.status)

    def session_accept(self, sid, token):
        s = self._session(sid)
        sc = self._scratch(s)
        if not self.step_core(sc, token):
            self.counters["rejects"] += 1
            return 0
        c = 0
        while c < min(len(s.chain), len(sc["chain"])) and s.chain[c] == sc["chain"][c]:
            c += 1
        s.log.append((s.chain[c:], s.remainder, s.prev_token, len(sc["chain"]) - c,
                      s.n_generated, s.status))
        s.chain, s.remainder, s.kidx, s.gen = sc["chain"], sc["remainder"], sc["kidx"], self.memos.gen
        s.status, s.prev_token = sc["status"], token
        if token != s.eos_id:
            s.n_generated += 1
        self.counters["accepts"] += 1
        result = OK | (COMPLETE_BIT if s.status == COMPLETE else 0)
        return result | (0 if (s.kidx, s.remainder) in self.memos.bindings else UNBOUND)

    def session_validate(self, sid, tokens):
        sc = self._scratch(self._session(sid))
        count = 0
        for t in tokens:
            if not self.step_core(sc, t):
                break
            count += 1
        return count

    def session_rollback(self, sid, n):
        s = self._session(sid)
        m = min(n, len(s.log))
        for _ in range(m):
            popped, rem, prev, n_pushed, n_gen, status = s.log.pop()
            s.chain = s.chain[: len(s.chain) - n_pushed] + popped
            s.remainder, s.prev_token, s.n_generated, s.status = rem, prev, n_gen, status
        if m:
            s.kidx = -1

    def session_reset(self, sid):
        self.session_rollback(sid, 2**64 - 1)

    def session_free(self, sid):
        return self.sessions.pop(sid, None) is not None

    def session_state(self, sid):
        s = self._session(sid)
        return (self._refresh(s), s.remainder, s.status, s.n_generated, s.prev_token)

    # ---- bindings, fills and statistics

    def register(self):
        """A new entry; returns its handle."""
        self.n_entries += 1
        return self.n_entries - 1

    def session_bind(self, sid, handle):
        if handle >= self.n_entries:
            raise ValueError("unknown entry handle")
        s = self._session(sid)
        k = self._refresh(s)
        if len(self.memos.bindings) >= BINDINGS_CAP:
            self.memos.bindings.clear()
        self.memos.bindings[(k, s.remainder)] = handle
        self.counters["binds"] += 1

    def session_fill(self, sid):
        """(handle or -1, kidx, eos id to set or -1): what the fill writes (the row of handle at kidx)."""
        s = self._session(sid)
        k = self._refresh(s)
        h = self.memos.bindings.get((k, s.remainder))
        if h is None:
            self.counters["fills_miss"] += 1
            return -1, k, -1
        self.counters["fills_hit"] += 1
        return h, k, s.eos_id if s.status in (ACCEPTING, GRAMMAR_END) else -1

    def session_walk_inputs(self, sid):
        s = self._session(sid)
        return to_words(self.allowed_at(self._refresh(s)), self.width), s.remainder

    def clear_bindings(self):
        self.memos.bindings = {}

    def session_stats(self):
        return dict(self.counters, sessions=len(self.sessions), bindings=len(self.memos.bindings))
