#!/usr/bin/env bash
# The native C++ suite on a second architecture: cross-built for aarch64
# with Debian's g++-aarch64-linux-gnu (cmake/aarch64-linux-gnu.cmake) and run
# under user-mode emulation (qemu-user-static, or qemu-user). It checks the
# portable kernels there, including the pinned stream digests and the golden
# streams, which must be the same bytes on every architecture. Where the
# packages cannot be installed the stage says so and is skipped.
#   .ci/aarch64.sh        (about 2 minutes on 2 cores once the packages are in)
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== aarch64: native suite cross-built, under qemu-user"

have_tools() {
    command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 &&
        { command -v qemu-aarch64-static >/dev/null 2>&1 || command -v qemu-aarch64 >/dev/null 2>&1; }
}

if ! have_tools && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    mkdir -p build
    {
        timeout 300 apt-get update -qq || true
        timeout 900 apt-get install -y -qq g++-aarch64-linux-gnu || true
        timeout 600 apt-get install -y -qq qemu-user-static || timeout 600 apt-get install -y -qq qemu-user || true
    } >build/aarch64-apt.log 2>&1
fi
if ! have_tools; then
    echo "SKIPPED: aarch64 stage: g++-aarch64-linux-gnu and qemu-user-static (or qemu-user) could not be installed" \
        "(see build/aarch64-apt.log)"
    exit 0
fi

build=build/aarch64
log=build/aarch64-build.log
mkdir -p build
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if ! { cmake -S . -B "$build" "${gen[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
        -DCMAKE_BUILD_TYPE=Release -DMORVEX_BUILD_PYTHON=OFF -DMORVEX_BUILD_TESTS=ON &&
        cmake --build "$build" --target morvex_native_tests -j "$(nproc)"; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    exit 1
fi

qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64)
# The emulator finds the target's loader and libraries under Debian's
# multiarch root.
timeout 1200 "$qemu" -L /usr/aarch64-linux-gnu "$build/morvex_native_tests"
