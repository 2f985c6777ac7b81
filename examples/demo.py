"""Morvex demo: encode a sample channel-by-time array losslessly and with a
uniform step, decode, verify, and print size, ratio and speed."""

import time
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from morvex.compute import MorvexCoder, Quantizer

T = TypeVar("T")


def sample_array(rows: int = 2000, cols: int = 4000) -> npt.NDArray[np.int32]:
    """Low-frequency wavefronts crossing the channels, white noise and a
    per-channel offset: the shape of seismic or fibre-sensing recordings."""
    rng = np.random.default_rng(7)
    t = np.arange(cols)[None, :]
    ch = np.arange(rows)[:, None]
    wave = 4000 * np.sin(2 * np.pi * (t - 0.8 * ch) / 500.0) * np.exp(-((ch - rows / 2) / rows) ** 2)
    offsets = rng.integers(-20000, 20000, (rows, 1))
    return (wave + offsets + rng.normal(0, 25, (rows, cols))).astype(np.int32)


def timed(fn: Callable[..., T], *args: Any, repeat: int = 5) -> tuple[T, float]:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - t0)
    return out, best


def report(name: str, raw_bytes: int, stream: bytes, t_enc: float, t_dec: float) -> None:
    mb = raw_bytes / 1e6
    print(f"{name:<22} {len(stream) / 1e6:8.2f} MB  ratio {raw_bytes / len(stream):5.2f}  "
          f"encode {mb / t_enc:7.0f} MB/s  decode {mb / t_dec:7.0f} MB/s")


def main() -> None:
    coder = MorvexCoder(0)  # 0: thread count from MORVEX_THREADS, else 1
    a = sample_array()
    print(f"sample array {a.shape} int32, {a.nbytes / 1e6:.1f} MB")

    stream, t_enc = timed(coder.encode, a, Quantizer.Lossless())
    back, t_dec = timed(coder.decode, stream)
    assert back.dtype == np.int32 and np.array_equal(back, a), "lossless round trip failed"
    report("lossless", a.nbytes, stream, t_enc, t_dec)

    x = a.astype(np.float64) / 8.0
    q = Quantizer.Uniform(0.5)
    stream, t_enc = timed(coder.encode, x, q)
    back, t_dec = timed(coder.decode, stream)
    err = np.abs(back - x).max()
    assert back.dtype == np.float64 and err <= q.step / 2 + 1e-9, "uniform round trip out of bounds"
    report(f"uniform step {q.step}", x.nbytes, stream, t_enc, t_dec)
    print(f"uniform max error {err:.3f} (bound {q.step / 2})")


if __name__ == "__main__":
    main()
