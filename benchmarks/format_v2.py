"""Stream format 2 beside format 1 (its best layout), FLAC -8 and pcodec, one thread, one run.

    pip install ".[bench]" soundfile pcodec && python benchmarks/format_v2.py [--runs 5] [--quick]

The series arrays of the real set (benchmarks/realdata.py: single traces and channels x time
records) and the synthetic 4000 x 8000 sensor array. Format 1 is coded through the chunk layer
with every layout (auto, plain, fold, transpose) at the default settings and its smallest stream
is kept; format 2 with format=2. FLAC -8 (libsndfile, compression level 1.0) codes one mono stream
per channel at 16 or 24 bits, where the samples fit; pcodec one stream per channel at its default
level. Float records are quantized with the set's step first for the peers (Morvex gets the
floats and the step). Ratios are against the array in its own type; MB/s are of those bytes,
medians of --runs runs. Every stream is decoded and checked."""

from __future__ import annotations

import argparse
import io
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("MORVEX_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from datasets import sensor  # noqa: E402
from realdata import REAL  # noqa: E402

from morvex import _chunks  # noqa: E402


def timed(fn, runs):
    out, ts = None, []
    for _ in range(runs):
        t = time.perf_counter()
        out = fn()
        ts.append(time.perf_counter() - t)
    return out, statistics.median(ts)


def morvex_rows(a, step, runs):
    rows = {}
    best = None
    for layout in ("auto", "plain", "fold", "transpose"):
        try:
            s = _chunks.encode(a, step=step, layout=layout)
        except ValueError:
            continue
        if best is None or len(s) < len(best[1]):
            best = (layout, s)
    layout, _ = best
    for name, kw in ((f"v1 ({layout})", {"layout": layout}), ("v2", {"format": 2})):
        s, te = timed(lambda: _chunks.encode(a, step=step, **kw), runs)
        b, td = timed(lambda: _chunks.decode(s), runs)
        if step is None:
            assert np.array_equal(b, a), name
        else:
            assert np.abs(b.astype(np.float64) - a).max() <= step * 0.5000001, name
        rows["v1" if name.startswith("v1") else "v2"] = (name, len(s), te, td)
    return rows


def flac_row(ints, runs):
    try:
        import soundfile as sf
    except ImportError:
        return None
    lo, hi = int(ints.min()), int(ints.max())
    if -(1 << 15) <= lo and hi < (1 << 15):
        subtype, shift = "PCM_16", 0
    elif -(1 << 23) <= lo and hi < (1 << 23):
        subtype, shift = "PCM_24", 8
    else:
        return None
    chans = ints.reshape(1, -1) if ints.ndim == 1 else ints

    def enc():
        out = []
        for row in chans:
            f = io.BytesIO()
            data = row.astype(np.int16) if shift == 0 else (row.astype(np.int32) << 8)
            sf.write(f, data, 48000, format="FLAC", subtype=subtype, compression_level=1.0)
            out.append(f.getvalue())
        return out

    def dec(blobs):
        rows = []
        for b in blobs:
            x, _ = sf.read(io.BytesIO(b), dtype="int16" if shift == 0 else "int32")
            rows.append(x.astype(np.int64) >> shift)
        return np.stack(rows).reshape(ints.shape)

    blobs, te = timed(enc, runs)
    b, td = timed(lambda: dec(blobs), runs)
    assert np.array_equal(b, ints)
    return ("FLAC -8", sum(map(len, blobs)), te, td)


def pcodec_row(ints, runs):
    try:
        from pcodec import ChunkConfig, standalone
    except ImportError:
        return None
    chans = ints.reshape(1, -1) if ints.ndim == 1 else ints
    blobs, te = timed(lambda: [standalone.simple_compress(np.ascontiguousarray(r), ChunkConfig()) for r in chans], runs)
    b, td = timed(lambda: np.stack([standalone.simple_decompress(x) for x in blobs]).reshape(ints.shape), runs)
    assert np.array_equal(b, ints)
    return ("pcodec", sum(map(len, blobs)), te, td)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="the real set only")
    args = ap.parse_args()
    sets = []
    for r in REAL:
        if r.kind == "image":
            continue
        try:
            a = r()
        except ImportError as e:
            print(f"# {r.key}: skipped ({e})")
            continue
        sets.append((r.key, a, r.step if a.dtype.kind == "f" else None))
    if not args.quick:
        sets.append(("sensor", sensor(), None))
    print("| array | shape | type | v1 best layout | v1 | v2 | FLAC -8 | pcodec | "
          "v2 / v1 | v2 / FLAC | v2 / pcodec | decode MB/s v1, v2, FLAC, pcodec | encode MB/s v1, v2, FLAC, pcodec |")
    print("|" + "---|" * 13)
    for key, a, step in sets:
        ints = np.rint(a / step).astype(np.int32) if step else a
        rows = morvex_rows(a, step, args.runs)
        peers = [flac_row(ints, args.runs), pcodec_row(ints, args.runs)]
        n = a.nbytes
        all_rows = [rows["v1"], rows["v2"], *peers]
        ratio = [n / r[1] if r else None for r in all_rows]
        f = lambda x: "-" if x is None else f"{x:.3f}"  # noqa: E731
        rel = lambda i: "-" if ratio[i] is None else f"{ratio[1] / ratio[i]:.3f}"  # noqa: E731
        mbs = lambda k: ", ".join("-" if r is None else f"{n / r[k] / 1e6:.0f}" for r in all_rows)  # noqa: E731
        print(f"| {key} | {' x '.join(map(str, a.shape))} | {a.dtype} | {rows['v1'][0]} | "
              f"{f(ratio[0])} | {f(ratio[1])} | {f(ratio[2])} | {f(ratio[3])} | {rel(0)} | {rel(2)} | {rel(3)} | "
              f"{mbs(3)} | {mbs(2)} |", flush=True)


if __name__ == "__main__":
    main()
