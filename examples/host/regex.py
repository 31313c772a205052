"""Regular expressions of lark terminals (Python `re` syntax over characters) into byte-level
patterns over UTF-8.

The structure (alternation, concatenation, groups, greedy quantifiers) is parsed here, without
recursion, so nesting depth is bounded by memory alone. Every atom (a character, a class, `.`, an
escape such as \\d or \\101) is handed to Python's own `re` and run over every code point once, so
its character set is exactly the one lark's lexer matches, with the flags i, s and a in force
where the pattern sets them (and u, which sets a aside, as in re). The sets then become a trie of
UTF-8 byte ranges; surrogates, which UTF-8 cannot carry, are left out, so every lexeme the tables
accept decodes. `char_pattern` gives the same structure over characters, for what re's own
matching order decides (host.collisions).

Not taken: lookahead and lookbehind, backreferences, anchors and word boundaries (^ $ \\A \\Z \\b
\\B), lazy and possessive quantifiers, atomic groups, conditionals, comment groups, the verbose (x)
and locale (L) flags, an expression that needs a lone surrogate to match anything (a branch that
needs one matches no UTF-8 text and is dropped), and an expression whose automaton passes
host.lexer.MAX_STATES states. `parse_regex` names every one of them in a regular expression;
`to_pattern` refuses it with NotSupported; `ascii_way_out` gives, for an expression refused for
its size, the ASCII forms of its Unicode classes where with them it fits. The flag m only changes
anchors, so it is accepted and has no effect.
"""

import functools
import re
from dataclasses import dataclass

from host.lexer import Alt, Cls, Lit, NotSupported, Nfa, Opt, Plus, Rep, Seq, Star, dfa_states

MAX_CODE_POINT = 0x10FFFF
SURROGATES = (0xD800, 0xDFFF)
_SURROGATE_TEXT = "".join(map(chr, range(SURROGATES[0], SURROGATES[1] + 1)))
_TAKEN_FLAGS = {"i": re.I, "s": re.S, "a": re.A, "m": 0, "u": 0}
# the prefix after "(" of each refused group, and what it runs over before the group's own
# content: a name, a condition or a comment; longest prefix first, so "?<=" is not taken for "?<"
_REFUSED_GROUPS = [("?<=", "lookbehind", ""), ("?<!", "negative lookbehind", ""),
                   ("?P=", "backreference", r"\w+"), ("?=", "lookahead", ""),
                   ("?!", "negative lookahead", ""), ("?#", "comment group", r"[^)]*"),
                   ("?>", "atomic group", ""), ("?(", "conditional group", r"[^)]*\)")]
_REFUSED_ESCAPES = {"b": "word boundary", "B": "word boundary", "A": "anchor", "Z": "anchor"}
_GLOBAL_FLAGS = re.compile(r"\(\?([a-zA-Z]+)\)")
_GROUP = re.compile(r"\?P<\w+>|\?:|\?([a-zA-Z]*)(?:-([a-zA-Z]+))?:")
_COUNT = re.compile(r"\{(\d*)(,?)(\d*)\}")
# as re reads them: \0, \0o and \0oo, or three octal digits, are octal; other digits a group
_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|N\{[^}]*\}|0[0-7]{0,2}"
                     r"|[0-7]{3}|[1-9][0-9]?|.)", re.S)


def parse_regex(regex):
    """(pattern, refused): the byte-level pattern of a Python regular expression over characters,
    and the constructs in it the host does not take, each named once in order of appearance (the
    pattern stands for the expression only when there are none). An expression whose automaton
    passes host.lexer.MAX_STATES states is refused too."""
    parser = _Parser(regex, charset_pattern)
    pattern = parser.parse()
    return pattern, parser.refusals(pattern)


def ascii_way_out(regex):
    """For an expression refused for its size: the ASCII forms of its Unicode classes, if with
    them it fits; None otherwise (also where a class holds no ASCII character)."""
    parser = _Parser(regex, charset_pattern, ascii=True)
    pattern = parser.parse()
    if (not parser.narrowed or any(not char_ranges(atom, flags | re.A) for atom, flags in parser.narrowed)
            or parser.refusals(pattern)):
        return None
    forms = []
    for atom, flags in dict.fromkeys(parser.narrowed):
        ranges = char_ranges(atom, flags | re.A)
        exact = not flags & re.I and ranges[-1][1] < 0x80  # a bracket under i folds past ASCII again
        forms.append(f"(?a:{shown(atom)[1:-1]})" + (f" or {_bracket(ranges)}" if exact else "")
                     + f" for {shown(atom)[1:-1]}")
    return "with ASCII classes it fits: write " + ", ".join(forms)


def _bracket(ranges):
    """A bracket class of ASCII code-point ranges."""
    def char(c):
        return f"\\x{c:02x}" if not 0x20 <= c < 0x7F else "\\" * (chr(c) in "\\[]^-") + chr(c)

    def span(lo, hi):
        return char(lo) if lo == hi else char(lo) + char(hi) if hi == lo + 1 else f"{char(lo)}-{char(hi)}"
    return "[" + "".join(span(lo, hi) for lo, hi in ranges) + "]"


@dataclass(frozen=True)
class Chars:
    """One character of a set of code-point ranges, ((lo, hi), ...), surrogates left out."""

    ranges: tuple


def char_pattern(regex):
    """The pattern of a regular expression the host takes over characters rather than bytes: the
    same combinators, with a Chars for every character atom."""
    return _Parser(regex, Chars).parse()


def to_pattern(regex):
    """The byte-level pattern of a Python regular expression; NotSupported naming every construct
    it does not take."""
    pattern, refused = parse_regex(regex)
    if refused:
        raise NotSupported(f"{', '.join(refused)} in {shown(regex)}")
    return pattern


def shown(regex):
    """A regular expression between slashes for a message: as written, control characters and
    surrogates escaped so the message keeps to one line and prints."""
    return "/" + re.sub(r"[\x00-\x1f\x7f\ud800-\udfff]", lambda m: repr(m.group())[1:-1], regex) + "/"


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
    """A pattern matching the UTF-8 encoding of exactly one code point of the ranges: a trie of
    byte ranges, so each byte read leaves few automaton positions open."""
    return _range_trie([tuple(s) for lo, hi in ranges for s in utf8_sequences(lo, hi)])


def _range_trie(seqs):
    """The pattern of a set of byte-range sequences of one length per lead byte: sequences are
    grouped by their first range, and first ranges with the same set of tails share one class."""
    tails_of = {}
    for s in seqs:
        tails_of.setdefault(s[0], set()).add(s[1:])
    leads_of = {}
    for (a, b), tails in sorted(tails_of.items()):
        leads_of.setdefault(frozenset(tails), set()).update(range(a, b + 1))
    parts = [Cls(frozenset(leads)) if tails == {()} else Seq(Cls(frozenset(leads)), _range_trie(tails))
             for tails, leads in leads_of.items()]
    return parts[0] if len(parts) == 1 else Alt(*parts)


class _Parser:
    """One regex string read left to right; `flags` are the re flag bits in force, `refused` the
    constructs met that the host does not take (parsing goes on past them, to name them all)."""

    def __init__(self, regex, charset, ascii=False):
        self.s = regex
        self.i = 0
        self.flags = 0
        self.refused = []
        self.charset = charset  # code-point ranges into the pattern of one character
        self.ascii = ascii  # every class by its ASCII meaning, as under the flag a
        self.narrowed = []  # with ascii: (atom, flags) of each class that then matches otherwise
        self.surrogates = set()  # the refusals of atoms that only a lone surrogate matches

    def refusals(self, pattern):
        """The constructs of the expression parsed into `pattern` that the host does not take,
        each once, in order. An atom only a lone surrogate matches matches no UTF-8 text, so it
        is refused only where the expression then matches nothing: a branch that needs it is
        dropped."""
        refused = list(dict.fromkeys(self.refused))
        try:
            if self.surrogates and Nfa(pattern).start:
                refused = [r for r in refused if r not in self.surrogates]
            if not refused:
                dfa_states(pattern)
        except NotSupported as too_big:
            refused.append(str(too_big))
        return refused

    def parse(self):
        while m := _GLOBAL_FLAGS.match(self.s, self.i):
            self.flags = self._flag_bits(m.group(1), self.flags)
            self.i = m.end()
        groups = []  # the open groups: (branches, items, flags outside, whether the group counts)
        branches, items = [], []
        while True:
            c = self._peek()
            if c == "|":
                self.i += 1
                branches.append(_seq(items))
                items = []
            elif c == "(":
                saved = self.flags
                counts = self._open_group()
                groups.append((branches, items, saved, counts))
                branches, items = [], []
            elif c in ("", ")"):
                pat = _alt(branches + [_seq(items)])
                if not c:
                    if groups:
                        raise NotSupported(f"missing ')' in /{self.s}/")
                    return pat
                if not groups:
                    raise NotSupported(f"unbalanced ')' at {self.i} in /{self.s}/")
                self.i += 1
                branches, items, self.flags, counts = groups.pop()
                items.append(self._quantified(pat if counts else Lit(b"")))
            else:
                items.append(self._quantified(self._atom()))

    def _peek(self):
        return self.s[self.i:self.i + 1]

    def _flag_bits(self, letters, bits, off=""):
        for c in letters + off:
            if c not in _TAKEN_FLAGS:
                self.refused.append(f"regex flag {c!r}")
        for c in letters:  # (?u:...) inside (?a) matches by Unicode again
            bits = bits & ~re.A if c == "u" else bits | _TAKEN_FLAGS.get(c, 0)
        for c in off:
            bits &= ~_TAKEN_FLAGS.get(c, 0)
        return bits

    def _open_group(self):
        """Read "(" and the group's prefix; False for a refused group, whose content is read but
        stands for nothing."""
        self.i += 1
        if self._peek() != "?":
            return True
        for prefix, name, skip in _REFUSED_GROUPS:
            if self.s.startswith(prefix, self.i):
                self.refused.append(f"{name} ({prefix}")
                self.i = re.compile(skip).match(self.s, self.i + len(prefix)).end()
                return False
        m = _GROUP.match(self.s, self.i)
        if not m:
            raise NotSupported(f"group syntax at {self.i} in /{self.s}/")
        if m.lastindex:  # a flag group
            self.flags = self._flag_bits(m.group(1) or "", self.flags, m.group(2) or "")
        self.i = m.end()
        return True

    def _quantified(self, pat):
        while True:
            c = self._peek()
            if c in ("*", "+", "?"):
                self.i += 1
                lo, hi = {"*": (0, None), "+": (1, None), "?": (0, 1)}[c]
            elif c == "{" and (m := _COUNT.match(self.s, self.i)):
                if not m.group(0)[1:-1]:
                    return pat  # "{}" is a literal in re
                self.i = m.end()
                lo = int(m.group(1) or 0)
                hi = lo if not m.group(2) else (int(m.group(3)) if m.group(3) else None)
            else:
                return pat
            if self._peek() in ("?", "+"):
                kind = "lazy" if self._peek() == "?" else "possessive"
                self.refused.append(f"{kind} quantifier {self.s[self.i - 1]}{self._peek()}")
                self.i += 1
            pat = _repeat(pat, lo, hi)

    def _atom(self):
        c = self._peek()
        if c == "[":
            return self._class()
        if c == "\\":
            return self._escape()
        if c in "*+?":
            raise NotSupported(f"nothing to repeat at {self.i} in /{self.s}/")
        self.i += 1
        if c in "^$":
            self.refused.append(f"anchor {c}")
            return Lit(b"")
        if c == ".":
            return self._chars(c)
        if self.flags & re.I or SURROGATES[0] <= ord(c) <= SURROGATES[1]:
            return self._chars(re.escape(c))
        return self.charset(((ord(c), ord(c)),))

    def _chars(self, atom):
        ranges = char_ranges(atom, self.flags)
        if self.ascii and (ascii_ranges := char_ranges(atom, self.flags | re.A)) != ranges:
            self.narrowed.append((atom, self.flags))
            ranges = ascii_ranges
        if not ranges and re.search(atom, _SURROGATE_TEXT, self.flags):
            self.refused.append(f"lone surrogate {shown(atom)[1:-1]} (no UTF-8 text holds one)")
            self.surrogates.add(self.refused[-1])
        return self.charset(ranges)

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
            raise NotSupported(f"unterminated class in /{self.s}/")
        atom = self.s[self.i:j + 1]
        self.i = j + 1
        return self._chars(atom)

    def _escape(self):
        m = _ESCAPE.match(self.s, self.i)
        if not m:
            raise NotSupported(f"trailing backslash in /{self.s}/")
        self.i = m.end()
        body = m.group(1)
        if body[0] in "123456789" and len(body) < 3:
            self.refused.append(f"backreference \\{body}")
            return Lit(b"")
        if body in _REFUSED_ESCAPES:
            self.refused.append(f"{_REFUSED_ESCAPES[body]} \\{body}")
            return Lit(b"")
        return self._chars(m.group(0))


def _seq(items):
    return items[0] if len(items) == 1 else Seq(*items)


def _alt(branches):
    return branches[0] if len(branches) == 1 else Alt(*branches)


def _repeat(pat, lo, hi):
    """pat{lo,hi}; hi None is unbounded."""
    shape = {(0, None): Star, (1, None): Plus, (0, 1): Opt}.get((lo, hi))
    if shape:
        return shape(pat)
    if (lo, hi) == (1, 1):
        return pat
    return Rep(pat, lo, hi)
