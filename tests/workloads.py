"""Arrays and coding jobs shared by the process-layout tests; importable by
spawned worker processes (they find it on the parent's sys.path)."""

import numpy as np

from helpers import wave_array
from morvex.compute import MorvexCoder, Quantizer

# (blocksize, levels, order) sets: several blocks each, so the pool has work.
PARAMS = [((16, 16), 1, 1), ((7, 13), 0, 2), ((32, 24), 3, 4), ((50, 9), 2, 0)]


def array(seed: int) -> np.ndarray:
    rows, cols = 40 + seed % 7 * 9, 30 + seed % 5 * 11
    return wave_array(rows, cols, seed, amplitude=2000, period=5.0 + seed % 3, drift=0.3, noise=25, offsets=9000)


def job(seed: int, threads: int = 1) -> tuple[bytes, bytes]:
    """Encodes array(seed) losslessly and its float version uniformly, checks
    both decodes, and returns the two streams."""
    coder = MorvexCoder(threads)
    a = array(seed)
    blocksize, levels, order = PARAMS[seed % len(PARAMS)]
    s = coder.encode(a, Quantizer.Lossless(), blocksize, levels, order)
    if not np.array_equal(coder.decode(s), a):
        raise AssertionError(f"lossless round trip of array {seed}")
    x = a / 3.0
    u = coder.encode(x, Quantizer.Uniform(0.5), blocksize, levels, order)
    y = coder.decode(u)
    if y.dtype != np.float64 or np.abs(y - x).max() > 0.25 + 1e-9:
        raise AssertionError(f"uniform round trip of array {seed}")
    return s, u


def decode_all(streams: list[bytes], threads: int = 1) -> list[np.ndarray]:
    coder = MorvexCoder(threads)
    return [coder.decode(s) for s in streams]
