"""Damage that must never pass as success: checksummed streams hit by every single-bit flip, random
2-bit errors, every cut and a block section swapped in from another stream (alone and with a flip of
the checksum section's id), decoded through the numcodecs codec, the command line (in process) and
the HDF5 filter (h5py, a damaged chunk written directly). Each decode either refuses the stream (an
error) or gives the original array back bit for bit in its type and shape ("harmless"); anything
else is "silent" damage, and the script exits with status 1 if there is any.

Usage: python benchmarks/damage.py [--pairs 100000] [--cli-pairs 2000] [--hdf5-pairs 2000] [--seed 1]
       [--front-ends numcodecs,cli,hdf5]

Streams (blocks of 16 x 64): the int16 (2, 3000) array of the trailer-cut report (4.3 KB), a float32
(24, 60) one with NaN (2.7 KB) and a lossless int32 one (7.3 KB), each with its checksum.
tests/test_damage.py runs the same cases, fewer of them. The command line is run in process, one
decode a file; HDF5 through h5py, each damaged chunk written directly over the dataset's one chunk.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import random
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from morvex import _chunks
from morvex.codecs import Morvex

Decode = Callable[[bytes], np.ndarray]


@dataclass(frozen=True)
class Case:
    name: str
    array: np.ndarray
    step: float | None

    @property
    def codec(self) -> Morvex:
        return Morvex(step=self.step, blocksize=(16, 64))

    @property
    def stream(self) -> bytes:
        return bytes(self.codec.encode(self.array))


def cases() -> list[Case]:
    rng = np.random.default_rng(7)
    f = (rng.normal(size=(24, 60)) * 3).astype(np.float32)
    f[5, 10:20] = np.nan
    wave = (np.sin(np.arange(40 * 100) / 7.0) * 3000 + rng.normal(size=4000) * 40).astype(np.int32)
    return [
        Case("int16 (2, 3000)", np.arange(6000, dtype=np.int16).reshape(2, 3000), None),
        Case("float32 (24, 60), NaN", f, 0.01),
        Case("int32 (40, 100)", wave.reshape(40, 100), None),
    ]


# ---- the damage ---------------------------------------------------------------------------------


def flip(stream: bytes, *bits: int) -> bytes:
    s = bytearray(stream)
    for b in bits:
        s[b >> 3] ^= 1 << (b & 7)
    return bytes(s)


def single_flips(stream: bytes) -> Iterator[bytes]:
    for b in range(8 * len(stream)):
        yield flip(stream, b)


def random_pairs(stream: bytes, n: int, seed: int) -> Iterator[bytes]:
    rng = random.Random(seed)
    bits = 8 * len(stream)
    for _ in range(n):
        yield flip(stream, *rng.sample(range(bits), 2))


def cuts(stream: bytes) -> Iterator[bytes]:
    for n in range(len(stream)):
        yield stream[:n]


def swapped_sections(case: Case) -> Iterator[bytes]:
    """The block section of another stream of the same shape and type put in place of this one's
    (with its length field), then the same with each bit of the checksum section's id flipped."""
    mine, other = case.stream, Case(case.name, case.array[::-1].copy(), case.step).stream
    m, o = _chunks.info(mine), _chunks.info(other)
    # The u32 section length sits right before the section.
    swapped = (mine[: m["section_offset"] - 4] + other[o["section_offset"] - 4 : o["container_size"]]
               + mine[m["container_size"] :])
    yield swapped
    for bit in range(8):
        yield flip(swapped, 8 * (len(swapped) - 22) + bit)


# ---- the front ends -----------------------------------------------------------------------------


def numcodecs_decode(case: Case) -> Decode:
    codec = case.codec
    return lambda s: np.asarray(codec.decode(s))


def cli_decode(case: Case, tmp: str) -> Decode:
    from morvex import cli

    src, dst = os.path.join(tmp, "in.mvx"), os.path.join(tmp, "out.npy")

    def decode(s: bytes) -> np.ndarray:
        with open(src, "wb") as f:
            f.write(s)
        with contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(["decompress", src, dst, "-f", "-q"])
        if status != 0:
            raise ValueError(f"exit status {status}")
        return np.load(dst)

    return decode


def hdf5_decode(case: Case, tmp: str) -> Decode:
    import h5py

    import morvex.hdf5

    path = os.path.join(tmp, "d.h5")
    a = case.array
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=a, chunks=a.shape, **morvex.hdf5.Morvex(step=case.step, blocksize=(16, 64)))
    f = h5py.File(path, "r+")
    d = f["x"]

    def decode(s: bytes) -> np.ndarray:
        d.id.write_direct_chunk((0,) * a.ndim, s)
        try:
            return d[...]
        except OSError as e:
            raise ValueError(str(e)) from None

    return decode


# ---- the count ----------------------------------------------------------------------------------


def classify(decode: Decode, damaged: Iterator[bytes], original: np.ndarray) -> Counter[str]:
    """refused / harmless / silent for each damaged stream."""
    bits = original.view(np.uint8)
    out: Counter[str] = Counter()
    for s in damaged:
        try:
            back = decode(s)
        except ValueError:
            out["refused"] += 1
            continue
        same = back.dtype == original.dtype and back.shape == original.shape and np.array_equal(back.view(np.uint8), bits)
        out["harmless" if same else "silent"] += 1
    return out


def run(front_ends: list[str], pairs: dict[str, int], seed: int, report: Callable[[str], None] = print) -> int:
    """Every case through every front end; returns the number of silent decodes."""
    silent = 0
    with tempfile.TemporaryDirectory() as tmp:
        for case in cases():
            stream = case.stream
            makers: dict[str, Callable[[], Decode]] = {
                "numcodecs": lambda: numcodecs_decode(case),
                "cli": lambda: cli_decode(case, tmp),
                "hdf5": lambda: hdf5_decode(case, tmp),
            }
            for fe in front_ends:
                decode = makers[fe]()
                original = decode(stream)
                damage = {
                    "single-bit flips": single_flips(stream),
                    f"random 2-bit errors ({pairs[fe]})": random_pairs(stream, pairs[fe], seed),
                    "cuts": cuts(stream),
                    "swapped block section (+ id flips)": swapped_sections(case),
                }
                for kind, damaged in damage.items():
                    t0 = time.perf_counter()
                    c = classify(decode, damaged, original)
                    silent += c["silent"]
                    report(f"| {case.name} | {len(stream)} | {fe} | {kind} | {c['refused']} | {c['harmless']} | "
                           f"{c['silent']} | {time.perf_counter() - t0:.1f} s |")
    return silent


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--pairs", type=int, default=100_000, help="random 2-bit errors per stream (numcodecs)")
    p.add_argument("--cli-pairs", type=int, default=2_000)
    p.add_argument("--hdf5-pairs", type=int, default=2_000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--front-ends", default="numcodecs,cli,hdf5")
    args = p.parse_args(argv)
    print("| stream | bytes | front end | damage | refused | harmless | silent | time |")
    print("|---|---|---|---|---|---|---|---|")
    pairs = {"numcodecs": args.pairs, "cli": args.cli_pairs, "hdf5": args.hdf5_pairs}
    silent = run(args.front_ends.split(","), pairs, args.seed)
    print(f"silent: {silent}")
    return 1 if silent else 0


if __name__ == "__main__":
    sys.exit(main())
