"""Morvex demo: the reversible integer wavelet on a sample array."""

import time

import numpy as np

import morvex.compute as mc


def sample_array(rows: int = 1000, cols: int = 1000) -> np.ndarray:
    """Smooth waves crossing the rows plus noise: channel-by-time-like data."""
    rng = np.random.default_rng(7)
    t = np.arange(cols)[None, :]
    ch = np.arange(rows)[:, None]
    wave = 2000 * np.sin(2 * np.pi * (t - 3 * ch) / 400.0)
    return (wave + rng.normal(0, 20, (rows, cols))).astype(np.int32)


def main() -> None:
    a = sample_array()
    t0 = time.perf_counter()
    coeffs = mc.fwd_dwt_txfm_2d_levels(a, 3)
    t1 = time.perf_counter()
    back = mc.inv_dwt_txfm_2d_levels(coeffs, 3)
    t2 = time.perf_counter()
    assert np.array_equal(back, a), "round trip failed"
    mb = a.nbytes / 1e6
    print(f"array {a.shape} int32, {mb:.1f} MB")
    print(f"forward 3 levels: {mb / (t1 - t0):.0f} MB/s, inverse: {mb / (t2 - t1):.0f} MB/s, round trip exact")


if __name__ == "__main__":
    main()
