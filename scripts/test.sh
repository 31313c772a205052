#!/usr/bin/env bash
# Sets everything up, then runs both test layers: the C++ tests (GoogleTest) and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRA_BUILD_MODULE=OFF -DVELTRA_BUILD_TESTS=ON -DVELTRA_WERROR=ON >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

python -m pytest -q tests/python "$@"
