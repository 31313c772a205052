"""Brute-force semantics of a decoding step, independent of the compiled lexer tables.

A text is lexed by longest match over the grammar's own terminal regexes (lark's, run by the
`regex` module, which can tell whether a string is a prefix of a match), and the lexemes are fed
to lark's interactive parser. The text is viable when every completed lexeme gets a terminal the
parser takes or skips (an allowed literal first, then the lowest allowed terminal, then an
ignored one) and the pending lexeme can still become a terminal the parser then takes or skips.
It is a complete document when lexing it to the end (the pending lexeme cut at its longest
matches too) leaves the parser able to take $END.

Lexing mirrors the kernel's rule of a run: the pending lexeme at position g is the whole rest
while the rest is a prefix of some terminal's lexeme; otherwise the longest lexeme of any
terminal at g is completed. Bytes are decoded as UTF-8: invalid bytes kill the text; an
incomplete last character is tried with representatives of the characters it can still become
(the lowest, the highest and one between), which is exact for terminals that treat all non-ASCII
characters alike, as the test grammars' strings and comments do.
"""

import itertools

import regex
from lark import Token

from host.lalr import END


def _split_utf8(data):
    """(decoded str, the bytes of an incomplete last character, the characters it may become),
    or None when the bytes are not UTF-8."""
    try:
        return data.decode(), b"", []
    except UnicodeDecodeError as e:
        if e.reason != "unexpected end of data" or e.end != len(data):
            return None
        head, part = data[:e.start].decode(), data[e.start:]
    need = (2 if part[0] < 0xE0 else 3 if part[0] < 0xF0 else 4) - len(part)
    chars = set()
    for first in range(0x80, 0xC0):
        for fill in (0x80, 0xBF):
            try:
                chars.add((part + bytes([first] + [fill] * (need - 1))).decode())
            except UnicodeDecodeError:
                pass
    chars = sorted(chars)
    return head, part, sorted({chars[0], chars[len(chars) // 2], chars[-1]})


class Oracle:
    """Viability and completeness of texts for one compiled host Grammar."""

    def __init__(self, grammar):
        self.grammar = grammar
        self.names = grammar.tables.terminals
        self.ids = [t for t, r in enumerate(grammar.regexes) if r is not None]
        self.full = {t: regex.compile(grammar.regexes[t]) for t in self.ids}
        self.longest = {t: regex.compile(grammar.regexes[t], regex.POSIX) for t in self.ids}
        self.any = regex.compile("|".join(f"(?:{grammar.regexes[t]})" for t in self.ids))
        self.literal = grammar.tables.literal
        self.ignored = grammar.tables.ignored

    # lexing

    def _live(self, pat, rest, chars):
        return any(pat.fullmatch(rest + c, partial=True) for c in (chars or [""]))

    def lex(self, data, at_end):
        """(completed lexemes as (candidate terminal set, str), pending) or None when the text does
        not lex. pending is (str, incomplete last character's bytes, the characters it may
        become); at the end of input nothing is left pending."""
        split = _split_utf8(data)
        if split is None:
            return None
        s, part, chars = split
        if at_end and chars:
            return None
        out, g = [], 0
        while g < len(s) or chars:
            rest = s[g:]
            if not at_end and self._live(self.any, rest, chars):
                return out, (rest, part, chars)
            lengths = {t: (m.end() - g if (m := self.longest[t].match(s, g)) else 0) for t in self.ids}
            n = max(lengths.values(), default=0)
            if n == 0:
                return None
            out.append((frozenset(t for t, k in lengths.items() if k == n), s[g:g + n]))
            g += n
        return out, ("", b"", [])

    # parsing

    def choose(self, cands, accepts):
        """The terminal a lexeme is taken as, or None."""
        allowed = sorted(cands & accepts)
        for group in ([t for t in allowed if t in self.literal], allowed,
                      sorted(cands & self.ignored & self.literal), sorted(cands & self.ignored)):
            if group:
                return group[0]
        return None

    def accepts(self, ip):
        """Terminal ids the interactive parser takes next ($END included)."""
        return frozenset(self.names.index(n) for n in ip.accepts())

    def feed(self, ip, lexemes):
        """Feed lexemes to a copy of ip: the copy, or None when a lexeme gets no terminal."""
        ip = ip.copy(deepcopy_values=False)
        for cands, text in lexemes:
            t = self.choose(cands, self.accepts(ip))
            if t is None:
                return None
            if t not in self.ignored:
                ip.feed_token(Token(self.names[t], text))
        return ip

    def start(self):
        """The interactive parser at the start of a document."""
        return self.grammar.parser.parse_interactive("")

    def pending_ok(self, ip, pending):
        """The pending lexeme can still become a terminal that ip takes or skips."""
        rest, _, chars = pending
        if not rest and not chars:
            return True
        ok = self.accepts(ip) | self.ignored
        return any(self._live(self.full[t], rest, chars) for t in self.ids if t in ok)

    # the questions of a step

    def state(self, data):
        """(interactive parser after the completed lexemes of a viable text, pending bytes)."""
        lexemes, (rest, part, _) = self.lex(data, at_end=False)
        return self.feed(self.start(), lexemes), rest.encode() + part

    def viable(self, data):
        """Whether a whole text is a viable prefix of a document."""
        return self.viable_after(self.start(), b"", data)

    def viable_after(self, ip, pending, token):
        """Whether pending + token is still viable from the parser ip."""
        lexed = self.lex(pending + token, at_end=False)
        if lexed is None:
            return False
        after = self.feed(ip, lexed[0])
        return after is not None and self.pending_ok(after, lexed[1])

    def complete(self, ip, pending):
        """Whether the text ending with pending is a complete document from ip."""
        lexed = self.lex(pending, at_end=True)
        if lexed is None:
            return False
        after = self.feed(ip, lexed[0])
        return after is not None and self.names.index(END) in self.accepts(after)


def prefixes(seq, count, rng):
    """`count` cut points of seq, both ends included, the rest sampled."""
    inner = sorted(rng.sample(range(1, len(seq)), min(count - 2, len(seq) - 1)))
    return list(itertools.chain([0], inner, [len(seq)]))
