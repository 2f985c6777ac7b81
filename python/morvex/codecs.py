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
and against the limits `max_samples` and `max_work` (on by default), so a foreign or hostile
chunk costs nothing before it is refused. A stream without a trailer (a chunk cut at the end of
its block section looks like one) is refused unless `legacy=True`.
"""

from __future__ import annotations

import math
from typing import Any

from morvex._extras import require

numcodecs = require("numcodecs", "morvex.codecs")

import numpy as np  # noqa: E402
import numpy.typing as npt
from numcodecs.abc import Codec  # noqa: E402
from numcodecs.compat import ensure_ndarray, ensure_ndarray_like, ndarray_copy  # noqa: E402

from morvex._coding import ChunkParams, chunk_info, decode_chunk, refuse_masked, settings_doc  # noqa: E402

__all__ = ["Morvex"]


class Morvex(Codec):  # type: ignore[misc]  # numcodecs ships no type information
    __doc__ = f"""Morvex codec for chunks of integer or float samples.

    Parameters
    ----------
{settings_doc()}
    """

    codec_id = "morvex"

    def __init__(self, step: float | None = None, **settings: Any) -> None:
        p = ChunkParams.checked(step=step, **settings)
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
        options = p.decode_options(limits_by_default=True)
        expect = {"dtype": dtype, "shape": shape, **options}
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
            decode_chunk(data, out=dst, **options)
            return out
        return ndarray_copy(decode_chunk(data, **expect), out)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, **self._params.config()}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Morvex:
        # Configurations stored before a setting existed lack it; it takes its default. Those of the
        # first release have no "checksum": their streams have no trailer (it came with the checksum
        # setting), so they are read as legacy streams.
        config = {k: v for k, v in config.items() if k != "id"}
        if "checksum" not in config:
            config.setdefault("legacy", True)
        return cls(**config)

    def __repr__(self) -> str:
        return f"Morvex({self._params.arguments()})"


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
