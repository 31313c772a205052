#!/usr/bin/env bash
# The sanitizer layers, after scripts/test.sh has set everything up: both test layers built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the multi-threaded walk and session
# stresses built with ThreadSanitizer. The interpreter itself is not instrumented: each layer puts its build of the
# module first on the path and preloads the sanitizer's runtime into the interpreter (with
# libstdc++, which the runtime's exception interceptors must find when it starts). Reports go to
# files, child interpreters' included, and any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
PY_ROOT=$(python -c 'import sys; print(sys.prefix)')

# This compiler's ThreadSanitizer refuses some randomised address-space layouts: run without.
NO_ASLR=()
if setarch "$(uname -m)" -R true 2>/dev/null; then NO_ASLR=(setarch "$(uname -m)" -R); fi

# Configures build directory $1 with the CMake options that follow and empties its reports.
configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_WERROR=ON \
    -DPython_ROOT_DIR="$PY_ROOT" -DPython_FIND_STRATEGY=LOCATION "${@:2}" >/dev/null
  rm -rf "$1/reports" && mkdir -p "$1/reports"
}

# Passes on status $2 unless build directory $1 holds sanitizer reports, which it shows.
no_reports() {
  if compgen -G "$1/reports/*" >/dev/null; then
    cat "$1"/reports/*
    return 1
  fi
  return "$2"
}

# The interpreter with the module of build directory $1 first on its path and the sanitizer
# runtime $2 preloaded; the other arguments are the interpreter's.
san_python() {
  local preload
  preload="$(g++ -print-file-name="$2") $(g++ -print-file-name=libstdc++.so)"
  "${NO_ASLR[@]}" env LD_PRELOAD="$preload" PYTHONPATH="$PWD/$1" python "${@:3}"
}

# pytest with the arguments after $2 in san_python $1 $2, once that imports the right module.
san_pytest() {
  local status=0
  san_python "$1" "$2" -c \
    'import sys, veltra_core; sys.exit(not veltra_core.__file__.startswith(sys.argv[1]))' \
    "$PWD/$1/" || { echo "the sanitized interpreter does not import $1's module" >&2; return 1; }
  san_python "$1" "$2" -m pytest -q -p no:cacheprovider "${@:3}" || status=$?
  no_reports "$1" "$status"
}

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
configure build/asan -DVELTRA_ASAN=ON -DVELTRA_BUILD_MODULE=ON -DVELTRA_BUILD_TESTS=ON
cmake --build build/asan --target veltra_core veltra_tests
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/build/asan/reports/ubsan"
status=0
ASAN_OPTIONS="log_path=$PWD/build/asan/reports/asan" \
  ctest --test-dir build/asan --output-on-failure || status=$?
no_reports build/asan "$status"
# The interpreter leaks by design at exit: no leak detection there.
ASAN_OPTIONS="detect_leaks=0:log_path=$PWD/build/asan/reports/asan" \
  san_pytest build/asan libasan.so tests/python
unset UBSAN_OPTIONS

echo "== ThreadSanitizer"
configure build/tsan -DVELTRA_TSAN=ON -DVELTRA_BUILD_MODULE=ON -DVELTRA_BUILD_TESTS=OFF
cmake --build build/tsan --target veltra_core
# No deadlock detection: session_new takes the session-tables lock before the registry and the
# Memos, a session step after them. Both orders are safe because every session method holds the
# interpreter lock from start to end, but the detector reports an inversion of two locks even when
# a third one held across both rules it out.
TSAN_OPTIONS="halt_on_error=1:detect_deadlocks=0:suppressions=$PWD/scripts/tsan.supp:log_path=$PWD/build/tsan/reports/tsan" \
  san_pytest build/tsan libtsan.so tests/python/test_parallel.py tests/python/test_sessions.py -k stress
