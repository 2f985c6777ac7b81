"""Shared by the codec adapters and the command line.

In:  coding parameters as a caller or a stored configuration gives them, arrays to encode, streams
     to decode.
Out: checked parameters, streams from MorvexCoder.encode, arrays from MorvexCoder.decode; every
     problem as a TypeError or ValueError that names what was expected, raised before any work.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass
from typing import Any, SupportsIndex, cast

import numpy as np
import numpy.typing as npt

from morvex.compute import MorvexCoder, Quantizer

MAX_BLOCK = 65535  # each block dimension is a 16-bit field of the stream
MAX_LEVELS = 255  # levels and order are 8-bit fields
MAX_ORDER = 255
# Quantized samples are int32: |x / step| must stay below this, or the quantizer saturates.
QUANT_LIMIT = 2.0**31 - 1

DEFAULT_BLOCKSIZE = (1000, 1000)


def is_internal_failure(exc: BaseException) -> bool:
    """True for the compute module's internal-failure exception (a stream that ends early, a
    violated internal expectation). It derives from BaseException and is not a module attribute,
    so it is recognised by its class name."""
    t = type(exc)
    return t.__module__ == "morvex.compute" and t.__qualname__ == "InternalFailure"


def _int_in(name: str, value: object, lo: int, hi: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    v = operator.index(cast(SupportsIndex, value))
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be between {lo} and {hi}, got {v}")
    return v


def check_step(step: object) -> float | None:
    """None (lossless) or a positive finite step that stays positive and finite once rounded to
    single precision, the form in which the stream stores it."""
    if step is None:
        return None
    if isinstance(step, bool) or not isinstance(step, (int, float, np.integer, np.floating)):
        raise TypeError(f"step must be None or a real number, not {type(step).__name__}")
    s = float(step)
    s32 = float(np.float32(s)) if math.isfinite(s) and abs(s) < 3.5e38 else math.inf
    if not (math.isfinite(s) and s > 0 and math.isfinite(s32) and s32 > 0):
        raise ValueError(f"step must be a positive finite number (in single precision), got {s!r}")
    return s


def check_blocksize(blocksize: object) -> tuple[int, int]:
    if isinstance(blocksize, (str, bytes)) or not hasattr(blocksize, "__len__"):
        raise TypeError(f"blocksize must be a pair of integers, not {type(blocksize).__name__}")
    items = list(blocksize)  # type: ignore[call-overload]
    if len(items) != 2:
        raise ValueError(f"blocksize must be a pair (rows, cols), got {len(items)} items")
    return (_int_in("blocksize rows", items[0], 1, MAX_BLOCK), _int_in("blocksize cols", items[1], 1, MAX_BLOCK))


@dataclass(frozen=True)
class CodingParams:
    """The arguments of MorvexCoder.encode and the coder's thread count, checked."""

    step: float | None = None
    blocksize: tuple[int, int] = DEFAULT_BLOCKSIZE
    levels: int = 1
    order: int = 1
    threads: int = 0

    @classmethod
    def checked(
        cls,
        step: object = None,
        blocksize: object = DEFAULT_BLOCKSIZE,
        levels: object = 1,
        order: object = 1,
        threads: object = 0,
    ) -> CodingParams:
        return cls(
            step=check_step(step),
            blocksize=check_blocksize(blocksize),
            levels=_int_in("levels", levels, 0, MAX_LEVELS),
            order=_int_in("order", order, 0, MAX_ORDER),
            threads=_int_in("threads", threads, 0, 2**64 - 1),
        )

    @property
    def dtype(self) -> np.dtype[Any]:
        """The element type this configuration codes: int32 lossless, float64 with a step."""
        return np.dtype(np.int32) if self.step is None else np.dtype(np.float64)

    def describe(self) -> str:
        return "lossless int32" if self.step is None else f"float64 with step {self.step!r}"

    def check_array(self, a: npt.NDArray[Any], what: str = "array") -> None:
        """Refuses what the coder cannot take, in words that say what it expects."""
        if a.ndim != 2:
            raise ValueError(f"Morvex codes 2-D arrays; got a {a.ndim}-D {what} of shape {a.shape}")
        want = self.dtype
        if a.dtype != want:
            if a.dtype.newbyteorder("=") == want:
                raise TypeError(
                    f"Morvex ({self.describe()}) needs native byte order; got {what} of dtype "
                    f"{a.dtype.str} (convert it with .astype('{want.name}'))"
                )
            hint = "; give a step to code float64" if self.step is None else "; leave step unset to code int32"
            raise TypeError(f"Morvex ({self.describe()}) codes {want.name} data; got {what} of dtype {a.dtype}{hint}")
        if self.step is not None and a.size:
            check_quantizable(a, self.step)

    def encode(self, a: npt.NDArray[Any], what: str = "array") -> bytes:
        """Checks `a` and encodes it with these parameters. Any memory layout is read in place."""
        self.check_array(a, what)
        q = Quantizer.Lossless() if self.step is None else Quantizer.Uniform(self.step)
        return MorvexCoder(self.threads).encode(a, q, blocksize=self.blocksize, levels=self.levels, order=self.order)


def check_quantizable(x: npt.NDArray[Any], step: float) -> None:
    """The uniform quantizer maps NaN to 0 and saturates samples beyond the int32 range of
    step units; both would change data without a word, so such input is refused."""
    lo, hi = float(np.min(x)), float(np.max(x))
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise ValueError("Morvex cannot code NaN or infinite samples with a uniform step")
    d = float(np.float32(step))
    worst = hi if abs(hi) >= abs(lo) else lo
    if abs(worst) / d >= QUANT_LIMIT:
        raise ValueError(
            f"sample {worst!r} is out of range for step {step!r}: |sample / step| must stay below 2^31 - 1"
        )


def decode_stream(data: bytes, threads: int = 0) -> npt.NDArray[np.int32] | npt.NDArray[np.float64]:
    """MorvexCoder.decode, with a stream that ends early (the module's internal failure, which
    derives from BaseException) reported as a ValueError like every other corrupt stream."""
    try:
        return MorvexCoder(threads).decode(data)
    except BaseException as exc:
        if is_internal_failure(exc):
            raise ValueError(f"corrupt Morvex stream: {exc}") from exc
        raise
