"""Damage never passes as success: checksummed streams hit by bit flips, 2-bit errors, cuts and a
swapped block section are refused or decode to the original bit for bit, through the numcodecs
codec, the command line and the HDF5 filter. benchmarks/damage.py runs the same cases at full
size (every flip, 100,000 random pairs); here a sample of each keeps the run short."""

import importlib.util
import itertools
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("damage", ROOT / "benchmarks" / "damage.py")
damage = sys.modules["damage"] = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(damage)

CASES = damage.cases()


def _sample(it, step):
    return itertools.islice(it, 0, None, step)


@pytest.mark.parametrize("front_end", ["numcodecs", "cli", "hdf5"])
@pytest.mark.parametrize("case", CASES[:2], ids=lambda c: c.name)
def test_damage_is_refused_or_harmless(tmp_path, front_end, case):
    if front_end == "hdf5":
        pytest.importorskip("h5py")
    decode = {"numcodecs": lambda: damage.numcodecs_decode(case), "cli": lambda: damage.cli_decode(case, str(tmp_path)),
              "hdf5": lambda: damage.hdf5_decode(case, str(tmp_path))}[front_end]()
    stream = case.stream
    original = decode(stream)
    # Every flip of the trailer (checksum, its id, the footer's flags) and of the bytes before it,
    # a sample of the rest; 2-bit errors; every cut; the swapped section with each id flip.
    tail = 8 * (len(stream) - 80)
    damaged = [
        *(damage.flip(stream, b) for b in range(tail, 8 * len(stream))),
        *_sample(damage.single_flips(stream), 7 if front_end == "numcodecs" else 61),
        *damage.random_pairs(stream, 400 if front_end == "numcodecs" else 60, seed=3),
        *_sample(damage.cuts(stream), 1 if front_end == "numcodecs" else 37),
        stream[: damage._chunks.info(stream)["container_size"]],  # the whole trailer cut off
        *damage.swapped_sections(case),
    ]
    counts = damage.classify(decode, iter(damaged), original)
    assert counts["silent"] == 0, counts
    assert counts["refused"] > 0.9 * len(damaged), counts
