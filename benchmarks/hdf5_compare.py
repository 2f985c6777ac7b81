"""HDF5 filters compared through h5py: Morvex beside gzip and hdf5plugin's Zstandard and Blosc.

In:  the 4000 x 8000 int32 sensor array of datasets.py (channels x time), written as a chunked
     dataset (1000 x 1000 chunks) and read back whole, once per filter, in the same run.
Out: a Markdown table (benchmarks/results/hdf5.md) and the figures as JSON (hdf5.json): ratio
     (raw bytes / stored bytes) and write and read MB/s of raw data, medians of --runs runs.

Every filter runs on one thread (MORVEX_THREADS=1, BLOSC_NTHREADS=1), as HDF5 calls it. The file
lives in a temporary directory, so what is timed is mostly the filter plus HDF5's chunk handling.

    pip install ".[bench]" && python benchmarks/hdf5_compare.py [--runs 5] [--rows 4000 --cols 8000]
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("MORVEX_THREADS", "1")
os.environ.setdefault("BLOSC_NTHREADS", "1")

import h5py  # noqa: E402
import hdf5plugin  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import datasets  # noqa: E402
import morvex.hdf5  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"


def filters() -> dict[str, dict]:
    return {
        "Morvex (lossless)": morvex.hdf5.Morvex(),
        "gzip 4": {"compression": "gzip", "compression_opts": 4},
        "gzip 4 + shuffle": {"compression": "gzip", "compression_opts": 4, "shuffle": True},
        "Zstd 3 (hdf5plugin)": dict(hdf5plugin.Zstd(clevel=3)),
        "Blosc lz4 5 shuffle (hdf5plugin)": dict(hdf5plugin.Blosc(cname="lz4", clevel=5,
                                                                  shuffle=hdf5plugin.Blosc.SHUFFLE)),
        "Blosc zstd 5 bitshuffle (hdf5plugin)": dict(hdf5plugin.Blosc(cname="zstd", clevel=5,
                                                                      shuffle=hdf5plugin.Blosc.BITSHUFFLE)),
    }


def median_time(call, runs: int) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def measure(name: str, kwargs: dict, data: np.ndarray, chunks: tuple[int, int], runs: int, tmp: Path) -> dict:
    path = tmp / "bench.h5"

    def write():
        with h5py.File(path, "w") as f:
            f.create_dataset("a", data=data, chunks=chunks, **kwargs)

    def read():
        with h5py.File(path) as f:
            back = f["a"][:]
        return back

    write()  # warm-up, and the file the reads use
    with h5py.File(path) as f:
        stored = f["a"].id.get_storage_size()
    back = read()
    assert np.array_equal(back, data), name
    t_write = median_time(write, runs)
    t_read = median_time(read, runs)
    mb = data.nbytes / 1e6
    return {"filter": name, "ratio": data.nbytes / stored, "write_mb_s": mb / t_write, "read_mb_s": mb / t_read,
            "stored_bytes": stored}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--cols", type=int, default=8000)
    ap.add_argument("--chunk", type=int, default=1000)
    ap.add_argument("--out", type=Path, default=RESULTS)
    args = ap.parse_args()

    data = datasets.sensor(args.rows, args.cols)
    chunks = (args.chunk, args.chunk)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, kwargs in filters().items():
            r = measure(name, kwargs, data, chunks, args.runs, Path(tmp))
            results.append(r)
            print(f"{name:40s} ratio {r['ratio']:6.3f}  write {r['write_mb_s']:8.1f} MB/s  "
                  f"read {r['read_mb_s']:8.1f} MB/s", flush=True)

    info = {"date": time.strftime("%Y-%m-%d"), "runs": args.runs, "shape": list(data.shape), "chunks": list(chunks),
            "h5py": h5py.__version__, "hdf5": h5py.version.hdf5_version, "hdf5plugin": hdf5plugin.version,
            "machine": platform.machine(), "python": platform.python_version()}
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "hdf5.json").write_text(json.dumps({"info": info, "results": results}, indent=2) + "\n")
    base = next(r for r in results if r["filter"] == "gzip 4")
    lines = [
        f"HDF5 filters through h5py {info['h5py']} (HDF5 {info['hdf5']}, hdf5plugin {info['hdf5plugin']}): "
        f"{data.shape[0]} x {data.shape[1]} int32 sensor array, {chunks[0]} x {chunks[1]} chunks, one thread, "
        f"median of {args.runs} runs, {info['date']}.",
        "",
        "| filter | ratio | write MB/s | read MB/s | write vs gzip 4 | read vs gzip 4 |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for r in results:
        lines.append(f"| {r['filter']} | {r['ratio']:.3f} | {r['write_mb_s']:.0f} | {r['read_mb_s']:.0f} | "
                     f"{r['write_mb_s'] / base['write_mb_s']:.2f}x | {r['read_mb_s'] / base['read_mb_s']:.2f}x |")
    (args.out / "hdf5.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
