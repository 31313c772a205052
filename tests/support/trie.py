"""A decoder of vocabulary tries that checks the trie invariants. The host's node-word builder is
re-exported under the name the walker tests and benchmarks still import it by; new code imports
host.trie."""

from host.trie import MAX_TOKEN_ID, build_trie, node_word, pack_words, preorder, trie_words, unpack_words  # noqa: F401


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
