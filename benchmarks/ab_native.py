"""Two builds of bench_codec side by side: runs them in turn, N rounds, and prints the median encode and
decode MB/s of each with the spread (middle half) and the ratio new / old, so that a change is measured
against its parent on a shared machine in one run.

Usage: python benchmarks/ab_native.py OLD_BENCH NEW_BENCH [--rounds 9] [--args "4000 8000 1 1 3"]
  --args: rows cols threads order runs [what [levels]] of bench_codec (what defaults to all: encode and
  decode); each round runs both builds once, in alternating order.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

PREFIX = []  # a command to run each benchmark under (--pin adds taskset)


def run(bench, args):
    out = subprocess.run([*PREFIX, bench, *args], capture_output=True, text=True, check=True).stdout
    got = {}
    for kind in ("encode", "decode"):
        m = re.search(rf"^\s+{kind}\s+([\d.]+) MB/s", out, re.M)
        if m:
            got[kind] = float(m.group(1))
    return got


def spread(v):
    q = statistics.quantiles(v, n=4) if len(v) >= 2 else [v[0]] * 3
    return f"{statistics.median(v):.0f} [{q[0]:.0f}-{q[2]:.0f}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--args", default="4000 8000 1 1 3")
    ap.add_argument("--pin", default=None, help="CPU list for taskset -c (both builds on the same cores)")
    a = ap.parse_args()
    if a.pin:
        PREFIX[:] = ["taskset", "-c", a.pin]
    args = a.args.split()
    res = {"old": {"encode": [], "decode": []}, "new": {"encode": [], "decode": []}}
    for r in range(a.rounds):
        order = [("old", a.old), ("new", a.new)] if r % 2 == 0 else [("new", a.new), ("old", a.old)]
        for name, bench in order:
            for kind, v in run(bench, args).items():
                res[name][kind].append(v)
        sys.stderr.write(f"round {r + 1}/{a.rounds}\n")
    print(f"bench_codec {' '.join(args)}, {a.rounds} rounds, builds alternating"
          f"{' on CPUs ' + a.pin if a.pin else ''}; MB/s median [middle half]")
    print(f"machine: {machine.describe()}; load average at the end {machine.load()}")
    print("| | old | new | new / old |")
    print("|---|---:|---:|---:|")
    for kind in ("encode", "decode"):
        o, n = res["old"][kind], res["new"][kind]
        if o and n:
            print(f"| {kind} | {spread(o)} | {spread(n)} | {statistics.median(n) / statistics.median(o):.3f} |")


if __name__ == "__main__":
    main()
