"""The adaptive id-set encoding and the entry id, written straight from their definitions, for the
tests of the kernel's own."""

import hashlib
import struct


def adaptive_encoding(ids, vocab):
    """(tag, payload): the sorted list (0), the sorted complement (1) or the bitmap (2), whichever
    the size formulas make smallest, in exact integers; ValueError for an id outside the vocab."""
    for i in ids:
        if i < 0 or i >= vocab:
            raise ValueError(f"ci id {i} outside vocab {vocab}")
    n = len(ids)
    lst, comp, bitmap = 4 * n, 4 * (vocab - n), (vocab + 7) // 8
    if comp < lst:
        tag = 2 if bitmap < comp else 1
    else:
        tag = 2 if bitmap < lst else 0
    if tag == 0:
        return 0, struct.pack(f"<{n}i", *sorted(ids))
    if tag == 1:
        given = set(ids)
        rest = [i for i in range(vocab) if i not in given]
        return 1, struct.pack(f"<{len(rest)}I", *rest)
    bits = bytearray(bitmap)
    for i in ids:
        bits[i // 8] |= 1 << (i % 8)
    return 2, bytes(bits)


def entry_id(key, tag, payload):
    """The entry id's 32 hex digits: BLAKE2b-128 over the key, the tag byte and the payload."""
    return hashlib.blake2b(key + bytes([tag]) + payload, digest_size=16).hexdigest()
