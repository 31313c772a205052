"""Terminal masks for the references: Python ints inside (bit t = terminal t), the kernel's lists
of 64-bit words outside, and the packed 32-bit rows of token ids."""

import numpy as np

WORD = 2**64 - 1


def to_int(words, n=None):
    """A word list as one int, cut to its first n words (all of them when n is None)."""
    return sum((w & WORD) << (64 * k) for k, w in enumerate(list(words)[:n]))


def to_words(m, n):
    """An int mask as exactly n words."""
    return [(m >> (64 * k)) & WORD for k in range(n)]


def bits(m):
    """The set bits of an int mask, ascending."""
    while m:
        low = m & -m
        yield low.bit_length() - 1
        m ^= low


def lowest(m):
    """The lowest set bit of an int mask, or -1."""
    return (m & -m).bit_length() - 1


def row_of(ids, h):
    """The h-word packed row of the ids that fit in it."""
    words = [0] * h
    for i in ids:
        if 0 <= i < 32 * h:
            words[i // 32] |= 1 << (i % 32)
    return words


def row_ids(row):
    """The ids set in a packed row of 32-bit words."""
    words = np.asarray(row, dtype="<u4")
    return np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist()
