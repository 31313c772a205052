#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 or 13 machine (as root), then builds and installs
# veltra_core into the virtual environment .venv. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(g++ make pkg-config python3 python3-dev python3-venv libabsl-dev libsodium-dev libgtest-dev)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "cmake>=3.26" ninja
# Built without isolation so the build tree in build/ is reused between runs.
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
