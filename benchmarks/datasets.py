"""Datasets of the peer comparison, generated on the fly (never stored).

Each builder returns a 2-D int32 array from a seeded NumPy generator. The
real sets (ObsPy's example waveforms, scikit-image's sample images, files
inside those wheels) are read in compare.py."""

from __future__ import annotations

import numpy as np


def sensor(rows: int = 4000, cols: int = 8000, seed: int = 0) -> np.ndarray:
    """Channel-by-time int32: coherent low-frequency wavefronts crossing the
    channels (each arrives at a channel with a delay that grows along the
    array), white noise and a per-channel offset."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float64)[None, :]
    ch = np.arange(rows, dtype=np.float64)[:, None]
    out = np.empty((rows, cols), dtype=np.int32)
    # Built in bands of channels to keep the float64 temporaries small.
    band = 250
    waves = [  # (amplitude, period in samples, delay per channel, phase)
        (4000.0, 900.0, 0.35, 0.0),
        (2500.0, 2300.0, -0.8, 1.3),
        (1200.0, 410.0, 1.7, 2.1),
    ]
    offsets = rng.integers(-200_000, 200_000, rows)
    for r0 in range(0, rows, band):
        c = ch[r0 : r0 + band]
        x = np.zeros((c.shape[0], cols))
        for amp, period, delay, phase in waves:
            x += amp * np.sin(2 * np.pi * (t - delay * c) / period + phase)
        x += rng.normal(0.0, 25.0, x.shape)
        x += offsets[r0 : r0 + band, None]
        out[r0 : r0 + band] = np.rint(x).astype(np.int32)
    return out


def image(rows: int = 4096, cols: int = 4096, seed: int = 1) -> np.ndarray:
    """Smooth 16-bit-range image (a few broad gradients and blobs) with a
    fine random texture, values in 0 .. 65535."""
    rng = np.random.default_rng(seed)
    r = np.linspace(0.0, 1.0, rows)[:, None]
    c = np.linspace(0.0, 1.0, cols)[None, :]
    x = 20000.0 + 15000.0 * r + 9000.0 * np.sin(3.1 * c + 1.7 * r)
    for _ in range(6):
        y0, x0, s, a = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.05, 0.25), rng.uniform(-9000, 9000)
        x += a * np.exp(-((r - y0) ** 2 + (c - x0) ** 2) / (2 * s * s))
    x += rng.normal(0.0, 60.0, (rows, cols))
    return np.clip(np.rint(x), 0, 65535).astype(np.int32)

