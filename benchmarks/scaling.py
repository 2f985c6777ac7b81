"""Thread scaling of MorvexCoder: encode and decode throughput (MB/s of raw int32 input) of a channel-by-
time array cut into blocks, one fresh interpreter per pool size (the pool is fixed at the first call of
a process), median of repeated runs after a warm-up, with the middle half of the runs in parentheses.
Prints a Markdown table with the speed-up against one thread (of the medians); the aim is at least
0.8 N at N threads while there are at least 4 N blocks.

Usage: python benchmarks/scaling.py [--rows 4000] [--cols 8000] [--block 1000] [--runs 7] [--rounds 1]
                                    [--threads 1,2,4,...]   (default: powers of two, then all cores)
With --rounds R every pool size gets R fresh processes, the sizes taking turns, and the median is taken
over all R x runs timings: on a shared machine a burst of load then spreads over all sizes alike.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

CHILD = r"""
import hashlib, json, sys, time
import numpy as np
from morvex.compute import MorvexCoder, Quantizer

path, threads, block, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
a = np.load(path)
coder = MorvexCoder(threads)
lossless = Quantizer.Lossless()
stream = coder.encode(a, lossless, (block, block))  # warm-up; builds the pool
assert np.array_equal(coder.decode(stream), a)
enc, dec = [], []
for _ in range(runs):
    t0 = time.perf_counter()
    coder.encode(a, lossless, (block, block))
    enc.append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    coder.decode(stream)
    dec.append(time.perf_counter() - t0)
print(json.dumps({"enc": enc, "dec": dec, "size": len(stream), "sha": hashlib.sha256(stream).hexdigest()}))
"""


def channel_by_time(rows, cols, seed=7):
    """Low-frequency wavefronts crossing the channels with a delay, a per-channel offset and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols)[None, :]
    ch = np.arange(rows)[:, None]
    wave = 3000 * np.sin(2 * np.pi * (t - 0.8 * ch) / 400.0) + 1200 * np.sin(2 * np.pi * (t + 0.3 * ch) / 150.0)
    offsets = rng.integers(-20000, 20000, (rows, 1))
    return (wave + offsets + rng.normal(0, 25, (rows, cols))).astype(np.int32)


def spread(mb, times):
    """The MB/s at the slower and the faster quartile of the times: the middle half of the runs."""
    q1, _, q3 = statistics.quantiles(times, n=4)
    return f"{mb / q3:.0f}-{mb / q1:.0f}"


def default_threads():
    cores = os.cpu_count() or 1
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--cols", type=int, default=8000)
    ap.add_argument("--block", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--threads", type=str, default=None, help="comma-separated pool sizes")
    args = ap.parse_args()
    runs = max(args.runs, 5)
    counts = [int(x) for x in args.threads.split(",")] if args.threads else default_threads()

    load_start = machine.load()
    a = channel_by_time(args.rows, args.cols)
    mb = a.nbytes / 1e6
    blocks = -(-args.rows // args.block) * -(-args.cols // args.block)
    results = {n: {"enc": [], "dec": [], "size": 0, "sha": set()} for n in counts}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.npy")
        np.save(path, a)
        for _ in range(max(args.rounds, 1)):
            for n in counts:
                env = {k: v for k, v in os.environ.items() if k != "MORVEX_THREADS"}
                run = subprocess.run([sys.executable, "-c", CHILD, path, str(n), str(args.block), str(runs)],
                                     env=env, capture_output=True, text=True, timeout=1800)
                if run.returncode != 0:
                    sys.exit(f"pool size {n} failed:\n{run.stderr}")
                out = json.loads(run.stdout.strip().splitlines()[-1])
                r = results[n]
                r["enc"] += out["enc"]
                r["dec"] += out["dec"]
                r["size"] = out["size"]
                r["sha"].add(out["sha"])
                sys.stderr.write(f"{n} thread(s) done\n")

    shas = set().union(*(r["sha"] for r in results.values()))
    base_enc = mb / statistics.median(results[counts[0]]["enc"]) if counts[0] == 1 else None
    base_dec = mb / statistics.median(results[counts[0]]["dec"]) if counts[0] == 1 else None
    first = results[counts[0]]
    print(f"{args.rows} x {args.cols} int32 ({mb:.0f} MB), blocks {args.block} x {args.block} ({blocks} blocks), "
          f"ratio {a.nbytes / first['size']:.2f}, median of {runs} runs after a warm-up in each of "
          f"{max(args.rounds, 1)} process(es) per size, "
          f"{os.cpu_count()} cores, streams identical across pool sizes: {'yes' if len(shas) == 1 else 'NO'}")
    print(f"machine: {machine.describe()}; load average at the start {load_start}, at the end {machine.load()} "
          f"({time.strftime('%Y-%m-%d %H:%M')})")
    print()
    print("| threads | blocks/thread | encode MB/s | decode MB/s | encode speed-up | decode speed-up | target 0.8 N |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        e = mb / statistics.median(results[n]["enc"])
        d = mb / statistics.median(results[n]["dec"])
        se = f"{e / base_enc:.2f}" if base_enc else "-"
        sd = f"{d / base_dec:.2f}" if base_dec else "-"
        print(f"| {n} | {blocks / n:.1f} | {e:.0f} ({spread(mb, results[n]['enc'])}) | "
              f"{d:.0f} ({spread(mb, results[n]['dec'])}) | {se} | {sd} | {0.8 * n:.1f} |")


if __name__ == "__main__":
    main()
