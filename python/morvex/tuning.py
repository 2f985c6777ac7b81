"""Coding parameters chosen for the data: morvex.tune.

In:  an array as the codec adapters take it (any of their sample types, 1-D, 2-D or N-D; float
     data with its step), and which of blocksize, levels and order to choose.
Out: a TuneResult with the parameters (and the prediction taps' coefficient range) that coded a
     sample of the array smallest, the sample's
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
    DEFAULT_COEF_RANGE,
    ChunkParams,
    Resolved,
    check_sample_type,
    encode_chunk,
    refuse_masked,
)

__all__ = ["TuneResult", "tune"]

LEVELS = (0, 1, 2, 3)
ORDERS = (1, 2, 4, 8)
BLOCKSIZES = ((1000, 1000), (500, 500), (250, 4000))
# The taps' coefficient ranges tried with the order: the default, and a wider one that holds the
# taps of a smooth, oversampled trace (about (2, -1) at order 2, larger at higher orders), which
# the default clamps. Measured on the real set (benchmarks/layout.py --coef-range), at the best of
# levels 0-3 and orders 1-8 on the whole array, [-2.5, 2.5] codes the STS-2 hour 3.9 % smaller, the
# ANMO day 2.7 %, the MVO record 2.8 %; wider ranges coarsen the grid and gain less; at order 1
# the range makes no difference.
WIDE_COEF_RANGE = (-2.5, 2.5)
COEF_RANGES = (DEFAULT_COEF_RANGE, WIDE_COEF_RANGE)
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
    coef_range : (float, float)
        The range of the prediction taps' grid chosen with the order (one of COEF_RANGES), or
        the one given with a fixed order. The codecs take it as coef_range (with a fixed order);
        MorvexCoder.encode always codes with the default (-1.5, 1.5).
    sample_shape : tuple of int
        The shape of the window that the search coded.
    sample_bytes : int
        The window's size in its own type.
    coded_bytes : int
        The window coded with the chosen parameters.
    default_bytes : int
        The window coded with the defaults (or with the fixed settings given).
    candidates : int
        The trial encodes the search made, at most 11.
    seconds : float
        The time the search took.
    """

    blocksize: tuple[int, int]
    levels: int
    order: int
    coef_range: tuple[float, float]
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
    coef_range: tuple[float, float] = DEFAULT_COEF_RANGE,
) -> TuneResult:
    """Chooses coding parameters for `array`: the ones that code a window of it smallest.

    Each of `blocksize`, `levels` and `order` given as "auto" is searched (by default levels
    and order; the block size when asked), the others stay fixed. The search is greedy: levels
    0 to 3 at order 1, then orders 2, 4, 8 at the best level with the wide coefficient range
    (WIDE_COEF_RANGE) against order 1 with the default one, then (an order above 1 found) one
    level fewer, then the default range at the best levels and order, then block sizes
    1000 x 1000, 500 x 500 and 250 x 4000, those of them that the window can tell apart (blocks
    larger than the window all code it as one block): at most 11 encodes. A tie keeps the
    starting value (and the default range). A given order codes with `coef_range` (the default
    unless given; with order "auto" it must be the default, which the search starts from).

    The window is the whole array up to 2^16 samples, else 1/32 of its samples (at least 2^16):
    all rows (channels) of an array of at most 16 rows, all columns of one of at most 16
    columns, otherwise a centred rectangle of the array's proportions. It is coded through the
    chunk layer, as the codecs code the array (the same layout, type and missing values). So for
    an array of 2^21 samples or more the search costs at most about 11/32 of one encode of the
    whole array (measured: 0.25 to 0.28 before the range was searched; the tuner's cost with it:
    benchmarks/tune_gain.py); a smaller array costs at most 11 encodes of 2^16 samples, a few
    milliseconds.

    The choice is judged on the window; the codecs' "auto" settings (encode_tuned) also code
    the whole array with the defaults where the window is not all of it, and keep the smaller.

    The result is a TuneResult; its blocksize, levels, order and coef_range go to the codecs
    (morvex.codecs.Morvex, morvex.zarr.MorvexCodec), its blocksize, levels and order to
    MorvexCoder.encode (which codes with the default range, so a choice made with another
    range may code worse there). Decoding needs none of this: every
    stream records the parameters it was coded with, the range included.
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
        coef_range=coef_range,
    )
    check_sample_type(a.dtype, base.step)
    if a.size == 0:
        raise ValueError(f"cannot tune an empty array (shape {a.shape})")
    s = sample(a)

    sizes: dict[tuple[tuple[int, int], int, int, tuple[float, float]], int] = {}

    def size(bs: tuple[int, int], lv: int, od: int, cr: tuple[float, float]) -> int:
        key = (bs, lv, od, cr)
        if key not in sizes:
            sizes[key] = len(encode_chunk(s, base, bs, lv, od, cr))
        return sizes[key]

    bs, lv, od, cr = defaults(base)
    default = size(bs, lv, od, cr)
    if base.levels == AUTO:
        lv = min(LEVELS, key=lambda x: (size(bs, x, od, cr), x != lv))
    if base.order == AUTO:
        # Higher orders pay only where their taps fit the grid: they are tried with the wide
        # range, order 1 (one tap, near 1 for smooth data) with the default; the winner is then
        # tried with the default range, which is finer where the taps are small.
        tries = [(x, WIDE_COEF_RANGE if x > 1 else DEFAULT_COEF_RANGE) for x in ORDERS]
        od, cr = min(tries, key=lambda t: (size(bs, lv, *t), t != (od, cr)))
        # The levels were chosen at order 1; a longer predictor often wants fewer of them.
        if base.levels == AUTO and od > 1 and lv > 0:
            lv = min((lv, lv - 1), key=lambda x: (size(bs, x, od, cr), x != lv))
        if cr != DEFAULT_COEF_RANGE:
            cr = min(COEF_RANGES, key=lambda c: (size(bs, lv, od, c), c != DEFAULT_COEF_RANGE))
    if base.blocksize == AUTO:
        rows, cols = _rows_cols(s.shape)
        seen: set[tuple[int, int]] = set()
        choices = []
        for cand in BLOCKSIZES:
            clipped = (min(cand[0], rows), min(cand[1], cols))
            if clipped not in seen:  # blocks larger than the sample all code it as one block
                seen.add(clipped)
                choices.append(cand)
        bs = min(choices, key=lambda x: (size(x, lv, od, cr), x != bs))
    return TuneResult(
        blocksize=bs,
        levels=lv,
        order=od,
        coef_range=cr,
        sample_shape=tuple(s.shape),
        sample_bytes=s.nbytes,
        coded_bytes=size(bs, lv, od, cr),
        default_bytes=default,
        candidates=len(sizes),
        seconds=time.perf_counter() - t0,
    )


def defaults(base: ChunkParams) -> Resolved:
    """The settings the search starts from: the fixed ones given, the codecs' defaults (blocks
    1000 x 1000, levels 1, order 1, the default coefficient range) for those set to "auto"."""
    bs = base.blocksize if isinstance(base.blocksize, tuple) else DEFAULT_BLOCKSIZE
    lv = base.levels if isinstance(base.levels, int) else 1
    od = base.order if isinstance(base.order, int) else 1
    return bs, lv, od, base.coef_range


def encode_tuned(a: npt.NDArray[Any], base: ChunkParams) -> tuple[bytes, Resolved]:
    """`a` coded with the tuner's choice for the "auto" settings of `base`, and that choice; but
    never larger than with the defaults. The tuner judges on a window of the array, which may
    not speak for the whole of it: when the window is not the whole array and the choice is not
    the defaults, the whole array is also coded with the defaults (one encode more), and the
    smaller stream is kept (the tuned one on a tie)."""
    t = tune(
        a,
        step=base.step,
        blocksize=base.blocksize,
        levels=base.levels,
        order=base.order,
        threads=base.threads,
        missing=base.missing,
        layout=base.layout,
        coef_range=base.coef_range,
    )
    chosen: Resolved = (t.blocksize, t.levels, t.order, t.coef_range)
    stream = encode_chunk(a, base, *chosen)
    fallback = defaults(base)
    if chosen == fallback or t.sample_shape == tuple(a.shape):
        return stream, chosen  # judged on the whole array already
    plain = encode_chunk(a, base, *fallback)
    return (stream, chosen) if len(stream) <= len(plain) else (plain, fallback)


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
