#!/usr/bin/env bash
# Builds the fuzz targets under AddressSanitizer and UBSan and runs each one
# for a bounded time on seeds that the encoder writes at run time.
#
#   fuzz/run.sh [SECONDS]          each target for SECONDS (default 60)
#
# With a clang that can build the code (Debian's clang-19, or clang; install
# with `apt-get install -y clang clang-19`), every target runs under libFuzzer
# with -rss_limit_mb=2048. Without one, the targets are built with g++ and
# replay the seeds and fuzz/regressions/ once each. Exits non-zero on any
# finding (crash, sanitizer report, leak, timeout, out-of-memory); libFuzzer
# writes the input that caused it to $FUZZ_BUILD/artifacts/.
#
# Longer campaigns keep their corpus between runs and use every core:
#   FUZZ_CORPUS=$HOME/morvex-corpus FUZZ_JOBS=$(nproc) fuzz/run.sh 3600
# A finding that must stay fixed goes into fuzz/regressions/<target>/.
#
# Environment: FUZZ_CXX (compiler to try first), FUZZ_BUILD (build directory,
# default build/fuzz), FUZZ_CORPUS (corpus root, default $FUZZ_BUILD/corpus),
# FUZZ_JOBS (libFuzzer processes per target, default 1).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${FUZZ_BUILD:-build/fuzz}
corpus_root=${FUZZ_CORPUS:-$build/corpus}
jobs=${FUZZ_JOBS:-1}
targets=(stream coded_array roundtrip chunk format2 trailer capi)

# A compiler that builds C++23 std::expected code with -fsanitize=fuzzer.
find_clang() {
    local probe
    probe=$(mktemp -d)
    cat > "$probe/p.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <expected>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {
    std::expected<int, int> e = static_cast<int>(n);
    return *e * 0;
}
CPP
    for cxx in ${FUZZ_CXX:-} clang++-19 clang++ clang++-18 clang++-17 clang++-16; do
        command -v "$cxx" >/dev/null 2>&1 || continue
        if "$cxx" -std=c++23 -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
            rm -rf "$probe"
            echo "$cxx"
            return 0
        fi
    done
    rm -rf "$probe"
    return 1
}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
parallel=$(nproc 2>/dev/null || echo 2)

# Only the targets and the libraries under them: the shared objects (libmorvex, the HDF5 plugin)
# are linked with --no-undefined, which the fuzzer's and sanitizers' runtimes do not satisfy.
configure_and_build() {  # $1: mode (libfuzzer or replay), $2: compiler
    local dir=$build/$1 fuzzer=OFF
    [ "$1" = libfuzzer ] && fuzzer=ON
    # A build directory keeps its compiler: start afresh when it was another one.
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$2")\$" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$(command -v "$2")" \
        -DMORVEX_BUILD_PYTHON=OFF -DMORVEX_BUILD_CLIB=OFF -DMORVEX_BUILD_HDF5_PLUGIN=OFF \
        -DMORVEX_BUILD_FUZZERS=ON -DMORVEX_LIBFUZZER=$fuzzer -DMORVEX_SANITIZE=ON \
        >"$build/$1.configure.log" 2>&1 &&
        cmake --build "$dir" -j "$parallel" >"$build/$1.build.log" 2>&1
}

mkdir -p "$build"
mode=replay
if [ "${FUZZ_MODE:-}" != replay ]; then
    if cxx=$(find_clang); then
        if configure_and_build libfuzzer "$cxx"; then
            mode=libfuzzer
        else
            echo "fuzz: the build with $cxx failed (see $build/libfuzzer.build.log); replaying the seeds with g++ instead" >&2
        fi
    else
        echo "fuzz: no clang with libFuzzer and C++23 found; replaying the seeds with g++" >&2
    fi
fi
if [ "$mode" = replay ] && ! configure_and_build replay "${CXX:-g++}"; then
    tail -50 "$build/replay.build.log" >&2
    exit 1
fi
bin=$build/$mode/fuzz

seeds=$build/seeds
rm -rf "$seeds"
if ! "$bin/morvex_fuzz_seeds" "$seeds" 2>"$build/seeds.log"; then
    cat "$build/seeds.log" >&2
    exit 1
fi
mkdir -p "$build/artifacts"
golden=$build/golden
rm -rf "$golden" && mkdir -p "$golden" && cp tests/golden/*.mvx "$golden/"

status=0
for t in "${targets[@]}"; do
    dirs=("$seeds/$t")
    [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
    # The golden streams seed the readers of outside bytes; version 2's the trailer's reader too.
    case $t in stream | chunk | trailer | capi) dirs+=("$golden") ;; esac
    case $t in format2 | trailer | capi) dirs+=("tests/golden/format2") ;; esac
    # The C API meets the damaged trailers every reader must refuse.
    [ "$t" = capi ] && dirs+=("fuzz/regressions/trailer")
    log=$build/fuzz_$t.log
    if [ "$mode" = libfuzzer ]; then
        mkdir -p "$corpus_root/$t"
        extra=()
        [ "$jobs" -gt 1 ] && extra=(-jobs="$jobs" -workers="$jobs")
        # ASan's own leak check runs at exit; malloc_limit defaults to the rss limit.
        "$bin/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$build/artifacts/$t-" "${extra[@]}" "$corpus_root/$t" "${dirs[@]}" >"$log" 2>&1
        rc=$?
        done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
        runs=$(grep -E 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
        echo "fuzz_$t: libFuzzer ${seconds}s, $runs executions, ${done_line:-no final line}, exit $rc"
    else
        "$bin/fuzz_$t" "${dirs[@]}" >"$log" 2>&1
        rc=$?
        echo "fuzz_$t: $(grep -E '^replayed' "$log" | tail -1), exit $rc"
    fi
    if [ "$rc" -ne 0 ]; then
        echo "fuzz_$t FAILED; last lines of $log:" >&2
        grep -v '^Morvex: ' "$log" | tail -60 >&2
        status=1
    fi
done
exit $status
