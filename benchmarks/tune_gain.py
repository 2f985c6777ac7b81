"""What morvex.tune gains over the default parameters, and what it costs.

For every array of the real set (benchmarks/realdata.py) and a few large synthetic ones:
the numcodecs codec's stream size at its defaults (levels 1, order 1, blocks 1000 x 1000), with
blocksize="auto", levels="auto", order="auto" (the tuner on a window of the array: block size,
levels, order and the taps' coefficient range; the codec keeps the defaults' stream where the
choice codes the whole array larger), and the best of an exhaustive sweep on the whole array
(levels 0-4 x orders 1, 2, 4, 8, 16 x the tuner's coefficient ranges); the tuner's time and the
"auto" encode's time against one encode at the defaults (medians of --runs runs, measured
alternately in one process). Ratios are against the data in its own type.

    python benchmarks/tune_gain.py                 # writes benchmarks/results/tune_gain.md
    python benchmarks/tune_gain.py --keys kw1 moon
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import datasets  # noqa: E402
import realdata  # noqa: E402

import morvex  # noqa: E402
from morvex._coding import ChunkParams, encode_chunk  # noqa: E402
from morvex.codecs import Morvex  # noqa: E402
from morvex.tuning import COEF_RANGES  # noqa: E402


def machine() -> str:
    import subprocess

    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        model = next(line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Model name:"))
    except (OSError, subprocess.CalledProcessError, StopIteration):
        model = platform.processor() or "unknown CPU"
    return f"{model}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.0f}"


def synthetic() -> list[tuple[str, np.ndarray, float]]:
    return [
        ("synthetic sensor 1000x2000 (int32)", datasets.sensor(1000, 2000), 8.0),
        ("synthetic sensor 2000x4000 (int32)", datasets.sensor(2000, 4000), 8.0),
        ("synthetic sensor 4000x8000 (int32)", datasets.sensor(4000, 8000), 8.0),
        ("synthetic image 2048x2048 (int32)", datasets.image(2048, 2048), 8.0),
        ("synthetic image 4096x4096 (int32)", datasets.image(4096, 4096), 8.0),
    ]


def measure(name: str, a: np.ndarray, step: float, runs: int) -> dict:
    step_or_none = step if a.dtype.kind == "f" else None
    default = Morvex(step=step_or_none, threads=1)
    d_bytes = len(default.encode(a))
    t = morvex.tune(a, step=step_or_none, blocksize="auto", threads=1)
    tuned = Morvex(step=step_or_none, blocksize="auto", levels="auto", order="auto", threads=1)
    stream, (t_bs, t_lv, t_od, t_cr) = tuned._params.encode_tuned(a)
    t_bytes = len(stream)
    p = ChunkParams.checked(step=step_or_none, threads=1)
    sweep = {(lv, od, cr): len(encode_chunk(a, p, (1000, 1000), lv, od, cr))
             for lv in range(5) for od in (1, 2, 4, 8, 16) for cr in COEF_RANGES}
    (blv, bod, bcr), b_bytes = min(sweep.items(), key=lambda kv: kv[1])
    enc, tun, aut = [], [], []
    for _ in range(runs):  # alternate, so all see the same machine load
        t0 = time.perf_counter()
        default.encode(a)
        enc.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        morvex.tune(a, step=step_or_none, blocksize="auto", threads=1)
        tun.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        tuned.encode(a)
        aut.append(time.perf_counter() - t0)
    e, u, v = statistics.median(enc), statistics.median(tun), statistics.median(aut)
    return {
        "name": name, "shape": a.shape, "dtype": a.dtype.name, "raw": a.nbytes,
        "default": a.nbytes / d_bytes, "tuned": a.nbytes / t_bytes,
        "tuned setting": (t_lv, t_od, rng(t_cr), t_bs), "window choice": (t.levels, t.order, rng(t.coef_range), t.blocksize),
        "best": a.nbytes / b_bytes, "best setting": (blv, bod, rng(bcr)), "gain": d_bytes / t_bytes,
        "best gain": d_bytes / b_bytes, "encode ms": e * 1e3, "tune ms": u * 1e3, "cost": u / e,
        "auto cost": v / e,
        "window": t.sample_shape,
    }


def rng(coef_range: tuple[float, float]) -> str:
    """A coefficient range as the tables print it: '' for the default, else 'c2.5' (symmetric)."""
    lo, hi = coef_range
    return "" if coef_range == COEF_RANGES[0] else f"c{hi:g}" if lo == -hi else f"c[{lo:g},{hi:g}]"


def setting(s: tuple) -> str:
    """L<levels> o<order>, then the range when not the default and the blocks when not 1000 x 1000."""
    blocks = f" b{s[3][0]}x{s[3][1]}" if len(s) > 3 and tuple(s[3]) != (1000, 1000) else ""
    return f"L{s[0]} o{s[1]}" + (f" {s[2]}" if s[2] else "") + blocks


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keys", nargs="*", help="realdata keys (default: all), 'synthetic' for the large arrays")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--out", type=Path, default=HERE / "results" / "tune_gain.md")
    args = ap.parse_args()
    keys = args.keys or [r.key for r in realdata.REAL] + ["synthetic"]
    arrays = []
    for k in keys:
        if k == "synthetic":
            arrays += synthetic()
        else:
            r = realdata.BY_KEY[k]
            arrays.append((f"{r.title} [{r.key}]", r(), r.step))
    rows = []
    for name, a, step in arrays:
        row = measure(name, a, step, args.runs)
        rows.append(row)
        print(f"{name:55s} default {row['default']:6.3f}  tuned {row['tuned']:6.3f} {setting(row['tuned setting'])}  "
              f"best {row['best']:6.3f} {setting(row['best setting'])}  "
              f"gain {row['gain']:.3f} (best {row['best gain']:.3f})  tune {row['tune ms']:.1f} ms = "
              f"{row['cost']:.2f} encodes (auto encode {row['auto cost']:.2f})", flush=True)
    gains = [r["gain"] for r in rows]
    losers = [r["name"] for r in rows if r["gain"] < 1.0]
    lines = [
        f"Machine: {machine()}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}; one thread; median of {args.runs} alternating runs.  ",
        "Command: `python benchmarks/tune_gain.py`",
        "",
        "Ratios against the data's own type. *tuned*: `blocksize=\"auto\", levels=\"auto\", order=\"auto\"` "
        "(morvex.tune on a window of the array, then the whole array coded with its choice, or with the defaults "
        "where those code it smaller: *window chose* shows the tuner's choice where it was not kept); *best*: "
        "exhaustive sweep on the whole array at blocks 1000 x 1000 (levels 0-4 x orders 1, 2, 4, 8, 16 x "
        "coefficient ranges [-1.5, 1.5] and [-2.5, 2.5]); *c2.5*: the taps' range [-2.5, 2.5] (else the default "
        "[-1.5, 1.5]); *bRxC*: blocks R x C (else 1000 x 1000); *tune cost*: tuner time over one encode at the "
        "defaults; *auto cost*: the \"auto\" encode (tuner, encode, and the defaults' encode where the window "
        "was not the whole array) over one encode at the defaults.",
        "",
        "| array | shape | default | tuned | window chose | best | gain | best gain | window | tune ms "
        "| tune cost | auto cost |",
        "|---|---|---:|---:|---|---:|---:|---:|---|---:|---:|---:|",
    ]
    for r in rows:
        kept = r["window choice"] == r["tuned setting"]
        lines.append(
            f"| {r['name']} | {' x '.join(map(str, r['shape']))} {r['dtype']} | {r['default']:.3f} | "
            f"{r['tuned']:.3f} ({setting(r['tuned setting'])}) | {'' if kept else setting(r['window choice'])} | "
            f"{r['best']:.3f} ({setting(r['best setting'])}) | {r['gain']:.3f} | {r['best gain']:.3f} | "
            f"{' x '.join(map(str, r['window']))} | {r['tune ms']:.1f} | {r['cost']:.2f} | {r['auto cost']:.2f} |"
        )
    lines += ["", f"Gain over the defaults: median {statistics.median(gains):.3f}, range {min(gains):.3f} to "
              f"{max(gains):.3f}; " + ("no array loses." if not losers else "below the defaults: " + ", ".join(losers) + ".")]
    print(lines[-1])
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
