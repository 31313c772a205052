"""The reference lexer: maximal munch with backtracking to the last accepting position.

It runs any automaton given as a start state, a step function (next state, or `dead`) and an
accepting test, so the references run it over dense tables and the oracles over automata of their
own. The start state's own acceptance is never an accept point: no lexeme is empty.
"""

import itertools


class Munch:
    """One lexer run fed byte by byte; `part` holds the bytes of the pending lexeme and `state`
    the state after them."""

    def __init__(self, start, step, accepting, dead=-1, seed=b""):
        """seed: bytes taken as the start of the pending lexeme, never completed by themselves."""
        self.start, self.step, self.accepting, self.dead = start, step, accepting, dead
        self._reset()
        for b in seed:
            self._extend(self.step(self.state, b), b)

    def _reset(self):
        self.part, self.state, self.accept_len, self.accept_state = [], self.start, 0, None

    def _extend(self, state, b):
        self.part.append(b)
        self.state = state
        if self.accepting(state):
            self.accept_len, self.accept_state = len(self.part), state

    def feed(self, b):
        """Feeds byte b (None: the end of the input). Yields each lexeme completed on the way as
        (bytes, the state it was accepted in), lazily, so that a caller can stop at any of them;
        yields None and stops when a run dies before it accepted."""
        pending = [b]
        while pending:
            x = pending.pop(0)
            if x is not None:
                nxt = self.step(self.state, x)
                if nxt != self.dead:
                    self._extend(nxt, x)
                    continue
            if self.accept_state is None:
                yield None
                return
            done = bytes(self.part[:self.accept_len]), self.accept_state
            rest = self.part[self.accept_len:] + ([] if x is None else [x])
            self._reset()
            yield done
            pending = rest + pending

    def finish(self):
        """Ends the input: the pending lexeme completes as when its run dies, until none is left."""
        while self.part:
            for done in self.feed(None):
                yield done
                if done is None:
                    return


def munch(m, text, at_end):
    """Lexes text with the fresh run m: (completed lexemes as (start, end, accept state), start of
    the pending lexeme), or None when a run dies before it accepted. At the end of the input
    (at_end) nothing is left pending."""
    steps = itertools.chain.from_iterable(m.feed(b) for b in text)
    spans, g = [], 0
    for done in itertools.chain(steps, m.finish() if at_end else ()):
        if done is None:
            return None
        spans.append((g, g + len(done[0]), done[1]))
        g += len(done[0])
    return spans, g
