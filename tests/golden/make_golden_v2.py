"""Writes the golden streams of stream format 2 (tests/golden/format2/) and the digests of what
they decode to (expected.json). Run it only for a deliberate change of what format 2 writes, and
say so in the commit: these files pin the format.

    python tests/golden/make_golden_v2.py

Every input comes from integer arithmetic alone, so it is the same on every machine."""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent / "format2"


def _trace(n: int, seed: int) -> np.ndarray:
    """A recording-like integer series: two slow integer oscillations plus bounded noise."""
    t = np.arange(n, dtype=np.int64)
    tri = lambda period: np.abs((t * 2 + seed) % (2 * period) - period) - period // 2  # noqa: E731
    noise = (t * 7919 + seed * 104729) % 97 - 48
    return 40 * tri(400) + 13 * tri(37) + noise


def trace_int32() -> np.ndarray:
    return _trace(6000, 1).astype(np.int32)


def channels_int16() -> np.ndarray:
    a = np.stack([_trace(3000, s) for s in range(4)] + [np.zeros(3000, np.int64)])
    a[2] *= 4  # a channel whose low bits are unused
    a[4] = a[0] - a[1] // 2  # a channel derived from two others (the joint stage)
    return a.astype(np.int16)


def time_by_channel_uint16() -> np.ndarray:
    return (np.stack([_trace(2500, s) for s in (5, 6)], axis=1) + 30000).astype(np.uint16)


def raw_uint8() -> np.ndarray:
    i = np.arange(40 * 50, dtype=np.int64)
    return ((i * 1103515245 + 12345) >> 7 & 0xFF).reshape(40, 50).astype(np.uint8)


def constant_int32() -> np.ndarray:
    return np.zeros((1000, 1000), dtype=np.int32)


def segments_int32() -> np.ndarray:
    """A channel long enough to be cut into 8 segments: steps every 1024 samples on a slow ramp,
    with a spike every 997 samples."""
    t = np.arange(70000, dtype=np.int64)
    return ((t >> 10) * 37 % 500 + t // 64 + (t % 997 == 0) * 3).astype(np.int32)


def float32_step() -> np.ndarray:
    return (np.stack([_trace(2000, s) for s in (7, 8)]) / 7.0).astype(np.float32)


# name: (input, encode keywords)
CASES = {
    "trace_int32": (trace_int32, {}),
    "channels_int16": (channels_int16, {}),
    "time_by_channel_uint16": (time_by_channel_uint16, {}),
    "raw_uint8": (raw_uint8, {}),
    "constant_int32": (constant_int32, {}),
    "segments_int32": (segments_int32, {"checksum": False}),
    "float32_step": (float32_step, {"step": 0.01}),
}


def encode(name: str) -> bytes:
    from morvex import _chunks

    make, kw = CASES[name]
    return bytes(_chunks.encode(make(), format=2, **kw))


def digest(a: np.ndarray) -> dict[str, object]:
    return {"dtype": a.dtype.name, "shape": list(a.shape), "sha256": hashlib.sha256(a.tobytes()).hexdigest()}


def main() -> None:
    from morvex import _chunks

    HERE.mkdir(exist_ok=True)
    expected = {}
    for name in CASES:
        s = encode(name)
        (HERE / f"{name}.mvx").write_bytes(s)
        expected[name] = digest(_chunks.decode(s))
        print(f"{name}: {len(s)} bytes")
    (HERE / "expected.json").write_text(json.dumps(expected, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
