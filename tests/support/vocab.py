"""Vocabularies for tests: the real BPE vocabularies through the host's loader, and a tiktoken
encoder built offline from a real rank table."""

from host.vocab import load_vocab, load_vocab_meta  # noqa: F401


def tiktoken_encoding(name):
    """A tiktoken Encoding of a real vocabulary, built from its rank table (line k is rank k)."""
    import tiktoken

    meta = load_vocab_meta(name)
    ranks = {tok: rank for rank, tok in enumerate(load_vocab(name))}
    return tiktoken.Encoding(name, pat_str=meta["pat_str"], mergeable_ranks=ranks,
                             special_tokens=meta["special_tokens"])
