#!/usr/bin/env bash
# Builds morvex.compute with AddressSanitizer and UBSan (MORVEX_SANITIZE=ON)
# into a venv of its own and runs the whole pytest suite against it, the
# native C++ suite included (built with the same option). Any sanitizer
# report ends the run with a non-zero status.
#   .ci/sanitize.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${SANITIZE_VENV:-.venv-sanitize}
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
# shellcheck disable=SC1091
. "$venv/bin/activate"
mkdir -p build
log=build/sanitize-install.log
if ! { python -m pip install --upgrade pip && pip install ".[test]" -C cmake.define.MORVEX_SANITIZE=ON \
        -C build-dir=build/sanitize; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    exit 1
fi

# The interpreter is not instrumented: the sanitizer runtime must be loaded
# first, Python's own allocator steps aside so ASan sees every block, and
# leaks are not checked (the interpreter keeps much alive at exit).
libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export MORVEX_SANITIZE=1
python -m pytest -q -p no:cacheprovider "$@"
