"""A grammar in lark's syntax and a BPE vocabulary into the kernel's two objects.

`compile_grammar` runs lark's LALR analyser and turns every terminal's regular expression into the
dense lexer tables (host.regex, host.lexer); `load_bpe` reads a vocabulary with its eos id, and
`Vocab.token_bytes` gives its token byte table; `build_kernel` builds the KernelWalker (trie, and
slice tables for the bytes that may stand inside a string), and the Kernel it returns makes
KernelVerdicts with their session tables.
"""

import re
import struct
from dataclasses import dataclass, field

import veltra_core as vc
from lark import Lark

from host.lalr import END, LalrTables, from_lark, i32le
from host.lexer import DenseTables, compile_dense, compile_lazy, mask
from host.regex import NotSupported, to_pattern
from host.slices import build_slices
from host.trie import build_trie
from host.vocab import load_vocab, load_vocab_meta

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


def compile_grammar(text, start="start", keyword_lexicon=False):
    """Compile a lark grammar (parser="lalr", one start rule) into a Grammar.

    With keyword_lexicon, every literal terminal whose word is also a lexeme of a regex terminal
    (a keyword such as "let" beside NAME) is lexed with that terminal's automaton and admits its
    word through the lexicon: the lexer tables then hold one identifier automaton instead of one
    per keyword, and the kernel tells keywords apart by the lexicon.

    Refuses with NotSupported what the kernel's lexing cannot reproduce: terminal priorities
    (the kernel takes the longest lexeme, literals first on a tie, then the lowest terminal id),
    terminals without a pattern (%declare, for a postlexer) and the regular-expression constructs
    host.regex names. lark itself refuses terminals that match the empty string.
    """
    parser = Lark(text, parser="lalr", lexer="basic", start=start)
    terminals = {t.name: t for t in parser.terminals}
    for t in parser.terminals:
        if t.priority != 0:
            raise NotSupported(f"terminal priority {t.name}.{t.priority}")
    nonterminals = {r.origin.name for r in parser.rules}
    table = parser.parser.parser.parser.parse_table
    for actions in table.states.values():
        for sym in actions:
            if sym not in terminals and sym not in nonterminals and sym != END:
                raise NotSupported(f"terminal {sym} has no pattern (%declare)")
    tables = from_lark(parser)
    regexes = [terminals[name].pattern.to_regexp() if name != END else None for name in tables.terminals]
    patterns = [to_pattern(r) if r is not None else None for r in regexes]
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
    return Grammar(parser, tables, regexes, patterns, compile_dense(patterns, minimize=True), lexicon)


@dataclass
class Vocab:
    """A vocabulary: token bytes by id (special ids hold b""), the eos id and the row width."""

    name: str
    tokens: list
    eos_id: int

    @property
    def size(self):
        """Token ids of a row: every token and the eos id."""
        return max(len(self.tokens), self.eos_id + 1)

    def token_bytes(self):
        """The session token byte table: (blob, i32 offsets) over all `size` ids."""
        toks = self.tokens + [b""] * (self.size - len(self.tokens))
        offsets, n = [0], 0
        for t in toks:
            n += len(t)
            offsets.append(n)
        return b"".join(toks), i32le(offsets)


def load_bpe(name):
    """A real vocabulary from the vocabulary folder, with its end-of-text token as eos."""
    return Vocab(name, load_vocab(name), load_vocab_meta(name)["special_tokens"][EOS_TEXT])


def string_class(dense, opener):
    """The bytes that keep the lexer in the state it reaches after `opener` (for JSON b'"': the
    characters that may stand inside a string)."""
    trans = struct.unpack(f"<{len(dense.trans) // 4}i", dense.trans)
    s = dense.dfa_start
    for b in opener:
        s = trans[s * 256 + b]
    return {b for b in range(256) if trans[s * 256 + b] == s}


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

    slice_opener: bytes after which string_class gives the slice class (slices only on the dense
    scanner, and only from a kernel that reports slice_stats); lazy: the walker lexes with the
    lazy product scanner. progress(stage) is called before each stage.
    """
    g = grammar
    progress("trie")
    nodes = build_trie(vocab.tokens)
    slices = None
    if slice_opener is not None and not lazy and hasattr(vc.KernelWalker, "slice_stats"):
        progress("slice tables")
        slices = build_slices(vocab.tokens, string_class(g.dense, slice_opener))
    progress("walker")
    if lazy:
        walker = vc.KernelWalker(nodes, b"", b"", g.dense.n_terminals, [], [], 0, g.ignored_mask,
                                 g.literal_mask, lexicon=g.lexicon, lazy_scanner=g.lazy_payload())
    else:
        d = g.dense
        walker = vc.KernelWalker(nodes, d.trans, d.accept, d.n_terminals, d.accepts_all, d.live,
                                 d.dfa_start, g.ignored_mask, g.literal_mask, lexicon=g.lexicon,
                                 slices=slices)
    progress("token table")
    return Kernel(g, vocab, walker, vocab.token_bytes())
