"""numcodecs codec for Morvex streams, usable as a Zarr format-2 compressor.

In:  encode takes a 2-D chunk (int32 without a step, float64 with one) in any memory layout;
     decode takes a stream in any buffer (bytes, memoryview, NumPy array) and an optional `out`.
Out: encode returns the stream as bytes; decode returns the chunk's memory image as a C-ordered
     2-D array, or fills `out` with it.

Memory image: numcodecs compressors hand back the bytes they were given, and Zarr reshapes them
in the array's own order. A Fortran-ordered chunk is therefore coded as its transpose, the C-ordered
array with the same bytes, so that decoding yields the same memory; `out` then receives the values
in place whatever its order (numcodecs' `ndarray_copy` rules). A chunk that is not contiguous at all
is coded in logical (C) order, as a contiguous copy of it would be.
"""

from __future__ import annotations

from typing import Any

import numcodecs
import numpy.typing as npt
from numcodecs.abc import Codec
from numcodecs.compat import ensure_ndarray, ensure_ndarray_like, ndarray_copy

from morvex._coding import DEFAULT_BLOCKSIZE, CodingParams, decode_stream

__all__ = ["Morvex"]


class Morvex(Codec):  # type: ignore[misc]  # numcodecs ships no type information
    """Morvex codec for 2-D chunks.

    Parameters
    ----------
    step : float or None
        None codes int32 chunks without loss; a positive step quantizes float64 chunks uniformly
        (maximum error step / 2). The stream stores the step in single precision.
    blocksize : (int, int)
        Rows and columns per block, 1 to 65535 each. Blocks are coded in parallel on the worker
        pool; a chunk no larger than one block is coded on the calling thread.
    levels : int
        Wavelet levels per block, 0 to 255.
    order : int
        Prediction order, 0 to 255.
    threads : int
        Worker threads for the process-wide pool, fixed by the first Morvex call of the process;
        0 (the default) takes MORVEX_THREADS from the environment, else 1.
    """

    codec_id = "morvex"

    def __init__(
        self,
        step: float | None = None,
        blocksize: tuple[int, int] | list[int] = DEFAULT_BLOCKSIZE,
        levels: int = 1,
        order: int = 1,
        threads: int = 0,
    ) -> None:
        p = CodingParams.checked(step, blocksize, levels, order, threads)
        self.step = p.step
        self.blocksize = p.blocksize
        self.levels = p.levels
        self.order = p.order
        self.threads = p.threads

    @property
    def _params(self) -> CodingParams:
        return CodingParams(self.step, self.blocksize, self.levels, self.order, self.threads)

    def encode(self, buf: Any) -> bytes:
        a = ensure_ndarray(buf)
        if a.ndim == 2 and a.flags.f_contiguous and not a.flags.c_contiguous:
            a = a.T  # the same bytes, read as a C-ordered array
        return self._params.encode(a, "chunk")

    def decode(self, buf: Any, out: Any = None) -> Any:
        dec = decode_stream(_as_bytes(buf), self.threads)
        if out is None:
            return dec
        dst = ensure_ndarray_like(out)
        if dst.nbytes != dec.nbytes:
            raise ValueError(
                f"out holds {dst.nbytes} bytes, the decoded chunk {dec.nbytes} "
                f"({dec.shape[0]} x {dec.shape[1]} {dec.dtype})"
            )
        return ndarray_copy(dec, out)

    def get_config(self) -> dict[str, Any]:
        return {
            "id": self.codec_id,
            "step": self.step,
            "blocksize": list(self.blocksize),
            "levels": self.levels,
            "order": self.order,
            "threads": self.threads,
        }

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Morvex:
        config = {k: v for k, v in config.items() if k != "id"}
        return cls(**config)

    def __repr__(self) -> str:
        return (
            f"Morvex(step={self.step!r}, blocksize={self.blocksize!r}, levels={self.levels}, "
            f"order={self.order}, threads={self.threads})"
        )


def _as_bytes(buf: Any) -> bytes:
    """The stream as bytes, which MorvexCoder.decode requires; bytes pass through uncopied."""
    if isinstance(buf, bytes):
        return buf
    a: npt.NDArray[Any] = ensure_ndarray(buf)
    if a.dtype.hasobject:
        raise TypeError("a Morvex stream is a byte buffer, not an object array")
    if not (a.flags.c_contiguous or a.flags.f_contiguous):
        raise ValueError("a Morvex stream must be given in contiguous memory")
    return a.tobytes(order="A")


numcodecs.register_codec(Morvex)
