"""The chunk layer (morvex._chunks, the adapters' entry point) against MorvexCoder on the same values,
for every sample type: the chunk in its own type through the chunk layer, its int32 (lossless) or
float64 (uniform, step 0.5) copy through MorvexCoder, one process, one thread by default. The chunk
layer's container is checked to be MorvexCoder's stream byte for byte. Prints, per type, the chunk
layer's time over MorvexCoder's (encode, decode into a new array, decode into a reused output), the
median of the ratios of --rounds alternating rounds (each a median of --runs runs), and the chunk
layer's speed in MB/s of the chunk's own bytes.

Usage: python benchmarks/chunk_types.py [--shape 2048x2048] [--threads 1] [--rounds 3] [--runs 11]
"""

import argparse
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


def cases(rows: int, cols: int) -> list[tuple[str, np.ndarray]]:
    """One smooth image scaled into each type's range (12 bits for uint16, 20 for the 32-bit
    integers, a 0.5 grid of 12 bits for the floats)."""
    img = datasets.image(rows, cols).astype(np.int64)
    span = max(1, int(img.max() - img.min()))

    def scaled(top: int) -> np.ndarray:
        return (img - img.min()) * top // span

    return [("int8", (scaled(255) - 128).astype(np.int8)), ("uint8", scaled(255).astype(np.uint8)),
            ("int16", (scaled(65535) - 32768).astype(np.int16)), ("uint16", scaled(4095).astype(np.uint16)),
            ("int32", scaled(2**20).astype(np.int32)), ("uint32", scaled(2**20).astype(np.uint32)),
            ("float32", (scaled(4095) * 0.5).astype(np.float32)), ("float64", scaled(4095) * 0.5)]


def median_time(f, runs: int) -> float:
    ts = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t0)
    return statistics.median(ts)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shape", default="2048x2048")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=11)
    args = ap.parse_args()
    rows, cols = map(int, args.shape.split("x"))
    th = args.threads
    coder = MorvexCoder(th)
    print(f"Machine: {machine.describe()}; {args.shape}, {th} thread(s), median of {args.rounds} rounds of "
          f"{args.runs} runs.  ")
    print(f"Command: `python benchmarks/chunk_types.py --shape {args.shape} --threads {th}`\n")
    print("| type | encode | decode | decode into out | chunk layer encode MB/s | decode MB/s |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, a in cases(rows, cols):
        step = 0.5 if a.dtype.kind == "f" else None
        w = a.astype(np.float64 if step else np.int32)
        q = Quantizer.Uniform(step) if step else Quantizer.Lossless()
        s = _chunks.encode(a, step=step, threads=th)
        ms = coder.encode(w, q, (1000, 1000))
        assert s[: len(ms)] == ms, name
        out = np.empty_like(a)
        t = {k: [] for k in ("ce", "me", "cd", "md", "co")}
        for _ in range(args.rounds):  # the two take turns, so both see the same load
            t["ce"].append(median_time(lambda: _chunks.encode(a, step=step, threads=th), args.runs))
            t["me"].append(median_time(lambda: coder.encode(w, q, (1000, 1000)), args.runs))
            t["cd"].append(median_time(lambda: _chunks.decode(s, threads=th), args.runs))
            t["md"].append(median_time(lambda: coder.decode(ms), args.runs))
            t["co"].append(median_time(lambda: _chunks.decode(s, out=out, threads=th), args.runs))

        def ratio(x: str, y: str) -> float:
            return statistics.median(np.array(t[x]) / np.array(t[y]))

        mb = a.nbytes / 1e6
        print(f"| {name} | {ratio('ce', 'me'):.3f} | {ratio('cd', 'md'):.3f} | {ratio('co', 'md'):.3f} | "
              f"{mb / statistics.median(t['ce']):.0f} | {mb / statistics.median(t['cd']):.0f} |", flush=True)
    print("\nTimes are the chunk layer's over MorvexCoder's on the same values (1.000: as fast).")


if __name__ == "__main__":
    main()
