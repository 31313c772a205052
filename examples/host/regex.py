"""Regular expressions of lark terminals (Python `re` syntax over characters) into byte-level
patterns over UTF-8.

The structure (alternation, concatenation, groups, greedy quantifiers) is parsed here. Every atom
(a character, a class, `.`, an escape such as \\d) is handed to Python's own `re` and run over
every code point once, so its character set is exactly the one lark's lexer matches, with the
flags i, s and a in force where the pattern sets them. The sets then become UTF-8 byte sequences;
surrogates, which UTF-8 cannot carry, are left out, so every lexeme the tables accept decodes.

Not taken, refused with NotSupported naming the construct: lookahead and lookbehind,
backreferences, anchors and word boundaries (^ $ \\A \\Z \\b \\B), lazy and possessive
quantifiers, atomic groups, conditionals, the verbose (x) and locale (L) flags. The flag m only
changes anchors, so it is accepted and has no effect.
"""

import functools
import re

from host.lexer import Alt, Cls, Lit, Opt, Seq, Star

MAX_CODE_POINT = 0x10FFFF
SURROGATES = (0xD800, 0xDFFF)
_TAKEN_FLAGS = {"i": re.I, "s": re.S, "a": re.A, "m": 0, "u": 0}
# longest prefix first, so "?<=" is not taken for another group
_REFUSED_GROUPS = [("?<=", "lookbehind"), ("?<!", "negative lookbehind"), ("?P=", "backreference"),
                   ("?=", "lookahead"), ("?!", "negative lookahead"), ("?#", "comment group"),
                   ("?>", "atomic group"), ("?(", "conditional group")]
_REFUSED_ESCAPES = {"b": "word boundary", "B": "word boundary", "A": "anchor", "Z": "anchor"}


class NotSupported(ValueError):
    """A regular-expression construct the host compiler does not take."""


def to_pattern(regex):
    """The byte-level pattern of a Python regular expression over characters."""
    return _Parser(regex).parse()


@functools.cache
def _all_code_points():
    return "".join(map(chr, range(MAX_CODE_POINT + 1)))


@functools.cache
def char_ranges(atom, flags):
    """Code-point ranges [(lo, hi)] that the single-character regex `atom` matches under `flags`
    (re flag bits), surrogates left out."""
    run = re.compile(f"(?:{atom})+", flags)
    ranges = [(m.start(), m.end() - 1) for m in run.finditer(_all_code_points())]
    out = []
    for lo, hi in ranges:
        for a, b in ((lo, min(hi, SURROGATES[0] - 1)), (max(lo, SURROGATES[1] + 1), hi)):
            if a <= b:
                out.append((a, b))
    return tuple(out)


def utf8_sequences(lo, hi):
    """The UTF-8 encodings of the code points lo..hi (no surrogates) as sequences of byte ranges:
    [[(b0 lo, b0 hi), (b1 lo, b1 hi), ...], ...], each sequence covering a block of code points."""
    out = []
    for a, b in ((0, 0x7F), (0x80, 0x7FF), (0x800, 0xFFFF), (0x10000, MAX_CODE_POINT)):
        if lo <= b and hi >= a:
            _split(max(lo, a), min(hi, b), out)
    return out


def _split(lo, hi, out):
    """Split lo..hi (one encoded length) until every byte position ranges independently."""
    n = len(chr(lo).encode())
    for i in range(1, n):
        m = (1 << (6 * i)) - 1  # the low i continuation bytes
        if lo & ~m != hi & ~m:
            if lo & m:
                _split(lo, lo | m, out)
                _split((lo | m) + 1, hi, out)
                return
            if hi & m != m:
                _split(lo, (hi & ~m) - 1, out)
                _split(hi & ~m, hi, out)
                return
    out.append(list(zip(chr(lo).encode(), chr(hi).encode())))


def charset_pattern(ranges):
    """A pattern matching the UTF-8 encoding of exactly one code point of the ranges."""
    seqs = [s for lo, hi in ranges for s in utf8_sequences(lo, hi)]
    ascii_bytes = {b for s in seqs if len(s) == 1 for b in range(s[0][0], s[0][1] + 1)}
    parts = [Cls(frozenset(ascii_bytes))] if ascii_bytes else []
    parts += [Seq(*(Cls(frozenset(range(a, b + 1))) for a, b in s)) for s in seqs if len(s) > 1]
    if len(parts) == 1:
        return parts[0]
    return Alt(*parts)


class _Parser:
    """Recursive descent over one regex string; `flags` are the re flag bits in force."""

    def __init__(self, regex):
        self.s = regex
        self.i = 0
        self.flags = 0

    def parse(self):
        self._leading_flags()
        pat = self._alt()
        if self.i != len(self.s):
            raise NotSupported(f"unbalanced ')' at {self.i} in {self.s!r}")
        return pat

    def _peek(self):
        return self.s[self.i:self.i + 1]

    def _leading_flags(self):
        m = re.match(r"\(\?([a-zA-Z]+)\)", self.s)
        if m:
            self.flags = self._flag_bits(m.group(1), 0)
            self.i = m.end()

    def _flag_bits(self, letters, bits, off=""):
        for c in letters + off:
            if c not in _TAKEN_FLAGS:
                raise NotSupported(f"regex flag {c!r} in {self.s!r}")
        for c in letters:
            bits |= _TAKEN_FLAGS[c]
        for c in off:
            bits &= ~_TAKEN_FLAGS[c]
        return bits

    def _alt(self):
        branches = [self._seq()]
        while self._peek() == "|":
            self.i += 1
            branches.append(self._seq())
        return branches[0] if len(branches) == 1 else Alt(*branches)

    def _seq(self):
        items = []
        while self.i < len(self.s) and self._peek() not in "|)":
            items.append(self._quantified(self._atom()))
        return items[0] if len(items) == 1 else Seq(*items)

    def _quantified(self, pat):
        while True:
            c = self._peek()
            if c in ("*", "+", "?"):
                self.i += 1
                lo, hi = {"*": (0, None), "+": (1, None), "?": (0, 1)}[c]
            elif c == "{" and (m := re.compile(r"\{(\d*)(,?)(\d*)\}").match(self.s, self.i)):
                if not m.group(0)[1:-1]:
                    return pat  # "{}" is a literal in re
                self.i = m.end()
                lo = int(m.group(1) or 0)
                hi = lo if not m.group(2) else (int(m.group(3)) if m.group(3) else None)
            else:
                return pat
            if self._peek() in ("?", "+"):
                kind = "lazy" if self._peek() == "?" else "possessive"
                raise NotSupported(f"{kind} quantifier at {self.i} in {self.s!r}")
            pat = _repeat(pat, lo, hi)

    def _atom(self):
        c = self._peek()
        if c == "(":
            return self._group()
        if c == "[":
            return self._class()
        if c in "^$":
            raise NotSupported(f"anchor {c!r} in {self.s!r}")
        if c == "\\":
            return self._escape()
        if c in "*+?":
            raise NotSupported(f"nothing to repeat at {self.i} in {self.s!r}")
        self.i += 1
        if c == ".":
            return self._chars(c)
        if self.flags & re.I:
            return self._chars(re.escape(c))
        return charset_pattern([(ord(c), ord(c))])

    def _chars(self, atom):
        return charset_pattern(char_ranges(atom, self.flags))

    def _group(self):
        self.i += 1
        saved = self.flags
        if self._peek() == "?":
            for prefix, name in _REFUSED_GROUPS:
                if self.s.startswith(prefix, self.i):
                    raise NotSupported(f"{name} in {self.s!r}")
            if m := re.compile(r"\?P<\w+>|\?:").match(self.s, self.i):
                self.i = m.end()
            elif m := re.compile(r"\?([a-zA-Z]*)(?:-([a-zA-Z]+))?:").match(self.s, self.i):
                self.flags = self._flag_bits(m.group(1), self.flags, m.group(2) or "")
                self.i = m.end()
            else:
                raise NotSupported(f"group syntax at {self.i} in {self.s!r}")
        pat = self._alt()
        if self._peek() != ")":
            raise NotSupported(f"missing ')' in {self.s!r}")
        self.i += 1
        self.flags = saved
        return pat

    def _class(self):
        """A bracket class, its end found by re's rules; re itself evaluates it."""
        j = self.i + 1
        if self.s.startswith("^", j):
            j += 1
        if self.s.startswith("]", j):
            j += 1
        while j < len(self.s) and self.s[j] != "]":
            j += 2 if self.s[j] == "\\" else 1
        if j >= len(self.s):
            raise NotSupported(f"unterminated class in {self.s!r}")
        atom = self.s[self.i:j + 1]
        self.i = j + 1
        return self._chars(atom)

    def _escape(self):
        m = re.compile(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|N\{[^}]*\}|0[0-7]{0,2}"
                       r"|[1-9][0-9]*|.)", re.S).match(self.s, self.i)
        if not m:
            raise NotSupported(f"trailing backslash in {self.s!r}")
        body = m.group(1)
        if body[0] in "123456789":
            raise NotSupported(f"backreference \\{body} in {self.s!r}")
        if body in _REFUSED_ESCAPES:
            raise NotSupported(f"{_REFUSED_ESCAPES[body]} \\{body} in {self.s!r}")
        self.i = m.end()
        return self._chars(m.group(0))


def _repeat(pat, lo, hi):
    """pat{lo,hi}; hi None is unbounded."""
    parts = [pat] * lo
    if hi is None:
        parts.append(Star(pat))
    elif hi > lo:
        tail = Opt(pat)
        for _ in range(hi - lo - 1):
            tail = Opt(Seq(pat, tail))
        parts.append(tail)
    if not parts:
        return Lit(b"")
    return parts[0] if len(parts) == 1 else Seq(*parts)
