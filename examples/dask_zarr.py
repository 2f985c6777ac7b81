"""Write a Dask array to Zarr through the Morvex codec on a cluster of worker processes, read it
back and compare.

    python examples/dask_zarr.py [--store PATH] [--workers 2] [--morvex-threads 2]

Needs the test or dask extra: pip install ".[dask]".

Sizing, in short (see docs/guide/zarr-dask.md, "Sizing chunks, blocks and threads"):
- Zarr hands the codec one chunk per call. Inside a chunk the blocks (`blocksize`) are coded in
  parallel on Morvex's worker pool; across chunks the parallelism comes here from Dask worker
  *processes*, one thread each. (The codec releases the interpreter lock while it codes, so
  several threads per worker would code chunks at once too, sharing that worker's pool.)
- A chunk should hold several blocks for the pool to share: here chunks of 1000 x 1500 and
  blocks of 500 x 750 give 4 blocks per chunk (the edge chunks of 500 columns, padded by Zarr to
  the full chunk shape, too).
- Each worker process builds its own pool on its first chunk, with MORVEX_THREADS threads (the
  codec's threads=0 reads it). Set it in the worker environment so that workers x MORVEX_THREADS
  does not exceed the cores; LocalCluster passes `env` to its worker processes.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
import zarr
from dask.distributed import Client, LocalCluster

from morvex.zarr import MorvexCodec

SHAPE = (4000, 8000)
CHUNKS = (1000, 1500)  # 8000 is not a multiple of 1500: the last chunk column is an edge chunk
BLOCKSIZE = (500, 750)


def sample(i: npt.NDArray[Any], j: npt.NDArray[Any]) -> npt.NDArray[np.int32]:
    """Integer test signal from row and column indices: a wavefront crossing the rows, a
    per-row offset and hashed noise, the same on every machine."""
    i = i.astype(np.int64)
    j = j.astype(np.int64)
    wave = np.abs((4 * j - 3 * i) % 1000 - 500) * 8
    offset = (i * 2654435761) % 40000 - 20000
    noise = ((i * 1103515245 + j * 12345) >> 7) % 51 - 25
    out: npt.NDArray[np.int32] = (wave + offset + noise).astype(np.int32)
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--store", help="Zarr store directory (default: a temporary one, removed afterwards)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--morvex-threads", type=int, default=2, help="MORVEX_THREADS of each worker")
    args = parser.parse_args(argv)

    tmp = None if args.store else tempfile.mkdtemp(prefix="morvex-dask-")
    store = args.store or os.path.join(tmp or ".", "sample.zarr")
    try:
        with LocalCluster(
            processes=True,
            n_workers=args.workers,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            env={"MORVEX_THREADS": str(args.morvex_threads)},
        ) as cluster, Client(cluster) as client:
            seen = client.run(lambda: os.environ.get("MORVEX_THREADS"))
            print(f"cluster: {len(seen)} worker processes, MORVEX_THREADS={sorted(set(seen.values()))}")

            x = da.fromfunction(sample, shape=SHAPE, chunks=CHUNKS, dtype=np.int32)
            z = zarr.create_array(
                store=store,
                shape=SHAPE,
                chunks=CHUNKS,
                dtype="int32",
                serializer=MorvexCodec(blocksize=BLOCKSIZE),
                compressors=None,
                overwrite=True,
            )
            # One task per Dask chunk, each writing whole Zarr chunks: no two tasks touch the same
            # chunk, so no lock is needed. (x.to_zarr would first rechunk to Dask's "auto" size,
            # here a single 128 MB chunk coded by a single worker.)
            t0 = time.perf_counter()
            da.store(x, z, lock=False)
            t_write = time.perf_counter() - t0

            t0 = time.perf_counter()
            back = da.from_zarr(store)
            equal = bool((back == x).all().compute())
            t_read = time.perf_counter() - t0

        stored = sum(
            os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(store) for f in files if f != "zarr.json"
        )
        raw = int(np.prod(SHAPE)) * 4
        print(f"wrote {SHAPE[0]} x {SHAPE[1]} int32 in {t_write:.2f} s, read and compared in {t_read:.2f} s")
        print(f"stored {stored / 1e6:.1f} MB for {raw / 1e6:.1f} MB raw (ratio {raw / stored:.2f})")
        print("round trip: " + ("identical" if equal else "MISMATCH"))
        return 0 if equal else 1
    finally:
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
