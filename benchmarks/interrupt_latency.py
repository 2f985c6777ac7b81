"""How long a long codec call takes to stop after a signal: the time from SIGALRM (a timer of the
process, 0.3 s into the call) to the handler's exception leaving the call, in ms, median and
largest of several runs per case, for morvex.compute and morvex._chunks. Each thread count runs in
a fresh interpreter (the pool is built once per process).

    python benchmarks/interrupt_latency.py [--runs 5] [--threads 1 4]
"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

CHILD = r"""
import json, signal, sys, time
sys.path.insert(0, %(tests)r)
import numpy as np, streams
import morvex._chunks as chunks
from morvex.compute import MorvexCoder, Quantizer

threads, runs = %(threads)d, %(runs)d
coder = MorvexCoder(threads)
class Alarm(Exception):
    pass
def on_alarm(signum, frame):
    raise Alarm()
signal.signal(signal.SIGALRM, on_alarm)
tiny = np.arange(1_000_000, dtype=np.int32).reshape(1000, 1000) %% 1013
big = (np.arange(4096 * 4096, dtype=np.int32).reshape(4096, 4096) * 7919) %% 1999
wide = np.random.default_rng(0).normal(0, 99, (16000, 16000))
crafted = streams.predicted_block_stream(8192, 8192, 255)
two_levels = coder.encode(big, Quantizer.Lossless(), (4096, 4096), 2, 255)
cases = {
    "encode, 1000 x 1000 in blocks of 1 x 1, order 255": lambda: coder.encode(tiny, Quantizer.Lossless(), (1, 1), 0, 255),
    "encode, one 4096 x 4096 block, order 255": lambda: coder.encode(big, Quantizer.Lossless(), (4096, 4096), 0, 255),
    "encode, one 4096 x 4096 block, one level, order 255 (strips)":
        lambda: coder.encode(big, Quantizer.Lossless(), (4096, 4096), 1, 255),
    "encode, 16000 x 16000 float64, default blocks": lambda: coder.encode(wide, Quantizer.Uniform(0.5)),
    "decode, crafted 8192 x 8192 block, order 255": lambda: coder.decode(crafted),
    "decode, one 4096 x 4096 block, two levels, order 255 (strips)": lambda: coder.decode(two_levels),
    "_chunks.decode, crafted 8192 x 8192 block, order 255": lambda: chunks.decode(crafted, threads=threads),
}
out = {}
for name, call in cases.items():
    lat = []
    for _ in range(runs):
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        t0 = time.perf_counter()
        try:
            call()
            lat.append(None)
        except Alarm:
            lat.append(1e3 * (time.perf_counter() - t0 - 0.3))
    out[name] = lat
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    args = ap.parse_args()
    tests = str(Path(__file__).resolve().parent.parent / "tests")
    print("| threads | call | median ms | largest ms |")
    print("|---|---|---|---|")
    for threads in args.threads:
        code = CHILD % {"tests": tests, "threads": threads, "runs": args.runs}
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        for name, lat in json.loads(run.stdout.splitlines()[-1]).items():
            done = sorted(x for x in lat if x is not None)
            if len(done) < len(lat):
                print(f"| {threads} | {name} | not interrupted in {len(lat) - len(done)} of {len(lat)} runs | |")
                continue
            print(f"| {threads} | {name} | {done[len(done) // 2]:.1f} | {done[-1]:.1f} |")


if __name__ == "__main__":
    main()
