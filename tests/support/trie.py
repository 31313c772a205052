"""A decoder of vocabulary tries that checks the trie invariants."""

from host.trie import unpack_words


def decode_trie(nodes):
    """Readable form of node words or bytes: [(path bytes, token id or None, size)].

    Raises ValueError where the words break the trie invariants.
    """
    words = unpack_words(nodes) if isinstance(nodes, (bytes, bytearray)) else list(nodes)
    out = []
    stack = []  # (end, path) of the open ancestors
    for h, w in enumerate(words):
        while stack and stack[-1][0] <= h:
            stack.pop()
        edge, tid, size = w & 0xFF, (w >> 8) & 0xFFFFFF, w >> 32
        end = stack[-1][0] if stack else len(words)
        if size == 0 or h + size > end:
            raise ValueError(f"node {h}: subtree size {size} breaks the trie")
        path = (stack[-1][1] if stack else b"") + bytes([edge])
        out.append((path, tid - 1 if tid else None, size))
        stack.append((h + size, path))
    return out


def decode_tokens(nodes):
    """{token id: bytes} of a trie, for round-trip checks."""
    return {tid: path for path, tid, _ in decode_trie(nodes) if tid is not None}
