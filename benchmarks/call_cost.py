"""Per-sample speed of MorvexCoder (the module) or of morvex._chunks (the adapters' entry point, with its
trailer and checksum) against the array size: the fixed cost of a call (pool wake-up, allocations, page
faults of fresh outputs, header work) shows as small arrays running slower per sample than large ones. Every array is a channel-by-time field of its shape (datasets.sensor), one thread by
default, in one process; every size is timed in rounds that take turns with the other sizes, so a burst
of load on a shared machine spreads over all of them. Prints a Markdown table: MB/s of raw int32 input
(median and the spread of the middle half), the ratio to the largest array's per-sample speed, and
the minor page faults per call.

Usage: python benchmarks/call_cost.py [--entry module|chunks] [--threads 1] [--rounds 7]
                                      [--sizes 8x8,224x224,500x500,...]
"""

import argparse
import resource
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import datasets  # noqa: E402
import machine  # noqa: E402
from morvex import _chunks  # noqa: E402
from morvex.compute import MorvexCoder, Quantizer  # noqa: E402

DEFAULT_SIZES = "8x8,224x224,500x500,1000x1000,2000x2000,4000x8000"


def quartiles(v):
    q = statistics.quantiles(v, n=4) if len(v) >= 2 else [v[0]] * 3
    return q[0], statistics.median(v), q[2]


def minflt():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--entry", choices=["module", "chunks"], default="module")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--sizes", default=DEFAULT_SIZES)
    ap.add_argument("--budget", type=float, default=0.2, help="seconds of calls per size and round")
    a = ap.parse_args()

    shapes = [tuple(int(x) for x in s.split("x")) for s in a.sizes.split(",")]
    if a.entry == "module":
        coder = MorvexCoder(a.threads)
        q = Quantizer.Lossless()

        def encode(x):
            return coder.encode(x, q)

        def decode(s):
            return coder.decode(s)
    else:

        def encode(x):
            return _chunks.encode(x, threads=a.threads)

        def decode(s):
            return _chunks.decode(s, threads=a.threads)

    cases = []
    for r, c in shapes:
        x = datasets.sensor(r, c)
        s = encode(x)
        assert np.array_equal(decode(s), x)
        cases.append({"shape": (r, c), "x": x, "s": s, "enc": [], "dec": [], "fe": [], "fd": []})

    for _ in range(a.rounds):
        for case in cases:
            x, s = case["x"], case["s"]
            # Calls per timing: enough to fill the budget, at least one.
            t0 = time.perf_counter()
            encode(x)
            once = time.perf_counter() - t0
            n = max(1, int(a.budget / max(once, 1e-7) / 2))
            f0 = minflt()
            t0 = time.perf_counter()
            for _ in range(n):
                encode(x)
            case["enc"].append((time.perf_counter() - t0) / n)
            case["fe"].append((minflt() - f0) / n)
            f0 = minflt()
            t0 = time.perf_counter()
            for _ in range(n):
                decode(s)
            case["dec"].append((time.perf_counter() - t0) / n)
            case["fd"].append((minflt() - f0) / n)

    big = cases[-1]
    big_enc = big["x"].nbytes / statistics.median(big["enc"])
    big_dec = big["x"].nbytes / statistics.median(big["dec"])
    entry = f"MorvexCoder({a.threads})" if a.entry == "module" else f"morvex._chunks, threads={a.threads}"
    print(f"{entry}, lossless, defaults; {a.rounds} rounds, median [middle half]")
    print(f"machine: {machine.describe()}; load average at the end {machine.load()}")
    print()
    print("| shape | MB | ratio | encode MB/s | decode MB/s | encode vs largest | decode vs largest "
          "| encode us/call | decode us/call | faults/call enc, dec |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case in cases:
        mb = case["x"].nbytes / 1e6
        e = [case["x"].nbytes / t / 1e6 for t in case["enc"]]
        d = [case["x"].nbytes / t / 1e6 for t in case["dec"]]
        e1, e2, e3 = quartiles(e)
        d1, d2, d3 = quartiles(d)
        r, c = case["shape"]
        print(f"| {r} x {c} | {mb:.2f} | {case['x'].nbytes / len(case['s']):.2f} "
              f"| {e2:.0f} [{e1:.0f}-{e3:.0f}] | {d2:.0f} [{d1:.0f}-{d3:.0f}] "
              f"| {e2 * 1e6 / big_enc:.2f} | {d2 * 1e6 / big_dec:.2f} "
              f"| {statistics.median(case['enc']) * 1e6:.1f} | {statistics.median(case['dec']) * 1e6:.1f} "
              f"| {statistics.median(case['fe']):.0f}, {statistics.median(case['fd']):.0f} |")


if __name__ == "__main__":
    main()
