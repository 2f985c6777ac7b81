"""Format 1, format 2 and pcodec decoding (and the two formats encoding) in alternating rounds in one
process, on the series arrays of the real set, one thread.

    pip install ".[bench]" && python benchmarks/decode_rounds.py [--rounds 15]

benchmarks/compare.py runs each codec in a fresh process; on a loaded machine two processes can
differ by 2-3x on the same stream, as the scheduler places them. Here every round times each
call once after the other, so all of them meet the same load, and the quotients are the figures
to quote. Format 1 is the numcodecs codec at its defaults, format 2 the same with format=2; pcodec
codes one stream per channel, float records quantized at the set's step first (Morvex gets the
floats and the step). MB/s are of the array's own bytes, medians over the rounds; a call on a
small array is repeated within its round so that each timing covers about 200,000 samples."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import machine  # noqa: E402
from realdata import REAL  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    from pcodec import ChunkConfig, standalone

    from morvex.codecs import Morvex

    print(f"Machine: {machine.describe()}, NumPy {np.__version__}  ")
    print(f"Run: {time.strftime('%Y-%m-%d %H:%M')}, {args.rounds} rounds  ")
    print(f"Load average at the start: {machine.load()}\n")
    print("| array | decode MB/s v1, v2, pcodec | v2 / v1 | v2 / pcodec | encode MB/s v1, v2 | v2 / v1 |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in REAL:
        if r.kind == "image":
            continue
        a = r()
        step = r.step if a.dtype.kind == "f" else None
        ints = np.rint(a / step).astype(np.int32) if step else a
        chans = [np.ascontiguousarray(x) for x in (ints.reshape(1, -1) if ints.ndim == 1 else ints)]
        v1, v2 = Morvex(step=step, threads=1), Morvex(step=step, threads=1, format=2)
        s1, s2 = v1.encode(a), v2.encode(a)
        config = ChunkConfig()
        pc = [standalone.simple_compress(x, config) for x in chans]
        assert all(np.array_equal(standalone.simple_decompress(b), x) for b, x in zip(pc, chans))
        calls = [lambda: v1.decode(s1), lambda: v2.decode(s2), lambda: [standalone.simple_decompress(b) for b in pc],
                 lambda: v1.encode(a), lambda: v2.encode(a)]
        repeat = max(1, 200_000 // a.size)
        times: list[list[float]] = [[] for _ in calls]
        for call in calls:
            call()  # warm-up
        for _ in range(args.rounds):
            for i, call in enumerate(calls):
                t = time.perf_counter()
                for _ in range(repeat):
                    call()
                times[i].append((time.perf_counter() - t) / repeat)
        mbs = [a.nbytes / float(np.median(t)) / 1e6 for t in times]
        print(f"| {r.key} | {mbs[0]:.0f}, {mbs[1]:.0f}, {mbs[2]:.0f} | {mbs[1] / mbs[0]:.2f} | {mbs[1] / mbs[2]:.2f} | "
              f"{mbs[3]:.0f}, {mbs[4]:.0f} | {mbs[4] / mbs[3]:.2f} |", flush=True)
    print(f"\nLoad average at the end: {machine.load()}")


if __name__ == "__main__":
    main()
