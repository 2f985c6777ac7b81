"""Reading a Zarr (format 3) array through Morvex and through Blosc (bitshuffle + Zstandard, level 5)
from the same kind of store, with Zarr's own thread pool of N threads decoding the chunks: a
4000 x 8000 int32 channel-by-time array (datasets.sensor) in chunks of 1000 x 1000, in a local
directory store. Each thread count runs in a fresh interpreter (Zarr builds its pool once), the two
codecs taking turns, medians of repeated full reads after a warm-up; MB/s of raw int32. Morvex runs
with MORVEX_THREADS=1: a 1000 x 1000 chunk is one block, decoded on the thread that Zarr gives it.

Usage: python benchmarks/zarr_read.py [--threads 1,4] [--runs 9] [--rows 4000] [--cols 8000] [--chunk 1000]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

CHILD = r"""
import json, sys, time
import numpy as np
import zarr
threads, root, runs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
zarr.config.set({"threading.max_workers": threads})
arrays = {name: zarr.open_array(f"{root}/{name}.zarr", mode="r") for name in ("morvex", "blosc")}
for z in arrays.values():
    z[:]  # warm-up: builds Zarr's pool and Morvex's
times = {name: [] for name in arrays}
for r in range(runs):
    for name in (list(arrays) if r % 2 == 0 else list(reversed(list(arrays)))):
        t0 = time.perf_counter()
        arrays[name][:]
        times[name].append(time.perf_counter() - t0)
print(json.dumps(times))
"""


def write_arrays(root, a, chunk):
    import zarr
    from zarr.codecs import BloscCodec

    from morvex.zarr import MorvexCodec

    z = zarr.create_array(f"{root}/morvex.zarr", shape=a.shape, chunks=(chunk, chunk), dtype="int32",
                          serializer=MorvexCodec(), compressors=None)
    z[:] = a
    b = zarr.create_array(f"{root}/blosc.zarr", shape=a.shape, chunks=(chunk, chunk), dtype="int32",
                          compressors=BloscCodec(cname="zstd", clevel=5, shuffle="bitshuffle"))
    b[:] = a
    sizes = {}
    for name in ("morvex", "blosc"):
        total = 0
        for dirpath, _, files in os.walk(f"{root}/{name}.zarr"):
            total += sum(os.path.getsize(os.path.join(dirpath, f)) for f in files)
        sizes[name] = total
    return sizes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--cols", type=int, default=8000)
    ap.add_argument("--chunk", type=int, default=1000)
    args = ap.parse_args()
    import numpy as np  # noqa: F401 - imported for the dataset builder

    import datasets

    load_start = machine.load()
    a = datasets.sensor(args.rows, args.cols)
    mb = a.nbytes / 1e6
    counts = [int(x) for x in args.threads.split(",")]
    env = dict(os.environ, MORVEX_THREADS="1")
    rows = []
    with tempfile.TemporaryDirectory() as root:
        sizes = write_arrays(root, a, args.chunk)
        for n in counts:
            run = subprocess.run([sys.executable, "-c", CHILD, str(n), root, str(args.runs)], env=env,
                                 capture_output=True, text=True, check=False, timeout=1800)
            if run.returncode != 0:
                sys.exit(f"{n} thread(s) failed:\n{run.stderr}")
            times = json.loads(run.stdout.strip().splitlines()[-1])
            rows.append((n, {k: [mb / t for t in v] for k, v in times.items()}))
    print(f"Zarr read of {args.rows} x {args.cols} int32 ({mb:.0f} MB) in {args.chunk} x {args.chunk} chunks, "
          f"local directory store; ratio Morvex {a.nbytes / sizes['morvex']:.2f}, Blosc {a.nbytes / sizes['blosc']:.2f}; "
          f"medians of {args.runs} reads [middle half], MB/s")
    print(f"machine: {machine.describe()}; load average at the start {load_start}, at the end {machine.load()}")
    print()
    print("| Zarr threads | Morvex MB/s | Blosc bitshuffle+Zstd 5 MB/s | Morvex / Blosc |")
    print("|---:|---:|---:|---:|")
    for n, v in rows:
        def cell(x):
            q = statistics.quantiles(x, n=4) if len(x) >= 2 else [x[0]] * 3
            return f"{statistics.median(x):.0f} [{q[0]:.0f}-{q[2]:.0f}]"
        ratio = statistics.median(v["morvex"]) / statistics.median(v["blosc"])
        print(f"| {n} | {cell(v['morvex'])} | {cell(v['blosc'])} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
