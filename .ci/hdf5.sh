#!/usr/bin/env bash
# Installs what the HDF5 tests use besides h5py (which comes from PyPI with the test extras):
# Debian's hdf5-tools (h5dump) and libhdf5-dev (headers and a second HDF5 library for the C reader
# test). Where apt-get cannot run (not root, no Debian), the tests that need them are skipped and
# pytest names them in its summary. Costs about a minute once (download and unpack, ~40 MB).
set -uo pipefail
if command -v h5dump >/dev/null 2>&1 && pkg-config --exists hdf5 2>/dev/null; then
    exit 0
fi
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    log=/tmp/morvex-ci-hdf5.log
    { timeout 300 apt-get update -qq && timeout 600 apt-get install -y -qq --no-install-recommends \
        hdf5-tools libhdf5-dev pkg-config; } >"$log" 2>&1 || echo "== HDF5 packages not installed (see $log): h5dump and C reader tests will be skipped"
else
    echo "== HDF5 packages not installed (needs apt-get as root): h5dump and C reader tests will be skipped"
fi
exit 0
