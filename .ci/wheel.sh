#!/usr/bin/env bash
# Builds the portable Linux wheels (.ci/wheels.sh: CPython 3.11 to 3.13, x86_64 and aarch64) and
# tests them as users get them. The wheel of this machine's Python: the whole test suite in a fresh
# virtual environment whose PATH holds no C or C++ compiler (tests that build from source, the
# native C++ suite and the sdist, then skip and say why). The other x86_64 wheels: the pinned
# stream digests, the golden streams and the codec's tests, each in a fresh environment of its
# Python. Every wheel's libmorvex: the C check program built against the wheel's header and
# library. The aarch64 wheels: .ci/wheel-aarch64.sh, under qemu-user.
#   .ci/wheel.sh [pytest arguments]      (default: the whole suite)
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/wheels.sh
work=build/wheel-ci
rm -rf "$work"
mkdir -p "$work"
log=$work/install.log
tag=$(python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(ls build/wheelhouse/morvex-*-"$tag"-"$tag"-*manylinux*_x86_64.whl)
echo "wheel: $(basename "$wheel")"

# libmorvex of a wheel, as a C program uses it: tests/clib/check_c.c built with the wheels' own
# compiler against the header and library inside the wheel.
zig=$(build/wheels/tools/bin/python -c 'import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
clib_check() {  # ARCH WHEEL DIR -> DIR/check_c
    rm -rf "$3" && mkdir -p "$3"
    build/wheels/tools/bin/python -m zipfile -e "$2" "$3/wheel"
    "$zig" cc -target "$1-linux-gnu.2.28" -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/check_c.c \
        -I"$3/wheel/morvex/include" -L"$3/wheel/morvex/lib" -lmorvex -lpthread -lm \
        -Wl,-rpath,"$PWD/$3/wheel/morvex/lib" -o "$3/check_c"
}
for x86 in build/wheelhouse/morvex-*_x86_64.whl; do
    clib_check x86_64 "$x86" "$work/clib"
    out=$("$work/clib/check_c" 2>&1) || { echo "$out" >&2; echo "wheel: libmorvex of $(basename "$x86") failed" >&2; exit 1; }
    echo "wheel: libmorvex of $(basename "$x86"): $out"
done

# The other x86_64 wheels, each in a fresh environment of its own Python, from outside the tree.
for other in build/wheelhouse/morvex-*_x86_64.whl; do
    [ "$other" = "$wheel" ] && continue
    name=$(basename "$other")
    other_tag=$(echo "$name" | cut -d- -f3)
    python=$(awk -v t="$other_tag" '$1 == t {print $2}' build/wheels/pythons)
    venv=$work/venv-$other_tag
    { "$python" -m venv "$venv" && "$venv/bin/python" -m pip install --upgrade pip &&
      "$venv/bin/pip" install "$other" pytest hypothesis
    } >"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
    echo "wheel: $name"
    (cd tests && "../$venv/bin/python" -m pytest -q -p no:cacheprovider \
        test_stream_digests.py test_golden.py test_codec.py test_chunks.py)
done

.ci/wheel-aarch64.sh

# Every command of the system directories except compilers and their drivers.
mkdir -p "$work/bin"
for exe in /usr/local/bin/* /usr/bin/* /bin/*; do
    name=$(basename "$exe")
    case "$name" in
        cc|c++|cpp|gcc|g++|gcc-*|g++-*|clang|clang++|clang-*|clang++-*|*-gcc|*-g++|*-gcc-*|*-g++-*|*-cc|*-c++|*-cpp|tcc|icc|icx|icpx) continue ;;
    esac
    [ -e "$work/bin/$name" ] || ln -s "$exe" "$work/bin/$name"
done

python3 -m venv "$work/venv"
{
    "$work/venv/bin/python" -m pip install --upgrade pip
    "$work/venv/bin/pip" install "$wheel[test]"
} >"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }

export PATH="$PWD/$work/venv/bin:$PWD/$work/bin"
unset CC CXX
for compiler in cc c++ gcc g++ clang clang++; do
    if command -v "$compiler" >/dev/null; then echo "wheel: $compiler is still on the PATH" >&2; exit 1; fi
done
# The installed wheel, not the source tree, is what the tests import.
where=$(cd /tmp && python -c "import morvex.compute as c; print(c.__file__)")
case "$where" in "$PWD/$work/venv/"*) ;; *) echo "wheel: morvex.compute comes from $where" >&2; exit 1 ;; esac
python -m pytest -q -p no:cacheprovider "$@"
