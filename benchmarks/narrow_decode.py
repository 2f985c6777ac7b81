"""Decode speed of the 8- and 16-bit arrays of the real set (benchmarks/realdata.py) through the chunk
layer (morvex._chunks, as the adapters decode a chunk; into a new array and into a reused output)
against Zstandard level 3 on the same bytes, one thread, in MB/s of the arrays' own bytes: medians of
--runs runs, the codecs taking turns for --rounds rounds.

Usage: python benchmarks/narrow_decode.py [--rounds 3] [--runs 15]
"""

import argparse
import statistics
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import machine  # noqa: E402
import realdata  # noqa: E402
from chunk_types import median_time  # noqa: E402
from morvex import _chunks  # noqa: E402


def main() -> None:
    import zstandard

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    print(f"Machine: {machine.describe()}; one thread, median of {args.rounds} rounds of {args.runs} runs.  ")
    print("Command: `python benchmarks/narrow_decode.py`\n")
    print("| array | type | Morvex decode MB/s | into out | Zstandard 3 MB/s | Morvex / Zstandard |")
    print("|---|---|---:|---:|---:|---:|")
    wins = total = 0
    for r in realdata.REAL:
        a = r()
        if a.dtype.itemsize > 2:
            continue
        s = _chunks.encode(a, threads=1)
        z = zstandard.ZstdCompressor(level=3).compress(a.tobytes())
        dz = zstandard.ZstdDecompressor()
        out = np.empty_like(a)
        m, o, zs = [], [], []
        for _ in range(args.rounds):
            m.append(median_time(lambda: _chunks.decode(s, threads=1), args.runs))
            o.append(median_time(lambda: _chunks.decode(s, out=out, threads=1), args.runs))
            zs.append(median_time(lambda: dz.decompress(z), args.runs))
        mb = a.nbytes / 1e6
        rel = statistics.median(np.array(zs) / np.array(m))
        wins += rel >= 1
        total += 1
        print(f"| {r.key} | {a.dtype} | {mb / statistics.median(m):.0f} | {mb / statistics.median(o):.0f} | "
              f"{mb / statistics.median(zs):.0f} | {rel:.2f} |", flush=True)
    print(f"\nMorvex decodes at least as fast as Zstandard 3 on {wins} of {total} arrays.")


if __name__ == "__main__":
    main()
