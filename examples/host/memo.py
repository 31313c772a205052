"""The host's entry memo: which registered entry answers a walk's inputs.

The kernel binds (parser node, whole remainder) pairs to entries, so inside a string or a number
every sampled token leads to a pair never seen before. On such a miss the host asks this memo
before it walks. Two keyings:

- "remainder": (allowed-terminal words, remainder). Always sound: the walk's inputs themselves.
  Inside a string every step has a new remainder, so every step walks and registers an entry of
  its own, and every entry lives as long as its engine: memory grows with every such token.
- "situation": (allowed-terminal words, the lexer situation the remainder leads to: the DFA state,
  the last accepting state, and the bytes after the last accept point). Without a lexicon a walk
  reads the remainder only through that situation: tokens go on from the state; a token byte
  that kills the lexeme completes it at the last accept point, where only its candidate
  terminals count (no lexicon filters them), and re-lexes the bytes after that point; with no
  accept point such a token is dropped, so the bytes do not matter at all. Remainders in one
  situation thus give entries whose rows are equal at every node. With a lexicon the completed
  lexeme's bytes matter, so this keying is refused there.

When the memo reaches its cap it is emptied, and the kernel's bindings with it, which hold the
handles the memo gave out.
"""

import struct


class EntryMemo:
    """Host key -> entry handle, under one keying, for one grammar's lexer tables."""

    KEYINGS = ("remainder", "situation")

    def __init__(self, grammar, keying="remainder", cap=1 << 20):
        if keying not in self.KEYINGS:
            raise ValueError(f"unknown keying {keying!r}")
        if keying == "situation" and grammar.lexicon is not None:
            raise ValueError("situation keying needs a grammar without a lexicon")
        self.keying = keying
        self.cap = cap
        self.handles = {}
        dense = grammar.dense
        self._trans = struct.unpack(f"<{len(dense.trans) // 4}i", dense.trans)
        self._accept = struct.unpack(f"<{len(dense.accept) // 4}i", dense.accept)
        self._start = dense.dfa_start
        self._last = (b"", self._start, 0, -1)  # a remainder and its run: state, accept point

    def situation(self, remainder):
        """(DFA state, last accepting state or -1, bytes after the last accept point or b"")."""
        last, state, accept_len, accept_state = self._last
        if not remainder.startswith(last):
            last, state, accept_len, accept_state = b"", self._start, 0, -1
        trans, accept = self._trans, self._accept
        for i in range(len(last), len(remainder)):
            state = trans[state * 256 + remainder[i]]
            if accept[state] != -1:
                accept_len, accept_state = i + 1, state
        self._last = (remainder, state, accept_len, accept_state)
        return state, accept_state, remainder[accept_len:] if accept_state != -1 else b""

    def key(self, words, remainder):
        """The memo key of a walk's inputs."""
        if self.keying == "remainder":
            return tuple(words), bytes(remainder)
        return tuple(words), self.situation(remainder)

    def key_repr(self, key):
        """The bytes the entry id is computed over: the key's printed form."""
        return repr((self.keying, key)).encode()

    def get(self, key):
        """The handle stored for key, or None."""
        return self.handles.get(key)

    def put(self, key, handle):
        """Store a handle; True when the memo was full and was emptied first (the caller then
        clears the kernel's bindings)."""
        full = len(self.handles) >= self.cap
        if full:
            self.handles.clear()
        self.handles[key] = handle
        return full
