"""Coding parameters chosen for the data: morvex.tune.

In:  an array as the codec adapters take it (any of their sample types, 1-D, 2-D or N-D; float
     data with its step), and which of blocksize, levels and order to choose.
Out: a TuneResult with the parameters that coded a sample of the array smallest, the sample's
     size with them and with the defaults, and what the search cost.

The search codes a window of the array (the whole array when it is small) through the same
chunk layer as the adapters, so layout, type and missing values are those of the real encode.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from morvex._coding import (
    AUTO,
    DEFAULT_BLOCKSIZE,
    ChunkParams,
    check_sample_type,
    encode_chunk,
    refuse_masked,
)

__all__ = ["TuneResult", "tune"]

LEVELS = (0, 1, 2, 3)
ORDERS = (1, 2, 4, 8)
BLOCKSIZES = ((1000, 1000), (500, 500), (250, 4000))
# The window: every sample of an array of at most MIN_SAMPLE samples, else 1/SAMPLE_FRACTION of
# them (at least MIN_SAMPLE). Smaller windows (2^15, 1/64) chose worse than the defaults on 3 of
# the 24 real arrays (down to -2.3 %), these on one (-0.7 %). Few channels (rows, or columns) are kept whole, so a thin array
# stays thin; otherwise the window is a centred rectangle of the array's proportions.
MIN_SAMPLE = 1 << 16
SAMPLE_FRACTION = 32
THIN = 16


@dataclass(frozen=True)
class TuneResult:
    """What morvex.tune chose, and how it compares on the window of the array it coded.

    Attributes
    ----------
    blocksize : (int, int)
        The block size chosen (or the one given, when it was not searched).
    levels : int
        The wavelet levels chosen (or given).
    order : int
        The prediction order chosen (or given).
    sample_shape : tuple of int
        The shape of the window that the search coded.
    sample_bytes : int
        The window's size in its own type.
    coded_bytes : int
        The window coded with the chosen parameters.
    default_bytes : int
        The window coded with the defaults (or with the fixed settings given).
    candidates : int
        The trial encodes the search made, at most 9.
    seconds : float
        The time the search took.
    """

    blocksize: tuple[int, int]
    levels: int
    order: int
    sample_shape: tuple[int, ...]
    sample_bytes: int  # the window's size in its own type
    coded_bytes: int  # the window coded with the chosen parameters
    default_bytes: int  # the window coded with the defaults (or the fixed settings given)
    candidates: int  # encodes the search made
    seconds: float

    @property
    def ratio(self) -> float:
        """The window's compression ratio with the chosen parameters, against its own type."""
        return self.sample_bytes / self.coded_bytes

    @property
    def gain(self) -> float:
        """Size with the defaults over size with the chosen parameters; 1.0 means no gain."""
        return self.default_bytes / self.coded_bytes


def tune(
    array: npt.ArrayLike,
    step: float | None = None,
    *,
    blocksize: tuple[int, int] | str = DEFAULT_BLOCKSIZE,
    levels: int | str = AUTO,
    order: int | str = AUTO,
    threads: int = 0,
    missing: str = "record",
    layout: str = "auto",
) -> TuneResult:
    """Chooses coding parameters for `array`: the ones that code a window of it smallest.

    Each of `blocksize`, `levels` and `order` given as "auto" is searched (by default levels
    and order; the block size when asked), the others stay fixed. The search is greedy: levels
    0 to 3 at order 1, then orders 1, 2, 4, 8 at the best level, then block sizes 1000 x 1000,
    500 x 500 and 250 x 4000, those of them that the window can tell apart (blocks larger than
    the window all code it as one block): at most 9 encodes. A tie keeps the starting value.

    The window is the whole array up to 2^16 samples, else 1/32 of its samples (at least 2^16):
    all rows (channels) of an array of at most 16 rows, all columns of one of at most 16
    columns, otherwise a centred rectangle of the array's proportions. It is coded through the
    chunk layer, as the codecs code the array (the same layout, type and missing values). So for
    an array of 2^21 samples or more the search costs at most about 9/32 of one encode of the
    whole array (measured: 0.25 to 0.28, benchmarks/tune_gain.py); a smaller array costs at most
    9 encodes of 2^16 samples, a few milliseconds.

    The result is a TuneResult; its blocksize, levels and order go to the codecs
    (morvex.codecs.Morvex, morvex.zarr.MorvexCodec) or to MorvexCoder.encode. Decoding needs
    none of this: every stream records the parameters it was coded with.
    """
    t0 = time.perf_counter()
    refuse_masked(array)
    a = np.asarray(array)
    base = ChunkParams.checked(
        step=step,
        blocksize=blocksize,
        levels=levels,
        order=order,
        threads=threads,
        missing=missing,
        layout=layout,
    )
    check_sample_type(a.dtype, base.step)
    if a.size == 0:
        raise ValueError(f"cannot tune an empty array (shape {a.shape})")
    s = sample(a)

    sizes: dict[tuple[tuple[int, int], int, int], int] = {}

    def size(bs: tuple[int, int], lv: int, od: int) -> int:
        key = (bs, lv, od)
        if key not in sizes:
            sizes[key] = len(encode_chunk(s, base, bs, lv, od))
        return sizes[key]

    bs = base.blocksize if isinstance(base.blocksize, tuple) else DEFAULT_BLOCKSIZE
    lv = base.levels if isinstance(base.levels, int) else 1
    od = base.order if isinstance(base.order, int) else 1
    default = size(bs, lv, od)
    if base.levels == AUTO:
        lv = min(LEVELS, key=lambda x: (size(bs, x, od), x != lv))
    if base.order == AUTO:
        od = min(ORDERS, key=lambda x: (size(bs, lv, x), x != od))
    if base.blocksize == AUTO:
        rows, cols = _rows_cols(s.shape)
        seen: set[tuple[int, int]] = set()
        choices = []
        for cand in BLOCKSIZES:
            clipped = (min(cand[0], rows), min(cand[1], cols))
            if clipped not in seen:  # blocks larger than the sample all code it as one block
                seen.add(clipped)
                choices.append(cand)
        bs = min(choices, key=lambda x: (size(x, lv, od), x != bs))
    return TuneResult(
        blocksize=bs,
        levels=lv,
        order=od,
        sample_shape=tuple(s.shape),
        sample_bytes=s.nbytes,
        coded_bytes=size(bs, lv, od),
        default_bytes=default,
        candidates=len(sizes),
        seconds=time.perf_counter() - t0,
    )


def _rows_cols(shape: tuple[int, ...]) -> tuple[int, int]:
    if len(shape) <= 1:
        return 1, (shape[0] if shape else 1)
    return math.prod(shape[:-1]), shape[-1]


def sample(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The window the tuner codes (a view where it can be one)."""
    n = a.size
    if n <= MIN_SAMPLE:
        return a
    target = max(MIN_SAMPLE, n // SAMPLE_FRACTION)
    if a.ndim <= 1:
        flat = a.reshape(-1)
        start = (n - target) // 2
        return flat[start : start + target]
    rows, cols = _rows_cols(a.shape)
    v = a.reshape(rows, cols)
    if rows <= THIN:
        r, c = rows, max(1, target // rows)
    elif cols <= THIN:
        r, c = max(1, target // cols), cols
    else:
        scale = math.sqrt(target / n)
        r = min(rows, max(THIN + 1, round(rows * scale)))
        c = min(cols, max(1, target // r))
    r0, c0 = (rows - r) // 2, (cols - c) // 2
    return v[r0 : r0 + r, c0 : c0 + c]
