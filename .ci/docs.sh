#!/usr/bin/env bash
# Builds the documentation site from docs/ with warnings as errors, in the active environment
# (CI: the one of the test stage, which has the package installed; the API reference imports it).
#   .ci/docs.sh [output directory]       (default: build/docs-html)
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/docs-html}
mkdir -p build
log=build/docs-install.log
if ! python -m pip install ".[docs]" >"$log" 2>&1; then
    tail -40 "$log" >&2
    exit 1
fi
rm -rf "$out"
python -m sphinx -W --keep-going -q -b html docs "$out"
echo "docs: $(find "$out" -name '*.html' | wc -l) pages in $out"
