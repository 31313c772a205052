"""Vocabulary tries as the walker's node words.

A node word is edge byte (bits 0-7) | token id + 1 (bits 8-31) | subtree size
(bits 32-63); nodes are in pre-order with children in ascending byte order.
"""

import struct

MAX_TOKEN_ID = (1 << 24) - 2


def node_word(edge, token_id, size):
    """Pack one node word; token_id None means no token ends at the node."""
    tid = 0 if token_id is None else token_id + 1
    return (edge & 0xFF) | (tid & 0xFFFFFF) << 8 | (size & 0xFFFFFFFF) << 32


def pack_words(words):
    """Little-endian bytes of a list of node words (the `nodes` argument)."""
    return struct.pack(f"<{len(words)}Q", *words)


def unpack_words(nodes):
    """Node words of a little-endian byte string (trailing 1-7 bytes ignored)."""
    n = len(nodes) // 8
    return list(struct.unpack_from(f"<{n}Q", nodes))


def preorder(tokens):
    """Token ids in the trie's pre-order; None or empty tokens are not in a trie."""
    ids = [i for i, t in enumerate(tokens) if t]
    return sorted(ids, key=lambda i: bytes(tokens[i]))


def trie_words(tokens):
    """Node words of the trie of `tokens` (list of bytes, index = token id)."""
    order = preorder(tokens)
    words = []  # [edge, token id or None, size] while building
    stack = []  # indices into `words` of the nodes on the current path
    prev = b""

    def close(depth):
        while len(stack) > depth:
            i = stack.pop()
            words[i][2] = len(words) - i

    for tid in order:
        tok = bytes(tokens[tid])
        if tid > MAX_TOKEN_ID:
            raise ValueError(f"token id {tid} does not fit a node word")
        if tok == prev:
            raise ValueError(f"token {tid} repeats the bytes {tok!r}; use aliases")
        common = 0
        while common < min(len(tok), len(prev)) and tok[common] == prev[common]:
            common += 1
        close(common)
        for b in tok[common:]:
            stack.append(len(words))
            words.append([b, None, 0])
        words[stack[-1]][1] = tid
        prev = tok
    close(0)
    return [node_word(e, t, s) for e, t, s in words]


def build_trie(tokens):
    """The `nodes` argument (little-endian bytes) for a token list."""
    return pack_words(trie_words(tokens))
