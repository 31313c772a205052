"""Decoding sessions against the reference model: seeded random operations on a JSON grammar, a
statement grammar with a lexicon, and the JSON grammar at a wider mask width. Every result, every
error text, session_state, session_stats and the interned node count must agree."""

import array
import random

import pytest

from support.ref_session import RefSessions
from support.sessions import SESSION_VOCABS, greedy_tokens, random_json, random_program, session_engine
from support.sessions import token_table
from veltra_core import KernelVerdicts

DOCS = {"json": random_json, "prints": random_program}


class Differential:
    """One kernel engine and its model, driven by the same operations."""

    def __init__(self, name, extra_terminals, seed):
        self.rng = random.Random(seed)
        self.eng = session_engine(name, extra_terminals)
        self.v = KernelVerdicts(**self.eng.args)
        self.m = RefSessions(self.eng.args, self.eng.width)
        assert self.v.width == self.eng.width
        self.vocab = SESSION_VOCABS[name]
        # A second token table: other bytes under the same ids, and one more token.
        self.tables = [token_table(self.vocab), token_table(list(reversed(self.vocab)) + [b"zz"])]
        self.table = 0
        self.doc = DOCS[name]
        self.eos = len(self.vocab)
        self.plans, self.history, self.eos_of = {}, {}, {}
        self.dead = []  # freed sids
        self.seen_status, self.deepest = set(), 0  # how far the run got
        t, p = self.eng.tables, self.m.parser
        self.shifts_from_start = [p.arg[t.start_state * p.n_t + i] for i in range(t.n_terminals)
                                  if p.kind[t.start_state * p.n_t + i] == 1]
        self.both("set_dfa_accept", self.eng.accept, self.eng.accepts_all)
        self.both("set_token_bytes", *self.tables[0])
        self.op_register()

    def both(self, name, *args):
        """Calls the method on the kernel and the model: equal results or equal ValueErrors."""
        out = []
        for target in (self.m, self.v):
            try:
                out.append(("ok", getattr(target, name)(*args)))
            except ValueError as e:
                out.append(("error", str(e)))
        assert out[1] == out[0], (name, args)
        return out[1][1] if out[1][0] == "ok" else None

    def check_all(self, sid):
        assert self.v.session_stats() == self.m.session_stats()
        if sid is not None:
            self.seen_status.add(self.both("session_state", sid)[2])
            self.deepest = max(self.deepest, len(self.m.sessions[sid].log))
        assert self.v.intern_count() == self.m.intern_count()

    # ---- choices

    def live_sid(self):
        return self.rng.choice(sorted(self.plans)) if self.plans else None

    def any_sid(self):
        r = self.rng.random()
        if r < 0.03 and self.dead:
            return self.rng.choice(self.dead)
        if r < 0.05:
            return self.rng.choice([0, self.m.next_sid, 2**64 - 1])
        return self.live_sid()

    def token(self, sid):
        plan, hist = self.plans.get(sid, []), self.history.get(sid, [])
        if len(hist) < len(plan) and plan[: len(hist)] == hist and self.rng.random() < 0.92:
            return plan[len(hist)]
        r = self.rng.random()
        n = len(self.vocab)
        if r < 0.08:
            return self.rng.choice([-1, -(2**63), n + 1, n + 2, 2**63 - 1])
        if r < 0.25:
            return self.eos_of.get(sid, self.eos)
        return self.rng.randrange(n)

    # ---- operations

    def op_new(self):
        r = self.rng.random()
        s0 = self.eng.tables.start_state
        if r < 0.05:
            chain = self.rng.choice([[], [s0, self.eng.tables.n_states], [2**32 - 1]])
        elif r < 0.1:
            chain = [self.rng.randrange(self.eng.tables.n_states) for _ in range(self.rng.randrange(1, 4))]
        elif r < 0.2:  # after one shift: for JSON a complete document, GRAMMAR_END
            chain = [s0, self.rng.choice(self.shifts_from_start)]
        else:
            chain = [s0]
        eos = self.eos if self.rng.random() < 0.9 else self.rng.randrange(len(self.vocab))
        sid = self.both("session_new", chain, eos)
        if sid is not None:
            self.plans[sid] = greedy_tokens(self.doc(self.rng), self.vocab) + [eos] * self.rng.randrange(1, 3)
            self.history[sid], self.eos_of[sid] = [], eos
        return sid

    def op_accept(self):
        sid = self.any_sid()
        tok = self.token(sid)
        if self.both("session_accept", sid, tok) and sid in self.history:
            self.history[sid].append(tok)
        return sid

    def op_validate(self):
        sid = self.any_sid()
        toks = [self.token(sid) for _ in range(self.rng.randrange(5))]
        if sid in self.plans and self.rng.random() < 0.6:
            pos = len(self.history[sid])
            toks = self.plans[sid][pos: pos + self.rng.randrange(8)] + toks[:1]
        self.both("session_validate", sid, toks)
        return sid

    def op_rollback(self):
        sid = self.any_sid()
        n = self.rng.choice([0, 1, 1, 2, 3, 5, 2**64 - 1])
        if sid in self.plans and self.rng.random() < 0.5:  # back to where the plan was left
            hist, plan = self.history[sid], self.plans[sid]
            n = len(hist) - next((i for i, (a, b) in enumerate(zip(hist, plan)) if a != b),
                                 min(len(hist), len(plan)))
        self.both("session_rollback", sid, n)
        if sid in self.history:
            del self.history[sid][max(0, len(self.history[sid]) - n):]
        return sid

    def op_reset(self):
        sid = self.any_sid()
        self.both("session_reset", sid)
        if sid in self.history:
            self.history[sid] = []
        return sid

    def op_free(self):
        done = [sid for sid in self.plans if len(self.history[sid]) >= len(self.plans[sid])]
        sid = self.rng.choice(done) if done and self.rng.random() < 0.8 else self.any_sid()
        if self.both("session_free", sid) and sid in self.plans:
            del self.plans[sid], self.history[sid], self.eos_of[sid]
            self.dead.append(sid)
        return None

    def op_walk_inputs(self):
        sid = self.any_sid()
        self.both("session_walk_inputs", sid)
        return sid

    def op_register(self):
        # Entries without groups: a fill then interns nothing, so the model's nodes stay exact.
        ci = [self.rng.randrange(3 * 32) for _ in range(self.rng.randrange(6))]
        assert self.v.register([], ci) == self.m.register()
        return self.live_sid()

    def op_bind(self, sid=None):
        sid = self.any_sid() if sid is None else sid
        n = self.m.n_entries
        handle = self.rng.randrange(n) if n and self.rng.random() < 0.95 else n
        self.both("session_bind", sid, handle)
        return sid

    def op_fill(self):
        sid = self.any_sid()
        if self.fill_once(sid) < 0 and self.rng.random() < 0.5:  # the host binds a miss, refills
            self.op_bind(sid)
            self.fill_once(sid)
        return sid

    def fill_once(self, sid):
        h = self.rng.choice([1, 2, 3])
        out = array.array("I", [0xDEADBEEF] * h)
        try:
            handle, k, eos = self.m.session_fill(sid)
        except ValueError as e:
            with pytest.raises(ValueError, match=f"^{e}$"):
                self.v.session_fill(sid, out)
            return -1
        assert self.v.session_fill(sid, out) == handle
        want = array.array("I", [0xDEADBEEF] * h)
        if handle >= 0:
            self.v.fill_bits(handle, k, eos, want)
        assert out == want
        return handle

    def op_reset_interning(self):
        self.both("reset_interning")
        return self.live_sid()

    def op_clear_bindings(self):
        self.both("clear_bindings")
        return self.live_sid()

    def op_set_token_bytes(self):
        # Mostly back to the first table, so that plans keep making progress.
        self.table = 1 if self.table == 0 and self.rng.random() < 0.3 else 0
        self.both("set_token_bytes", *self.tables[self.table])
        return self.live_sid()

    OPS = [("accept", 70), ("validate", 8), ("rollback", 6), ("reset", 2), ("new", 4), ("free", 4),
           ("walk_inputs", 3), ("reset_interning", 1), ("clear_bindings", 1), ("set_token_bytes", 2),
           ("register", 1), ("bind", 8), ("fill", 16)]

    def run(self, n_ops):
        names = [name for name, _ in self.OPS]
        weights = [w for _, w in self.OPS]
        for _ in range(n_ops):
            if len(self.plans) < 2:
                sid = self.op_new()
            else:
                name = self.rng.choices(names, weights)[0]
                if name == "new" and len(self.plans) >= 5:
                    name = "free"
                sid = getattr(self, "op_" + name)()
            self.check_all(sid if sid in self.plans else None)


# The statement grammar always allows another statement: no GRAMMAR_END on its real stacks.
@pytest.mark.parametrize("name, extra_terminals, n_ops, statuses", [
    ("json", 0, 5000, {0, 1, 2, 3}), ("prints", 0, 5000, {0, 1, 3}), ("json", 120, 1500, {0, 1, 2, 3})])
def test_sessions_agree_with_the_model(name, extra_terminals, n_ops, statuses):
    d = Differential(name, extra_terminals, seed=f"{name}-{extra_terminals}")
    d.run(n_ops)
    stats = d.v.session_stats()
    # The run must have gone deep and through the statuses, not only rejections.
    assert stats["accepts"] > n_ops // 5 and stats["rejects"] > 0
    assert stats["fills_hit"] > n_ops // 20 and stats["fills_miss"] > n_ops // 20
    assert d.deepest >= 15 and statuses <= d.seen_status


class AcceptUploads(Differential):
    """The run above with accept-table uploads between the steps: a second table in which a third
    of the accepting states do not accept, so that remainders lexed under one table are stepped,
    validated and rolled back under the other."""

    OPS = Differential.OPS + [("set_dfa_accept", 3)]

    def __init__(self, name, extra_terminals, seed):
        super().__init__(name, extra_terminals, seed)
        accept = array.array("i", self.eng.accept)
        fewer = array.array("i", (-1 if a != -1 and self.rng.random() < 1 / 3 else a for a in accept))
        self.accept_tables, self.accept_table = [self.eng.accept, fewer.tobytes()], 0

    def op_set_dfa_accept(self):
        self.accept_table = 1 - self.accept_table
        self.both("set_dfa_accept", self.accept_tables[self.accept_table], self.eng.accepts_all)
        return self.live_sid()


@pytest.mark.parametrize("name", ["json", "prints"])
def test_sessions_agree_with_the_model_across_accept_uploads(name):
    d = AcceptUploads(name, 0, seed=f"accept-uploads-{name}")
    d.run(3000)
    assert d.v.session_stats()["accepts"] > 300
