"""Writes the golden streams of tests/test_golden.py and the arrays they
decode to. Run it only for a deliberate format change, and say so in the
commit: these files pin the stream format.

    python tests/golden/make_golden.py
"""

from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def lossless_input() -> np.ndarray:
    """A 15 x 20 recording-like int32 array from integer arithmetic alone, so
    that it is the same on every machine and NumPy version."""
    i = np.arange(15, dtype=np.int64)[:, None]
    j = np.arange(20, dtype=np.int64)[None, :]
    wave = (j * 37 + i * 11) % 200 - 100
    noise = (i * 7919 + j * 104729) % 61 - 30
    a = 40 * wave + noise + (i * 977 % 3001 - 1500) * 3
    a[0, 0], a[14, 19] = -(2**31), 2**31 - 1
    return a.astype(np.int32)


def uniform_input() -> np.ndarray:
    return lossless_input().astype(np.float64) / 7.0  # one IEEE division per sample


# name: (input, quantizer step or None, blocksize, levels, order, decoded-array file)
CASES = {
    "lossless_default": (lossless_input, None, (1000, 1000), 1, 1, "lossless.npy"),
    "lossless_levels0": (lossless_input, None, (1000, 1000), 0, 1, "lossless.npy"),
    "lossless_levels3_order4": (lossless_input, None, (1000, 1000), 3, 4, "lossless.npy"),
    "lossless_block7x13": (lossless_input, None, (7, 13), 1, 1, "lossless.npy"),
    "uniform_step0.1": (uniform_input, 0.1, (1000, 1000), 1, 1, "uniform_step0.1.npy"),
    "uniform_block7x13_levels3_order4": (uniform_input, 0.1, (7, 13), 3, 4, "uniform_step0.1.npy"),
}


def encode(name: str) -> bytes:
    from morvex.compute import MorvexCoder, Quantizer

    make, step, blocksize, levels, order = CASES[name][:5]
    quantizer = Quantizer.Lossless() if step is None else Quantizer.Uniform(step)
    return MorvexCoder().encode(make(), quantizer, blocksize, levels, order)


def main() -> None:
    from morvex.compute import MorvexCoder

    for name, case in CASES.items():
        stream = encode(name)
        (HERE / f"{name}.mvx").write_bytes(stream)
        np.save(HERE / case[5], MorvexCoder().decode(stream), allow_pickle=False)
        print(f"{name}.mvx: {len(stream)} bytes")


if __name__ == "__main__":
    main()
