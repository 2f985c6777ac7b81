#!/usr/bin/env bash
# Builds and tests the package on the other supported Pythons (3.12, 3.13), each in a venv of its
# own, where this machine has them (on PATH as python3.X, or in pyenv's versions folder). A
# version that is missing is skipped with a message. The slow tests (clusters, package builds,
# mypy, the documentation's examples) run on the main Python only, which bounds the cost.
#   .ci/pythons.sh [pytest arguments]    (default: -m "not slow")
set -euo pipefail
cd "$(dirname "$0")/.."

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-m "not slow")
pyenv_versions=${PYENV_ROOT:-$HOME/.pyenv}/versions
for version in 3.12 3.13; do
    # A pyenv shim on PATH may exist without serving the version, so each candidate must run.
    python=
    for candidate in "$(command -v "python$version" || true)" \
                     "$(ls -d "$pyenv_versions/$version".*/bin/"python$version" 2>/dev/null | sort -V | tail -1 || true)"; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys, venv' >/dev/null 2>&1; then
            python=$candidate
            break
        fi
    done
    if [ -z "$python" ]; then
        echo "== Python $version: not on this machine (no python$version on PATH or in $pyenv_versions), skipped"
        continue
    fi
    echo "== Python $version: $python ($("$python" --version 2>&1))"
    venv=.venv-py$version
    log=build/python$version-install.log
    mkdir -p build
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    if ! { "$venv/bin/python" -m pip install --upgrade pip && "$venv/bin/pip" install ".[test]"; } >"$log" 2>&1; then
        tail -40 "$log" >&2
        exit 1
    fi
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "${args[@]}"
done
