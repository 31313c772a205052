"""Slice tables: a byte class splits a vocabulary into slice ids and a rest trie."""

import struct

from host.trie import build_trie


def id_buffer(ids):
    """IdBuffer bytes: each id's low 32 bits little-endian."""
    return struct.pack(f"<{len(ids)}I", *(i & 0xFFFFFFFF for i in ids))


def read_ids(buf):
    """Ids of an IdBuffer (as unsigned 32-bit values)."""
    return list(struct.unpack(f"<{len(buf) // 4}I", buf))


def class_bitmap(byte_class):
    """The 4-word bitmap of a set of byte values."""
    words = [0] * 4
    for b in set(byte_class):
        words[b // 64] |= 1 << (b % 64)
    return words


def build_slices(tokens, byte_class, aliases=None):
    """The `slices` argument: (bitmap, slice ids as an IdBuffer, rest-trie bytes).

    Slice tokens are the non-empty tokens made only of class bytes; their ids
    are alias-expanded and must come out distinct (the kernel requires them
    strictly ascending).  The rest trie holds every other token.
    """
    cls = set(byte_class)
    aliases = aliases or {}
    in_slice = [bool(t) and set(t) <= cls for t in tokens]
    ids = sorted(x & 0xFFFFFFFF for tid, s in enumerate(in_slice) if s for x in aliases.get(tid, [tid]))
    if len(set(ids)) != len(ids):
        raise ValueError("alias-expanded slice ids repeat an id")
    rest = [None if s else t for t, s in zip(tokens, in_slice)]
    return class_bitmap(cls), id_buffer(ids), build_trie(rest)
