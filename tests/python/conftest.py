"""Process settings for the Python tests, made before any test module is imported."""

import os

# numpy's BLAS starts a pool of threads when numpy is imported, and test_parallel counts every
# thread that is not a Python thread as a walk-pool worker: keep BLAS on the calling thread.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
