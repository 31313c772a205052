"""KernelWalkers over a few terminal patterns, lexing through their dense tables or through the
lazy scanner, for the tests that run one case on both."""

from host.lexer import compile_dense, compile_lazy
from host.trie import build_trie
from veltra_core import KernelWalker


def pattern_walker(patterns, trie, lazy, ignored_mask, literal_mask, n_terminals=None, **kw):
    """A KernelWalker of `trie` (node words, or a token list to build them from) lexing with the
    patterns, on the lazy scanner when `lazy`; n_terminals defaults to one per pattern."""
    nodes = trie if isinstance(trie, bytes) else build_trie(list(trie))
    masks = dict(ignored_mask=list(ignored_mask), literal_mask=list(literal_mask))
    if lazy:
        n = len(patterns) if n_terminals is None else n_terminals
        return KernelWalker(nodes, b"", b"", n, [], [], 0, **masks, lazy_scanner=compile_lazy(patterns),
                            **kw)
    return KernelWalker(nodes, **compile_dense(patterns, n_terminals=n_terminals).kwargs(), **masks, **kw)
