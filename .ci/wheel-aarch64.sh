#!/usr/bin/env bash
# The aarch64 wheels under user-mode emulation (qemu-user, with the target's loader and C library
# from Debian's cross packages that .ci/aarch64.sh installs): the native C++ suite built by the
# wheels' compiler in the wheels' own aarch64 build folder (the codec objects are the wheels'), and
# each wheel's libmorvex driven by tests/clib/check_c.c. Run by .ci/wheel.sh after .ci/wheels.sh.
# The Python modules are not run on aarch64 here: Debian 12 has no aarch64 CPython beside the
# machine's own packages without adding a foreign architecture to the system's package manager.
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
