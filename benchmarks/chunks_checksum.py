"""Cost of the trailer's CRC32C: morvex._chunks encode and decode throughput (MB/s of raw int32
input) of the 4000 x 8000 synthetic channel-by-time array with the checksum and without it, at one
thread and at all cores. One fresh interpreter per pool size (the pool is fixed per process); inside
it the two settings take turns run by run, and the figures are medians with the ratio of the two.

Usage: python benchmarks/chunks_checksum.py [--runs 9] [--threads 1,15] [--rows 4000] [--cols 8000]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from datasets import sensor  # noqa: E402

CHILD = r"""
import json, sys, time
import numpy as np
from morvex import _chunks

a = np.load(sys.argv[1])
runs = int(sys.argv[2])
with_crc = _chunks.encode(a, checksum=True)
without = _chunks.encode(a, checksum=False)
assert with_crc[: len(without) - 22] == without[: len(without) - 22]
t = {"encode": {True: [], False: []}, "decode": {True: [], False: []}}
for r in range(runs + 1):
    for on in ((True, False) if r % 2 else (False, True)):
        t0 = time.perf_counter(); _chunks.encode(a, checksum=on); t1 = time.perf_counter()
        _chunks.decode(with_crc, verify=on); t2 = time.perf_counter()
        if r:  # the first round warms up
            t["encode"][on].append(t1 - t0); t["decode"][on].append(t2 - t1)
print(json.dumps({k: {str(on): v for on, v in d.items()} for k, d in t.items()}))
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=9)
    p.add_argument("--threads", default=f"1,{os.cpu_count()}")
    p.add_argument("--rows", type=int, default=4000)
    p.add_argument("--cols", type=int, default=8000)
    args = p.parse_args()
    a = sensor(args.rows, args.cols)
    mb = a.nbytes / 1e6
    print(f"{args.rows} x {args.cols} int32, {mb:.0f} MB, medians of {args.runs} alternating runs")
    print("| threads | encode MB/s, no CRC | encode MB/s, CRC | cost | decode MB/s, no CRC | decode MB/s, verify | cost |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "a.npy")
        np.save(path, a)
        for n in [int(x) for x in args.threads.split(",")]:
            env = dict(os.environ, MORVEX_THREADS=str(n))
            out = subprocess.run([sys.executable, "-c", CHILD, path, str(args.runs)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            t = json.loads(out)
            row = [str(n)]
            for k in ("encode", "decode"):
                off, on = statistics.median(t[k]["False"]), statistics.median(t[k]["True"])
                row += [f"{mb / off:.0f}", f"{mb / on:.0f}", f"{(on / off - 1) * 100:+.1f} %"]
            print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
