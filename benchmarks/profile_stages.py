"""Instructions and simulated cache misses per codec stage, from valgrind, for one encode and one decode
of bench_codec (`bench_codec ROWS COLS 1 ORDER 1 once LEVELS`): counts that do not depend on the load of
the machine, for before/after figures of a change.

For every stage it prints the instructions executed, the D1 misses (reads + writes) and the last-level
misses (reads + writes) of a simulated cache hierarchy: I1 and D1 of 32 KB, 8-way, 64-byte lines, and a
last level of the given size (16-way): 524288 models a core's 512 KB L2 (or its share of a shared L3 when
all cores are busy), 8388608 a whole 8 MB L3 for a single thread. valgrind runs the threads one at a time
on one simulated cache, so use THREADS 1.

Usage: python benchmarks/profile_stages.py [--bench build/prof/bench_codec] [--rows 4000] [--cols 8000]
                                           [--levels 1] [--order 1] [--ll 524288,8388608] [--input raw.i32]
Build the benchmark with symbols (same code as the release build):
  cmake -S . -B build/prof -G Ninja -DMORVEX_BUILD_PYTHON=OFF -DMORVEX_BUILD_BENCHMARKS=ON -DCMAKE_CXX_FLAGS=-g
  cmake --build build/prof --target bench_codec
--input takes a raw int32 file (MORVEX_BENCH_SAVE of bench_codec writes one), which spares valgrind the
generation of the array.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

# Stage name -> regular expression on the function names of callgrind_annotate; the costs of every
# matching function are added. Inclusive costs, so nested stages are part of their parents.
STAGES = [
    ("encode: block (all)", r"^morvex::encode_block_append\(morvex::View2D<int const>"),
    ("  strips (all of the below but the offsets section and coefficient bytes)",
     r"^morvex::blocks::encode_residuals_in_strips\("),
    ("    copy + row offsets", r"LoweredRows<.*>::next\("),
    ("    wavelet level 1 (with the copy)", r"^morvex::ForwardLevelStream::(next|ForwardLevelStream)\("),
    ("    row fits", r"^morvex::lpc_fit_segments\("),
    ("    column sums", r"^morvex::lpc_accumulate_lags\("),
    ("    column taps", r"^morvex::lpc_taps_of_lags\("),
    ("    column residuals", r"^morvex::lpc_residuals_into\("),
    ("    Rice row records", r"^morvex::append_row_record\("),
    ("  whole-block path", r"encode_whole<"),
    ("decode: block (all)", r"decode_rows<morvex::\(anonymous namespace\)::IntOut>"),
    ("  framing scan", r"^morvex::scan_coded_array\("),
    ("  strips (all of the below)", r"^morvex::blocks::decode_in_strips\("),
    ("    Rice row decoding", r"^morvex::golomb_rice::decode_row(_pair)?\("),
    ("    column rebuild", r"^morvex::reconstruct_column_strip\("),
    ("    row rebuild", r"^morvex::reconstruct_row_strip\("),
    ("    inverse wavelet level 1 + output", r"^morvex::InverseLevelStream::(push|finish)\("),
    ("      offsets + output rows", r"FinishedRows<.*IntOut>::next\("),
    ("  whole-block rebuild", r"^morvex::reconstruct_predictions_inplace\(|inverse_levels\("),
]

EVENTS = ["Ir", "Dr", "Dw", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw"]


def run_callgrind(bench, args, ll, env, out):
    cmd = ["valgrind", "--tool=callgrind", "--cache-sim=yes", "--I1=32768,8,64", "--D1=32768,8,64",
           f"--LL={ll},16,64", f"--callgrind-out-file={out}", bench, *args]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"valgrind failed:\n{r.stderr[-2000:]}")


def inclusive_costs(path):
    """Function name -> inclusive event counts. A function whose code was inlined from several files
    is listed once per file; its entry under its own file holds the whole function, so the largest
    entry is taken."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", "--auto=no", path],
                          capture_output=True, text=True, check=True).stdout
    costs = defaultdict(lambda: [0] * len(EVENTS))
    # Each event column is a count with its share in parentheses, or "." for none.
    line_re = re.compile(r"^\s*((?:(?:[\d,]+(?:\s+\([^)]*\))?|\.)\s+){%d})(\S.*)$" % len(EVENTS))
    for line in text.splitlines():
        m = line_re.match(line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        nums = [0 if x == "." else int(x.replace(",", "")) for x in
                re.findall(r"([\d,]+|\.)(?:\s+\([^)]*\))?", m.group(1))]
        where = m.group(2)
        name = where.split(":", 1)[1] if ":" in where else where
        name = re.sub(r"\s+\[[^\]]*\]$", "", name)
        if nums[0] > costs[name][0]:
            costs[name] = nums[: len(EVENTS)]
    return costs


def stage_rows(costs):
    rows = []
    for label, pattern in STAGES:
        rx = re.compile(pattern)
        total = [0] * len(EVENTS)
        for name, c in costs.items():
            if rx.search(name):
                total = [a + b for a, b in zip(total, c)]
        rows.append((label, total))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default="build/prof/bench_codec")
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--cols", type=int, default=8000)
    ap.add_argument("--order", type=int, default=1)
    ap.add_argument("--levels", type=int, default=1)
    ap.add_argument("--ll", default="524288,8388608")
    ap.add_argument("--input", default=None)
    ap.add_argument("--keep", default=None, help="directory to keep the callgrind files in")
    a = ap.parse_args()

    env = dict(os.environ)
    if a.input:
        env["MORVEX_BENCH_INPUT"] = a.input
    args = [str(a.rows), str(a.cols), "1", str(a.order), "1", "once", str(a.levels)]
    samples = a.rows * a.cols
    lls = [int(x) for x in a.ll.split(",")]
    tables = {}
    with tempfile.TemporaryDirectory() as tmp:
        where = a.keep or tmp
        outs = {ll: os.path.join(where, f"callgrind.{ll}.out") for ll in lls}
        with ThreadPoolExecutor(len(lls)) as ex:  # one valgrind per cache size, side by side
            list(ex.map(lambda ll: run_callgrind(a.bench, args, ll, env, outs[ll]), lls))
        for ll in lls:
            tables[ll] = stage_rows(inclusive_costs(outs[ll]))

    print(f"{a.rows} x {a.cols} int32, levels {a.levels}, order {a.order}, one encode and one decode; per sample:"
          " instructions, D1 misses x 1000, last-level misses x 1000")
    head = "| stage | Ir/sample | D1 miss/ksample |" + "".join(f" LL {ll // 1024} KB miss/ksample |" for ll in lls)
    print(head)
    print("|---|---:|---:|" + "---:|" * len(lls))
    first = tables[lls[0]]
    for k, (label, c) in enumerate(first):
        ir = c[0] / samples
        d1 = (c[4] + c[5]) * 1000 / samples
        cells = "".join(f" {(tables[ll][k][1][7] + tables[ll][k][1][8]) * 1000 / samples:.2f} |" for ll in lls)
        print(f"| {label} | {ir:.2f} | {d1:.2f} |{cells}")


if __name__ == "__main__":
    main()
