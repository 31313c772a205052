#!/usr/bin/env bash
# Sets everything up, then runs the demo with the arguments given (--vocab, --docs, ...: see
# examples/demo.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
