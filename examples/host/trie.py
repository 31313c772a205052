"""Vocabulary tries as the walker's node words.

A node word is edge byte (bits 0-7) | token id + 1 (bits 8-31) | subtree size
(bits 32-63); nodes are in pre-order with children in ascending byte order.
"""

import struct

import numpy as np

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
    return unpack_words(build_trie(tokens))


def build_trie(tokens):
    """The `nodes` argument (little-endian bytes) for a token list.

    Built column-wise: with the tokens in byte order, token k adds the nodes for its bytes past
    its common prefix with token k-1, and a node at depth d ends its subtree where the next token
    whose common prefix is at most d bytes begins."""
    order = preorder(tokens)
    if not order:
        return b""
    toks = [bytes(tokens[i]) for i in order]
    ids = np.array(order, dtype=np.int64)
    lens = np.array([len(t) for t in toks], dtype=np.int64)
    flat = np.frombuffer(b"".join(toks), dtype=np.uint8)
    starts = np.concatenate(([0], np.cumsum(lens)[:-1]))
    n = len(toks)
    # common prefix with the token before, column by column over the pairs still equal
    lcp = np.zeros(n, dtype=np.int64)
    pairs = np.arange(1, n)
    while len(pairs):
        c = lcp[pairs]
        pairs = pairs[(c < lens[pairs]) & (c < lens[pairs - 1])]
        c = lcp[pairs]
        pairs = pairs[flat[starts[pairs] + c] == flat[starts[pairs - 1] + c]]
        lcp[pairs] += 1
    same = np.flatnonzero(lcp == lens)  # the common prefix is the whole token: equal bytes
    big = np.flatnonzero(ids > MAX_TOKEN_ID)
    if len(big) and (not len(same) or big[0] <= same[0]):
        raise ValueError(f"token id {ids[big[0]]} does not fit a node word")
    if len(same):
        raise ValueError(f"token {ids[same[0]]} repeats the bytes {toks[same[0]]!r}; use aliases")
    new = lens - lcp
    first = np.concatenate(([0], np.cumsum(new)))  # first node of each token, then the node count
    owner = np.repeat(np.arange(n), new)
    depth = np.arange(first[-1]) - np.repeat(first[:-1] - lcp, new)
    edge = flat[starts[owner] + depth].astype(np.uint64)
    tid = np.where(depth == lens[owner] - 1, ids[owner] + 1, 0).astype(np.uint64)
    # the token that ends a node's subtree: the first after its owner with a common prefix of at
    # most its depth, found by skipping runs whose minimum is larger, longest runs first
    mins = [lcp]
    while 2 << len(mins) - 1 <= n:
        half = 1 << len(mins) - 1
        mins.append(np.minimum(mins[-1][:-half], mins[-1][half:]))
    nxt = owner + 1
    for level in range(len(mins) - 1, -1, -1):
        run = mins[level]
        skip = (nxt + (1 << level) <= n) & (run[np.minimum(nxt, len(run) - 1)] > depth)
        nxt += skip << level
    size = (first[nxt] - np.arange(first[-1])).astype(np.uint64)
    return (edge | tid << np.uint64(8) | size << np.uint64(32)).astype("<u8").tobytes()
