#!/usr/bin/env bash
# The aarch64 wheels under user-mode emulation (qemu-user, with the target's loader and C library
# from Debian's cross packages that .ci/aarch64.sh installs): the native C++ suite built by the
# wheels' compiler in the wheels' own aarch64 build folder (the codec objects are the wheels'), and
# each wheel's libmorvex driven by tests/clib/check_c.c, and the cp311 wheel's Python tests of the
# codec and the chunk layer in Debian 12's aarch64 CPython 3.11 with its NumPy 1.24 (so the NumPy 1
# side of the modules' NumPy API is run too). Those packages are unpacked into a folder of their
# own (apt with a private state folder: the system's package state is left alone). Debian 12 has
# no aarch64 Python 3.12 or 3.13, so those wheels' modules are not run here.
# Run by .ci/wheel.sh after .ci/wheels.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
if [ -z "$qemu" ] || ! [ -e /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 ]; then
    echo "SKIPPED: aarch64 wheels: no qemu-user or no aarch64 C library in /usr/aarch64-linux-gnu (see .ci/aarch64.sh)"
    exit 0
fi
work=build/wheel-ci/aarch64
rm -rf "$work" && mkdir -p "$work"
log=$work/build.log
zig=$(build/wheels/tools/bin/python -c 'import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

# The native suite: the same configuration as the last wheel built, plus the test program.
build=build/wheels/build-aarch64
if ! { cmake -S . -B "$build" -DMORVEX_BUILD_TESTS=ON &&
       cmake --build "$build" --target morvex_native_tests -j "$(nproc)"; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    exit 1
fi
echo "== aarch64 wheels: native suite (wheel toolchain) under qemu-user"
timeout 1200 "$qemu" -L /usr/aarch64-linux-gnu "$build/morvex_native_tests"

for wheel in build/wheelhouse/morvex-*_aarch64.whl; do
    dir=$work/$(basename "$wheel" .whl)
    mkdir -p "$dir"
    build/wheels/tools/bin/python -m zipfile -e "$wheel" "$dir/wheel"
    "$zig" cc -target aarch64-linux-gnu.2.28 -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/check_c.c \
        -I"$dir/wheel/morvex/include" -L"$dir/wheel/morvex/lib" -lmorvex -lpthread -lm -o "$dir/check_c" >>"$log" 2>&1 ||
        { tail -40 "$log" >&2; exit 1; }
    out=$(LD_LIBRARY_PATH="$PWD/$dir/wheel/morvex/lib" timeout 600 "$qemu" -L /usr/aarch64-linux-gnu "$dir/check_c" 2>&1) ||
        { echo "$out" >&2; echo "wheel: libmorvex of $(basename "$wheel") failed under qemu" >&2; exit 1; }
    echo "wheel: libmorvex of $(basename "$wheel") under qemu: $out"
done

# Debian's aarch64 Python 3.11 and NumPy, with what they need, unpacked under $root.
apt_dir=$PWD/$work/apt
root=$PWD/$work/root
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$root"
: >"$apt_dir/status"
printf '%s\n' 'APT::Architecture "arm64";' 'APT::Architectures { "arm64"; };' \
    "Dir::State::Lists \"$apt_dir/lists\";" "Dir::State::status \"$apt_dir/status\";" \
    "Dir::Cache \"$apt_dir/cache\";" >"$apt_dir/apt.conf"
if ! { APT_CONFIG=$apt_dir/apt.conf timeout 300 apt-get update -qq &&
       APT_CONFIG=$apt_dir/apt.conf timeout 600 apt-get install --download-only -y -qq -o Debug::NoLocking=1 \
           python3.11 python3-numpy; } >>"$log" 2>&1; then
    echo "SKIPPED: aarch64 wheels' Python tests: Debian's aarch64 python3.11 and python3-numpy could not be fetched (see $log)"
    exit 0
fi
for deb in "$apt_dir"/cache/archives/*.deb; do dpkg -x "$deb" "$root"; done
# The interpreter through the emulator, under a name the tests can start again (sys.executable).
python=$root/usr/bin/python3.11-qemu
printf '#!/bin/sh\nexec "%s" -L "%s" -0 "$0" "%s" "$@"\n' "$qemu" "$root" "$root/usr/bin/python3.11" >"$python"
chmod +x "$python"
site=$PWD/$work/site
mkdir -p "$site"
wheel=$(ls build/wheelhouse/morvex-*-cp311-cp311-*_aarch64.whl)
build/wheels/tools/bin/python -m zipfile -e "$wheel" "$site"
build/wheels/tools/bin/pip install --target "$site" --platform manylinux_2_28_aarch64 --python-version 3.11 \
    --only-binary=:all: pytest hypothesis >>"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
echo "== aarch64 wheels: $(basename "$wheel") in Debian's aarch64 Python under qemu-user"
# Debian finds its BLAS and LAPACK through alternatives links, which unpacking does not make.
(cd tests && PYTHONPATH=$site LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu/blas:/usr/lib/aarch64-linux-gnu/lapack \
    timeout 1200 "$python" -m pytest -q -p no:cacheprovider \
    test_stream_digests.py test_golden.py test_codec.py test_module.py test_chunks.py)
