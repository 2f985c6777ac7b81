"""numcodecs codec for Morvex streams, usable as a Zarr format-2 compressor.

In:  encode takes a chunk of int8, uint8, int16, uint16, int32 or uint32 samples (coded without
     loss) or, with a step, float32 or float64 samples (the
     uniform quantizer; NaN and infinities are recorded and restored exactly), of any number of
     dimensions, in any memory layout; decode takes a stream in any buffer and an optional `out`.
Out: encode returns the stream as bytes; decode returns the chunk's memory image as a C-ordered
     array in its own type, or fills `out` with it.

Streams are plain Morvex streams (MorvexCoder.decode reads them) with a trailer that records the
sample type, the layout of the chunk's shape and the missing values, and by default a CRC32C
checksum that decode verifies. The chunk layer (morvex._chunks) lays 1-D and thin chunks out so
that prediction runs along their long axis; the layout is a function of the shape alone and is
recorded, so decode needs nothing else.

Memory image: numcodecs compressors hand back the bytes they were given, and Zarr reshapes them
in the array's own order. A Fortran-ordered chunk is therefore coded as its transpose, the C-ordered
array with the same bytes, so that decoding yields the same memory; `out` then receives the values
in place whatever its order (numcodecs' `ndarray_copy` rules). A chunk that is not contiguous at all
is coded in logical (C) order, as a contiguous copy of it would be.

Before decoding anything, decode reads the stream's header and trailer and checks them against
the codec (a lossless codec reads no uniform stream and the reverse), against `out` (its size)
and against `max_samples`, so a foreign or hostile chunk costs nothing before it is refused.
"""

from __future__ import annotations

import math
from typing import Any

import numcodecs
import numpy as np
import numpy.typing as npt
from numcodecs.abc import Codec
from numcodecs.compat import ensure_ndarray, ensure_ndarray_like, ndarray_copy

from morvex._coding import (
    DEFAULT_BLOCKSIZE,
    DEFAULT_COEF_RANGE,
    ChunkParams,
    chunk_info,
    decode_chunk,
    refuse_masked,
)

__all__ = ["Morvex"]


class Morvex(Codec):  # type: ignore[misc]  # numcodecs ships no type information
    """Morvex codec for chunks of integer or float samples.

    Parameters
    ----------
    step : float or None
        None codes integer chunks (int8, uint8, int16, uint16, int32, uint32) without loss; a
        positive step quantizes float32 and float64 chunks uniformly (maximum error step / 2). The stream stores the step in single precision.
    blocksize : (int, int) or "auto"
        Rows and columns per block of the coded 2-D array, 1 to 65535 each. Blocks are coded in
        parallel on the worker pool; a chunk no larger than one block is coded on the calling
        thread. A folded (1-D or thin) chunk is coded in blocks of whole folded rows holding as
        many samples as this block size. "auto": chosen per chunk by morvex.tune.
    levels : int or "auto"
        Wavelet levels per block, 0 to 255; "auto": chosen per chunk by morvex.tune.
    order : int or "auto"
        Prediction order, 0 to 255; "auto": chosen per chunk by morvex.tune.
    threads : int
        Worker threads for the process-wide pool, fixed by the first Morvex call of the process;
        0 (the default) takes MORVEX_THREADS from the environment, else 1.
    checksum : bool
        Append a CRC32C of the stream (the default); decode verifies it whenever present.
    missing : "record" or "refuse"
        Float chunks: record where NaN and infinities are and restore them exactly (the
        default), or refuse chunks that hold any.
    layout : "auto", "plain", "fold" or "transpose"
        "auto" (the default) lays 1-D and thin chunks out so that prediction runs along their
        long axis, a function of the shape alone; "plain" codes the chunk as rows = product of
        the leading dimensions, cols = the last; "fold" and "transpose" force the folded layouts
        of the rows or of the columns. The layout is recorded in the stream.
    max_samples : int or None
        Refuse to decode a stream that declares more samples than this (checked on the header,
        before any work).
    max_work : int or None
        Refuse to decode a stream whose decode costs more sample steps than this: coded samples x
        (order + 1), from its header, before any work. With max_samples it bounds the memory and
        the time a hostile stream can take.
    coef_range : (float, float)
        The range (min, max) of the prediction taps' one-byte grid, with a fixed order (the
        default (-1.5, 1.5) is MorvexCoder's); morvex.tune chooses it with order="auto" (its
        TuneResult.coef_range). Finite, min < max in single precision; the stream records it.
    """

    codec_id = "morvex"

    def __init__(
        self,
        step: float | None = None,
        blocksize: tuple[int, int] | list[int] | str = DEFAULT_BLOCKSIZE,
        levels: int | str = 1,
        order: int | str = 1,
        threads: int = 0,
        checksum: bool = True,
        missing: str = "record",
        layout: str = "auto",
        max_samples: int | None = None,
        max_work: int | None = None,
        coef_range: tuple[float, float] | list[float] = DEFAULT_COEF_RANGE,
    ) -> None:
        p = ChunkParams.checked(
            step, blocksize, levels, order, threads, checksum, missing, layout, max_samples, max_work,
            coef_range,
        )
        for name, value in vars(p).items():
            setattr(self, name, value)

    @property
    def _params(self) -> ChunkParams:
        return ChunkParams(**{k: getattr(self, k) for k in ChunkParams.__dataclass_fields__})

    def encode(self, buf: Any) -> bytes:
        refuse_masked(buf)
        a = ensure_ndarray(buf)
        if a.ndim >= 2 and a.flags.f_contiguous and not a.flags.c_contiguous:
            a = a.T  # the same bytes, read as a C-ordered array
        return self._params.encode(a, "chunk")

    def decode(self, buf: Any, out: Any = None) -> Any:
        data = _as_bytes(buf)
        p = self._params
        info = chunk_info(data)  # header and trailer only: every check below is made before decoding
        p.check_stream(info)
        dtype, shape = np.dtype(info["dtype"]), tuple(info["shape"])
        expect = {"dtype": dtype, "shape": shape, "max_samples": p.max_samples, "threads": p.threads}
        if out is None:
            return decode_chunk(data, **expect)
        dst = ensure_ndarray_like(out)
        nbytes = math.prod(shape) * dtype.itemsize
        if dst.nbytes != nbytes:
            raise ValueError(
                f"out holds {dst.nbytes} bytes, the chunk {nbytes} "
                f"({' x '.join(map(str, shape))} {dtype.name})"
            )
        if isinstance(dst, np.ndarray) and dst.dtype == dtype and dst.shape == shape and dst.flags.c_contiguous:
            decode_chunk(data, out=dst, max_samples=p.max_samples, threads=p.threads)
            return out
        return ndarray_copy(decode_chunk(data, **expect), out)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, **self._params.config()}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Morvex:
        # Configurations stored before checksum, missing, layout, max_samples and max_work existed hold
        # only step, blocksize, levels, order and threads; the others take their defaults.
        config = {k: v for k, v in config.items() if k != "id"}
        return cls(**config)

    def __repr__(self) -> str:
        p = self._params
        blocksize = p.blocksize if isinstance(p.blocksize, str) else tuple(p.blocksize)
        return (
            f"Morvex(step={p.step!r}, blocksize={blocksize!r}, levels={p.levels!r}, order={p.order!r}, "
            f"threads={p.threads}, checksum={p.checksum}, missing={p.missing!r}, layout={p.layout!r}, "
            f"max_samples={p.max_samples!r}, max_work={p.max_work!r}"
            + ("" if p.coef_range == DEFAULT_COEF_RANGE else f", coef_range={p.coef_range!r}")
            + ")"
        )


def _as_bytes(buf: Any) -> bytes:
    """The stream as bytes; bytes pass through uncopied."""
    if isinstance(buf, bytes):
        return buf
    a: npt.NDArray[Any] = ensure_ndarray(buf)
    if a.dtype.hasobject:
        raise TypeError("a Morvex stream is a byte buffer, not an object array")
    if not (a.flags.c_contiguous or a.flags.f_contiguous):
        raise ValueError("a Morvex stream must be given in contiguous memory")
    return a.tobytes(order="A")


numcodecs.register_codec(Morvex)
