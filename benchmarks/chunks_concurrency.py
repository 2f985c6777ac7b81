"""Zarr-like concurrent chunk reads: 16 chunks of 1000 x 1000 int32 (one block each, so each decode
runs on its calling thread), decoded by a pool of Python threads, through morvex._chunks (which
releases the interpreter lock while it decodes; into new arrays, and into reused ones with out=) and
through MorvexCoder.decode (which holds it) in the same run. Encode the same way. Medians of repeated rounds, the two entry points taking turns;
the speed-up is against one Python thread of the same entry point.

Usage: python benchmarks/chunks_concurrency.py [--threads 1,2,4] [--chunks 16] [--runs 9]
"""

import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

os.environ.setdefault("MORVEX_THREADS", "1")  # each chunk is one block: the pool plays no part

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from datasets import sensor  # noqa: E402
from morvex import _chunks  # noqa: E402
from morvex.compute import MorvexCoder, Quantizer  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", default="1,2,4")
    p.add_argument("--chunks", type=int, default=16)
    p.add_argument("--runs", type=int, default=9)
    args = p.parse_args()
    big = sensor(4000, 4000)
    chunks = [np.ascontiguousarray(big[r : r + 1000, c : c + 1000]) for r in range(0, 4000, 1000)
              for c in range(0, 4000, 1000)][: args.chunks]
    coder = MorvexCoder(0)
    streams = {"_chunks": [_chunks.encode(c) for c in chunks],
               "MorvexCoder": [coder.encode(c, Quantizer.Lossless()) for c in chunks]}
    outs = [np.empty_like(c) for c in chunks]  # reused, as a reader with its own buffers would
    ops = {
        ("decode", "_chunks"): lambda i: _chunks.decode(streams["_chunks"][i]),
        ("decode", "_chunks, out="): lambda i: _chunks.decode(streams["_chunks"][i], out=outs[i]),
        ("decode", "MorvexCoder"): lambda i: coder.decode(streams["MorvexCoder"][i]),
        ("encode", "_chunks"): lambda i: _chunks.encode(chunks[i]),
        ("encode", "MorvexCoder"): lambda i: coder.encode(chunks[i], Quantizer.Lossless()),
    }
    mb = sum(c.nbytes for c in chunks) / 1e6
    counts = [int(x) for x in args.threads.split(",")]
    times = {(op, n): [] for op in ops for n in counts}
    pools = {n: ThreadPoolExecutor(n) for n in counts}
    for r in range(args.runs + 1):
        for op, f in (ops.items() if r % 2 else reversed(list(ops.items()))):
            for n in counts:
                t0 = time.perf_counter()
                list(pools[n].map(f, range(len(chunks))))
                if r:
                    times[(op, n)].append(time.perf_counter() - t0)
    print(f"{len(chunks)} chunks of 1000 x 1000 int32 ({mb:.0f} MB), {os.cpu_count()} cores, "
          f"medians of {args.runs} rounds (MB/s, speed-up against 1 thread)")
    print("| entry point | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in counts) + " |")
    print("|---|" + "---|" * len(counts))
    for op in ops:
        base = statistics.median(times[(op, counts[0])])
        cells = [f"{mb / statistics.median(times[(op, n)]):.0f} ({base / statistics.median(times[(op, n)]):.2f}x)"
                 for n in counts]
        print(f"| {op[0]} {op[1]} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
