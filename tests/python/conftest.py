"""Process settings for the Python tests, made before any test module is imported, and the
fixtures the test files share."""

import os

import pytest

# numpy's BLAS starts a pool of threads when numpy is imported, and test_parallel counts every
# thread that is not a Python thread as a walk-pool worker: keep BLAS on the calling thread.
os.environ["OPENBLAS_NUM_THREADS"] = "1"


@pytest.fixture(scope="session")
def gpt2_vocab():
    """The gpt2 vocabulary and its trie, built once for every walker test that needs a big
    realistic trie."""
    from host.trie import build_trie
    from support.vocab import load_vocab

    tokens = load_vocab("gpt2")
    return tokens, build_trie(tokens)
