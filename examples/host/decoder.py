"""The host's decoding road with sessions.

Per step: `session_fill` writes the row of the entry bound to the session's (node, remainder);
on a miss the host takes the walk inputs from the kernel, asks its entry memo, and only when the
memo has nothing walks (`walk_payload`) and registers the result (`register_blob`); then it binds
the pair (`session_bind`) and fills again. After sampling, `session_accept` steps the session.
"""

import copy
import random
import time
from dataclasses import dataclass, field

import numpy as np

from host.memo import EntryMemo
from host.vocab import token_id

OK, DONE = 1, 2  # session_accept's result bits: accepted, and the session has taken eos
COMPLETE = 3  # session_state's status of a session that has taken eos


@dataclass
class Stats:
    """What the road did: per step one fill (hit or miss), per miss a memo hit or a walk."""

    steps: int = 0
    fill_hits: int = 0
    memo_hits: int = 0
    walks: int = 0
    entries: int = 0  # distinct handles registered
    entry_bytes: int = 0  # ci ids, group blob and packed ci row of each entry, as handed over
    step_ns: list = field(default_factory=list)  # fill (with the miss road) plus accept
    walk_ns: list = field(default_factory=list)  # walk_payload plus register_blob


class Decoder:
    """Sessions of one fresh KernelVerdicts over a Kernel, with the host's entry memo.

    keying: how the memo keys entries (host.memo). The default is the lexer situation wherever it
    is sound (a grammar without a lexicon), else the whole remainder. With "remainder", every
    step inside a string walks and registers an entry of its own, and every entry it registers
    lives as long as the engine.
    """

    def __init__(self, kernel, keying=None):
        if keying is None:
            keying = "situation" if kernel.grammar.lexicon is None else "remainder"
        self.kernel = kernel
        self.verdicts = kernel.new_verdicts()
        self.memo = EntryMemo(kernel.grammar, keying)
        self.row = np.zeros(-(-kernel.vocab.size // 32), dtype=np.uint32)
        self.stats = Stats()
        self._handles = set()
        self._row_of = None  # the session whose current row self.row is
        self._done = set()  # sessions that have taken eos, as far as this decoder has seen

    def new_session(self):
        """A session at the grammar's start."""
        return self.verdicts.session_new(self.kernel.start_chain, self.kernel.vocab.eos_id)

    def fill(self, sid):
        """Write the session's row into self.row, answering a miss; returns the entry handle.
        ValueError for a session that has taken eos: its document is complete."""
        vd = self.verdicts
        if self._complete(sid):
            raise ValueError(f"session {sid} is complete (it has taken the end of sequence): "
                             f"there is no row to fill")
        self._row_of = sid
        self.stats.steps += 1
        handle = vd.session_fill(sid, self.row)
        if handle >= 0:
            self.stats.fill_hits += 1
            return handle
        words, remainder = vd.session_walk_inputs(sid)
        key = self.memo.key(words, remainder)
        handle = self.memo.get(key)
        if handle is None:
            handle = self._register(words, remainder, key)
            if self.memo.put(key, handle):
                vd.clear_bindings()
        else:
            self.stats.memo_hits += 1
        vd.session_bind(sid, handle)
        if vd.session_fill(sid, self.row) != handle:
            raise RuntimeError("a fresh binding did not fill")
        return handle

    def _complete(self, sid):
        """Whether the session has taken eos, as this decoder saw it take it and not rolled back
        past it since."""
        if sid not in self._done:
            return False
        if self.verdicts.session_state(sid)[2] == COMPLETE:
            return True
        self._done.discard(sid)  # rolled back past its eos
        return False

    def _register(self, words, remainder, key):
        """Walk and register: the entry handle of the walk's result."""
        self.stats.walks += 1
        t0 = time.perf_counter_ns()
        ci, blob = self.kernel.walker.walk_payload(remainder, words)
        handle = self.verdicts.register_blob(blob, ci, self.memo.key_repr(key), self.kernel.vocab.size)[0]
        self.stats.walk_ns.append(time.perf_counter_ns() - t0)
        if handle not in self._handles:
            self._handles.add(handle)
            self.stats.entries += 1
            ids = np.frombuffer(ci, dtype="<i4")  # ascending, as every walk gives them
            self.stats.entry_bytes += len(ci) + len(blob) + (4 * (int(ids[-1]) // 32 + 1) if len(ids) else 0)
        return handle

    def allowed(self):
        """Token ids set in self.row, ascending."""
        return np.flatnonzero(np.unpackbits(self.row.view(np.uint8), bitorder="little"))

    def accept(self, sid, token):
        """session_accept of a token id of the session's row. TypeError for a token that is not an
        integer (a bool included), ValueError for one the row does not allow (outside the
        vocabulary, not set, or after eos, eos too: the kernel itself would take eos again),
        RuntimeError when the kernel rejects a token its own row allowed (a fault)."""
        token = token_id(token, "token")
        size = self.kernel.vocab.size
        if not 0 <= token < size:
            raise ValueError(f"token {token} is not allowed by the row: it is outside the "
                             f"vocabulary's {size} ids")
        if self._complete(sid):
            raise self._after_eos(sid, token)
        result = self.verdicts.session_accept(sid, token)
        if result & OK:
            if self._row_of == sid:
                self._row_of = None
            if result & DONE:
                self._done.add(sid)
            return result
        if self.verdicts.session_state(sid)[2] == COMPLETE:
            self._done.add(sid)
            raise self._after_eos(sid, token)
        if self._row_of != sid:
            self.fill(sid)  # the row the token was chosen from
        if not self.row[token // 32] >> (token % 32) & 1:
            raise ValueError(f"token {token} is not allowed by the row")
        raise RuntimeError(f"token {token} was allowed by the row but rejected")

    @staticmethod
    def _after_eos(sid, token):
        return ValueError(f"token {token} is not allowed: session {sid} is complete (it has taken "
                          f"the end of sequence)")

    def generate(self, policy, max_steps=2000):
        """One document: token ids chosen by policy(allowed ids, step) until eos, at most
        max_steps of them. Returns (the ids without the eos token, whether eos was taken). Each
        step's time (fill with its miss road, and accept) goes to stats."""
        eos = self.kernel.vocab.eos_id
        sid = self.new_session()
        out = []
        try:
            for step in range(max_steps):
                t0 = time.perf_counter_ns()
                self.fill(sid)
                t1 = time.perf_counter_ns()
                token = policy(self.allowed(), step)
                t2 = time.perf_counter_ns()
                self.accept(sid, token)
                self.stats.step_ns.append(t1 - t0 + time.perf_counter_ns() - t2)
                if token == eos:
                    return out, True
                out.append(int(token))
            return out, False
        finally:
            self.verdicts.session_free(sid)

    def text(self, ids):
        """The bytes of a token id list."""
        tokens = self.kernel.vocab.tokens
        return b"".join(tokens[i] for i in ids)


class UniformPolicy:
    """A seeded uniform choice among the allowed tokens. After `budget` steps it steers to an end:
    it takes eos when allowed, else chooses among the allowed tokens that hold one of `closers`
    and none of `openers` (byte strings), when there are any."""

    def __init__(self, vocab, budget=60, closers=(b'"', b"]", b"}"), openers=(b"[", b"{"), seed=0):
        self.rng = random.Random(seed)
        self.budget = budget
        self.eos = vocab.eos_id
        closing = [any(c in t for c in closers) and not any(o in t for o in openers) for t in vocab.tokens]
        self.closing = np.array(closing + [False] * (vocab.size - len(closing)))

    def seeded(self, seed):
        """The same policy with its own random numbers from seed."""
        other = copy.copy(self)
        other.rng = random.Random(seed)
        return other

    def __call__(self, allowed, step):
        if step >= self.budget:
            i = np.searchsorted(allowed, self.eos)
            if i < len(allowed) and allowed[i] == self.eos:
                return self.eos
            closing = allowed[self.closing[allowed]]
            if len(closing):
                allowed = closing
        return allowed[self.rng.randrange(len(allowed))]
