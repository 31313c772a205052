"""A tour of veltra_core on a JSON grammar.

The grammar's LALR(1) tables come from lark and its lexer from the test-support pattern builder;
the vocabulary is a small hand-made one. For a few JSON prefixes the demo asks the verdict engine
which terminals the parser allows next, then walks the vocabulary trie to split the tokens into
those allowed outright (ci) and groups whose fate depends on the parser (cd).
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import veltra_core as vc  # noqa: E402
from support.lalr import grammar, lark_stack  # noqa: E402
from support.lexer import Alt, Cls, Lit, Opt, Plus, Seq, Star, compile_dense, mask  # noqa: E402
from support.slices import read_ids  # noqa: E402
from support.trie import build_trie  # noqa: E402

DIGITS = Plus(Cls(b"0-9"))
PATTERNS = {
    "NUMBER": Seq(Opt(Lit(b"-")), DIGITS, Opt(Seq(Lit(b"."), DIGITS))),
    "STRING": Seq(Lit(b'"'), Star(Alt(Cls(b'^"\\'), Seq(Lit(b"\\"), Cls(b"^")))), Lit(b'"')),
    "WS": Plus(Cls(b" \t\r\n")),
    "TRUE": Lit(b"true"), "FALSE": Lit(b"false"), "NULL": Lit(b"null"),
    "COMMA": Lit(b","), "LSQB": Lit(b"["), "RSQB": Lit(b"]"),
    "LBRACE": Lit(b"{"), "RBRACE": Lit(b"}"), "COLON": Lit(b":"),
    "$END": None,
}

VOCAB = [b"{", b"}", b"[", b"]", b",", b":", b" ", b"  ", b"\n", b'"', b'"a', b'"name', b'":',
         b'",', b'"}', b"name", b"a", b"1", b"12", b"3.5", b"-", b"true", b"false", b"null",
         b"tr", b"ue", b"nu", b"ll", b"}]", b"],", b", ", b'": ', b"0", b".", b"e"]


def id_buffer(ids):
    return struct.pack(f"<{len(ids)}i", *ids)


def show_encodings():
    print("adaptive id-set encodings over a 50,257-token vocabulary:")
    vocab = 50_257
    for name, ids in {"a few ids": [17, 3, 99], "all but two": [i for i in range(vocab) if i not in (5, 500)],
                      "every other id": list(range(0, vocab, 2))}.items():
        tag, payload = vc.encode_mask(id_buffer(ids), vocab)
        entry, _ = vc.entry_id_hex(b"demo-key", id_buffer(ids), vocab)
        form = ("sorted list", "sorted complement", "bitmap")[tag]
        print(f"  {name:>15}: {len(ids):6} ids -> {form:17} {len(payload):6} bytes, entry {entry}")


def show_steps():
    parser, tables = grammar("json")
    lexer = compile_dense([PATTERNS[name] for name in tables.terminals])
    ignored = mask(tables.ignored, len(lexer.live[0]))
    literal = mask(tables.literal, len(lexer.live[0]))
    lex = lexer.kwargs()
    walker = vc.KernelWalker(build_trie(VOCAB), lex["trans"], lex["accept"], lex["n_terminals"],
                             lex["accepts_all"], lex["live"], lex["dfa_start"], ignored, literal)
    args = tables.kernel_args()
    args.update(trans=lex["trans"], live=lex["live"], dfa_start=lex["dfa_start"])
    verdicts = vc.KernelVerdicts(**args)

    print("\none decoding step at a few JSON prefixes (remainder = the unfinished lexeme):")
    for text, remainder in [("", b""), ("{", b""), ('{"name"', b""), ('{"name":', b""), ("[1", b"1"),
                            ('["na', b'"na')]:
        ip = parser.parse_interactive(text[: len(text) - len(remainder)])
        ip.exhaust_lexer()
        stack = lark_stack(ip)
        a_mask = verdicts.allowed_mask(stack)
        allowed = sorted(tables.terminals[t] for t in tables.mask_ids(a_mask))
        ci, groups = walker.walk(remainder, a_mask)
        ci_tokens = [VOCAB[i].decode() for i in read_ids(ci)]
        cd_tokens = [[VOCAB[i].decode() for i in g[3]] for g in groups]
        print(f"  after {text!r:10} allowed {allowed}")
        print(f"  {'':16} ci {ci_tokens}")
        print(f"  {'':16} cd {cd_tokens}  eos_ok={verdicts.eos_ok(stack)}")


if __name__ == "__main__":
    print("veltra_core", vc.__kernel_version__, vc.__all__)
    show_encodings()
    show_steps()
