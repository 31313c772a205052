"""A grammar in lark's syntax and a BPE vocabulary into the kernel's two objects.

`compile_grammar` runs lark's LALR analyser and turns every terminal's regular expression into the
dense lexer tables (host.regex, host.lexer), refusing in one NotSupported all that the host does
not take and warning (TerminalCollision) of the terminals on which the kernel and lark split a
text differently; `load_bpe` reads a vocabulary with its eos id; `build_kernel` builds the
KernelWalker (trie with its aliases, and slice tables for the bytes that may stand inside a
string) from the vocabulary's tables, which the Vocab builds once and keeps for every grammar,
and the Kernel it returns makes KernelVerdicts with their session tables.
"""

import functools
import re
import struct
import warnings
from dataclasses import dataclass, field

import veltra_core as vc
from lark import Lark

from host.collisions import lexing_differences
from host.lalr import LalrTables, from_lark, i32le
from host.lexer import DenseTables, compile_dense, compile_lazy, mask
from host.regex import NotSupported, ascii_way_out, parse_regex, shown
from host.slices import build_slices
from host.trie import build_trie
from host.vocab import load_vocab, load_vocab_meta, token_id, vocab_files

EOS_TEXT = "<|endoftext|>"


@dataclass
class Grammar:
    """A compiled grammar: lark's parser, the kernel's parser and lexer tables, the masks and the
    optional lexicon, all indexed by terminal id (lark's terminal order, then $END)."""

    parser: Lark
    tables: LalrTables
    regexes: list  # lark's regular expression per terminal; None for $END
    patterns: list  # the byte-level pattern the lexer tables are built from; None for $END
    dense: DenseTables
    lexicon: dict = None  # terminal id -> [word bytes], or None

    @property
    def ignored_mask(self):
        """Word list of the ignored terminals."""
        return mask(self.tables.ignored, len(self.dense.live[0]))

    @property
    def literal_mask(self):
        """Word list of the terminals defined by a literal string."""
        return mask(self.tables.literal, len(self.dense.live[0]))

    def lazy_payload(self):
        """The `lazy_scanner` argument: one automaton per terminal, built on demand by the walker."""
        return compile_lazy(self.patterns)

    def verdicts_args(self):
        """Keyword arguments of KernelVerdicts."""
        args = self.tables.kernel_args()
        args.update(trans=self.dense.trans, live=self.dense.live, dfa_start=self.dense.dfa_start,
                    lexicon=self.lexicon)
        return args


class TerminalCollision(UserWarning):
    """The grammar has texts that the kernel splits into other lexemes or terminals than lark's
    LALR default does; one warning lists every terminal and pair of terminals that differ, the
    pairs that differ in one way on one line, each with a shortest string on which they do
    (host.collisions)."""


# ways out for lark's common terminals the host does not take, by import path
_WAYS_OUT = {
    "common.ESCAPED_STRING": "use the eager STRING of examples/grammars/json.lark",
    "common.C_COMMENT": r"write it eagerly: /\/\*([^*]|\*+[^*\/])*\*+\//",
}
_LAZY_WAY_OUT = "write it greedily, with a class that cannot run past its closing text"
_PRIORITY_WAY_OUT = ("drop it: the kernel takes the longest lexeme, then a literal terminal, then "
                     "the lowest terminal id")
_IMPORT = re.compile(r"^[ \t]*%import[ \t]+([\w.]+)(?:[ \t]*->[ \t]*(\w+)|[ \t]*\(([^)]*)\))?", re.M)
_DECLARE = re.compile(r"^[ \t]*%declare[ \t]+(.*)$", re.M)
_TERMINAL_DEF = re.compile(r"^[ \t]*([A-Z_][A-Z0-9_]*)(?:\.-?\d+)?[ \t]*:", re.M)


def compile_grammar(text, start="start", keyword_lexicon=False, strict=False):
    """Compile a lark grammar (parser="lalr", one start rule) into a Grammar.

    The kernel lexes by longest match over all terminals, a tie going to an allowed literal
    terminal, then to the lowest allowed terminal id, and keeps a pending lexeme only while it can
    still grow into a terminal the parser allows or skips; lark's LALR default tries the terminals
    the parser state expects, in its own order, by re's first match. Every terminal or pair of
    terminals on which the two can split a text differently (host.collisions) is listed with a
    shortest such string in one TerminalCollision warning, or, with `strict`, refused; a line
    that says it may never happen rests on lookaheads of lark's tables that the host could not
    tell the parser ever refuses. Without a warning the kernel accepts exactly the texts lark's
    parser does.

    With keyword_lexicon, every literal terminal whose word is also a lexeme of a regex terminal
    (a keyword such as "let" beside NAME) is lexed with that terminal's automaton and admits its
    word through the lexicon: the lexer tables then hold one identifier automaton instead of one
    per keyword, and the kernel tells keywords apart by the lexicon.

    Refuses with one NotSupported, naming each terminal and where it comes from, everything the
    kernel's lexing cannot reproduce: terminal priorities, terminals without a pattern (%declare,
    for a postlexer) and the regular-expression constructs host.regex names. lark itself refuses
    terminals that match the empty string.
    """
    if not isinstance(text, str):
        raise TypeError(f"text takes the grammar as a str in lark's syntax, not {type(text).__name__}"
                        + (" (decode it first)" if isinstance(text, (bytes, bytearray)) else ""))
    if not isinstance(start, str):
        raise TypeError(f"start takes one rule name (a str), not {start!r}")
    parser = Lark(text, parser="lalr", lexer="basic", start=start)
    terminals = {t.name: t for t in parser.terminals}
    regexes = [_regexp(t.pattern) for t in parser.terminals] + [None]  # None for $END
    patterns, problems = _patterns(text, parser, regexes)
    if problems:
        raise NotSupported("the host does not take this grammar:\n- " + "\n- ".join(problems))
    tables = from_lark(parser)
    lexicon = None
    if keyword_lexicon:
        lexicon = {}
        for k in sorted(tables.literal):
            term = terminals[tables.terminals[k]]
            if term.pattern.flags:
                continue
            for t, r in enumerate(regexes):
                if r is not None and t not in tables.literal and re.fullmatch(r, term.pattern.value):
                    patterns[k] = patterns[t]
                    lexicon[k] = [term.pattern.value.encode()]
                    break
    grammar = Grammar(parser, tables, regexes, patterns, compile_dense(patterns, minimize=True), lexicon)
    # the lexicon changes how keywords are lexed, not which texts split how: judge the plain tables
    dense = grammar.dense
    if lexicon:
        dense = compile_dense([parse_regex(r)[0] if k in lexicon else p
                               for k, (r, p) in enumerate(zip(regexes, patterns))], minimize=True)
    differences = lexing_differences(parser, tables, regexes, dense)
    if differences:
        said = ("the kernel and lark split some text differently (the kernel lexes by longest match "
                "over all terminals, lark by re's first match among those the parser state "
                "expects):\n- " + "\n- ".join(differences))
        if strict:
            raise NotSupported(said)
        warnings.warn(TerminalCollision(said), stacklevel=2)
    return grammar


def _regexp(pattern):
    """lark's regular expression of a terminal pattern, with its flags in one group in a fixed
    order (lark nests one group per flag in set order, which changes between runs)."""
    bare = type(pattern)(pattern.value).to_regexp()
    return f"(?{''.join(sorted(pattern.flags))}:{bare})" if pattern.flags else bare


def _patterns(text, parser, regexes):
    """The byte-level pattern per terminal id, and one line per terminal the host does not take,
    in terminal order: what it is, where it comes from, and the way out where there is one."""
    origins = _origins(text, parser)
    problems, patterns = [], []

    def refuse(name, what, way_out=None):
        where, path = origins.get(name, ("in the grammar", None))
        way_out = _WAYS_OUT.get(path, way_out)
        problems.append(f"terminal {name} ({where}): {what}" + (f"; {way_out}" if way_out else ""))

    for term, regex in zip(parser.terminals, regexes):
        if term.priority != 0:
            refuse(term.name, f"priority {term.priority}", _PRIORITY_WAY_OUT)
        pattern, refused = parse_regex(regex)
        if refused:
            lazy = any(r.startswith("lazy") for r in refused)
            refuse(term.name, f"{', '.join(refused)} in {shown(regex)}",
                   _LAZY_WAY_OUT if lazy else ascii_way_out(regex))
        patterns.append(pattern)
    patterns.append(None)
    known = {t.name for t in parser.terminals}
    declared = [s.name for r in parser.rules for s in r.expansion if s.is_term and s.name not in known]
    for name in dict.fromkeys(declared):
        refuse(name, "no pattern: a postlexer makes it, and the host runs none")
    return patterns, problems


def _origins(text, parser):
    """Where each terminal comes from, by name: (words for a message, import path or None)."""
    out = {}
    for m in _IMPORT.finditer(text):
        path, alias, names = m.groups()
        if names is not None:
            for n in re.findall(r"\w+", names):
                out[n] = (f"imported from {path}.{n}", f"{path}.{n}")
        else:
            out[alias or path.rsplit(".", 1)[-1]] = (f"imported from {path}", path)
    for m in _DECLARE.finditer(text):
        for n in re.findall(r"\w+", m.group(1)):
            out[n] = ("declared with %declare", None)
    for m in _TERMINAL_DEF.finditer(text):
        out.setdefault(m.group(1), ("defined in the grammar", None))
    for r in parser.rules:
        for sym in r.expansion:
            if sym.is_term:
                out.setdefault(sym.name, (f"written in rule {r.origin.name}", None))
    return out


@dataclass
class Vocab:
    """A vocabulary: token bytes by id (special ids hold b""), the eos id and the row width. Ids
    may repeat bytes (a byte-fallback token beside the token of the same bytes). The tables built
    from it (trie with its aliases, token byte table, slice tables per byte class) are built on
    first use and kept, for every grammar the vocabulary serves; its tokens must not change after.
    """

    name: str
    tokens: list
    eos_id: int
    _built: dict = field(default_factory=dict, init=False, repr=False, compare=False)

    def __post_init__(self):
        if not isinstance(self.tokens, list):
            raise TypeError(f"vocabulary {self.name}: tokens must be a list of bytes (one per id), "
                            f"not a {type(self.tokens).__name__}")
        bad = next((i for i, t in enumerate(self.tokens)
                    if not isinstance(t, (bytes, bytearray))), None)
        if bad is not None:
            raise TypeError(f"vocabulary {self.name}: token {bad} is {self.tokens[bad]!r}, not bytes")
        self.tokens = [bytes(t) for t in self.tokens]  # its own copy, hashable
        self.eos_id = token_id(self.eos_id, f"vocabulary {self.name}: eos_id")
        # A real token's id as eos would make that token end every document.
        if self.eos_id < 0 or (self.eos_id < len(self.tokens) and self.tokens[self.eos_id]):
            raise ValueError(f"vocabulary {self.name}: eos id {self.eos_id} is not past the tokens "
                             f"nor the id of an empty (special) token")

    @property
    def size(self):
        """Token ids of a row: every token and the eos id."""
        return max(len(self.tokens), self.eos_id + 1)

    def _once(self, key, build):
        if key not in self._built:
            self._built[key] = build()
        return self._built[key]

    def trie(self):
        """The walker's `nodes` argument: one token per distinct byte string, the lowest id."""
        return self._once("trie", lambda: build_trie(self._distinct()[0]))

    def aliases(self):
        """The walker's `aliases` argument: the trie's id of each repeated byte string to every id
        of those bytes, ascending; None when no bytes repeat."""
        return self._distinct()[1]

    def slices(self, byte_class):
        """The walker's `slices` argument for a byte class."""
        byte_class = frozenset(byte_class)
        kept, aliases = self._distinct()
        return self._once(("slices", byte_class), lambda: build_slices(kept, byte_class, aliases))

    def _distinct(self):
        """(the tokens with each repeat of a lower id's bytes emptied, the aliases)."""
        return self._once("distinct", self._dedupe)

    def _dedupe(self):
        kept, first, aliases = list(self.tokens), {}, {}
        for i, t in enumerate(self.tokens):
            j = first.setdefault(t, i) if t else i
            if j != i:
                aliases.setdefault(j, [j]).append(i)
                kept[i] = b""
        return kept, aliases or None

    def token_bytes(self):
        """The session token byte table: (blob, i32 offsets) over all `size` ids."""
        return self._once("token bytes", self._token_bytes)

    def _token_bytes(self):
        toks = self.tokens + [b""] * (self.size - len(self.tokens))
        offsets, n = [0], 0
        for t in toks:
            n += len(t)
            offsets.append(n)
        return b"".join(toks), i32le(offsets)


def load_bpe(name):
    """A real vocabulary from the vocabulary folder, with its end-of-text token as eos: one Vocab
    per file, so its tables are built once for all the grammars it serves. ValueError naming the
    file when NAME.json does not give the end-of-text token's id."""
    return _load_bpe(name, vocab_files(name)[0])


@functools.cache
def _load_bpe(name, path):
    meta_path = vocab_files(name)[1]
    meta = load_vocab_meta(name)
    special = meta.get("special_tokens") if isinstance(meta, dict) else None
    if not isinstance(special, dict) or EOS_TEXT not in special:
        raise ValueError(f"{meta_path}: its special_tokens do not give {EOS_TEXT}, "
                         f"the end-of-text token taken as eos")
    eos_id = token_id(special[EOS_TEXT], f"{meta_path}: {EOS_TEXT}")
    return Vocab(name, load_vocab(name), eos_id)


def string_class(dense, opener):
    """The bytes that keep the lexer in the state it reaches after `opener` (for JSON b'"': the
    characters that may stand inside a string); ValueError when the lexer dies on the opener or
    no byte keeps it there (the opener opens no lexeme that runs on); either says to leave
    slice_opener out."""
    trans = struct.unpack(f"<{len(dense.trans) // 4}i", dense.trans)
    s = dense.dfa_start
    for b in opener:
        s = trans[s * 256 + b]
        if s < 0:
            raise ValueError(f"slice_opener {bytes(opener)!r}: the lexer dies on it; {_NO_SLICES}")
    kept = {b for b in range(256) if trans[s * 256 + b] == s}
    if not kept:
        raise ValueError(f"slice_opener {bytes(opener)!r} leads to no run inside a terminal: no byte "
                         f"keeps the lexer where it leads; {_NO_SLICES}")
    return kept


_NO_SLICES = "leave slice_opener out to build no slice tables"


@dataclass
class Kernel:
    """The walker of one grammar and vocabulary, and the verdict engines the host makes from it."""

    grammar: Grammar
    vocab: Vocab
    walker: object
    token_table: tuple = field(repr=False)  # (blob, offsets) for set_token_bytes

    @property
    def start_chain(self):
        """The parser stack a session starts from."""
        return [self.grammar.tables.start_state]

    def new_verdicts(self, sessions=True):
        """A fresh KernelVerdicts (no entries, no bindings), with its session tables uploaded
        unless `sessions` is False (the road without sessions needs none)."""
        g = self.grammar
        verdicts = vc.KernelVerdicts(**g.verdicts_args())
        if not sessions:
            return verdicts
        verdicts.set_token_bytes(*self.token_table)
        verdicts.set_dfa_accept(g.dense.accept, g.dense.accepts_all)
        return verdicts


def build_kernel(grammar, vocab, slice_opener=None, lazy=False, progress=lambda stage: None):
    """The KernelWalker of a grammar and a vocabulary, and the tables its verdict engines take.

    slice_opener: bytes that open a string terminal (JSON's b'"'); string_class gives the bytes
    that stay inside it, and the slice tables of that class let a walk inside such a string
    merge the tokens made only of those bytes in without walking them. It changes no row, only
    speed, and may be left out for any grammar. Slices are built only on the dense scanner, and
    only for a kernel that reports slice_stats. lazy: the walker lexes with the lazy product
    scanner, which takes no slice tables. progress(stage) is called before each stage. The
    vocabulary's tables come from the Vocab, built by the first grammar that needs them.
    """
    g = grammar
    byte_class = None
    if slice_opener is not None:
        if not isinstance(slice_opener, (bytes, bytearray)):
            raise TypeError(f"slice_opener takes the bytes that open a string, such as b'\"', not "
                            f"{slice_opener!r}")
        if lazy:
            raise ValueError(f"slice_opener with lazy=True: the lazy scanner takes no slice tables; "
                             f"{_NO_SLICES}")
        byte_class = string_class(g.dense, slice_opener)
    progress("trie")
    nodes, aliases = vocab.trie(), vocab.aliases()
    slices = None
    if byte_class is not None and hasattr(vc.KernelWalker, "slice_stats"):
        progress("slice tables")
        slices = vocab.slices(byte_class)
    progress("walker")
    if lazy:
        walker = vc.KernelWalker(nodes, b"", b"", g.dense.n_terminals, [], [], 0, g.ignored_mask,
                                 g.literal_mask, lexicon=g.lexicon, aliases=aliases,
                                 lazy_scanner=g.lazy_payload())
    else:
        d = g.dense
        walker = vc.KernelWalker(nodes, d.trans, d.accept, d.n_terminals, d.accepts_all, d.live,
                                 d.dfa_start, g.ignored_mask, g.literal_mask, lexicon=g.lexicon,
                                 aliases=aliases, slices=slices)
    progress("token table")
    return Kernel(g, vocab, walker, vocab.token_bytes())
