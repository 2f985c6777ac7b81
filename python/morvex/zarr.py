"""Zarr format-3 array-to-bytes codec (serializer) for Morvex streams.

In:  one chunk of a Zarr array at its full chunk shape: int8, uint8, int16, uint16, int32 or
     uint32 samples without a step (lossless), float32 or float64 with one (uniform quantizer),
     any number of dimensions. Zarr pads edge chunks with the fill value; a NaN fill value (the
     default for floats, and xarray's) is recorded and restored like every missing value.
Out: the chunk's Morvex stream; on read, the chunk again, after the stream's header and trailer
     were checked against the array's chunk shape and data type (and max_samples), before any
     decoding.

Metadata: {"name": "morvex", "configuration": {"step": null | float, "blocksize": [rows, cols] |
"auto", "levels": int | "auto", "order": int | "auto", "threads": int, "checksum": bool,
"missing": "record" | "refuse", "layout": "auto" | "plain" | "fold" | "transpose", "max_samples":
null | int}}; metadata
written before the last four existed reads with their defaults. The codec takes the place of the
"bytes" codec, so it is given as `serializer=`; bytes-to-bytes compressors after it gain little.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, cast

import numpy as np

from zarr.abc.codec import ArrayBytesCodec
from zarr.core.buffer import Buffer, NDArrayLike, NDBuffer
from zarr.core.common import JSON, parse_named_configuration
from zarr.registry import register_codec

from morvex._coding import (
    DEFAULT_BLOCKSIZE,
    DEFAULT_COEF_RANGE,
    ChunkParams,
    check_sample_type,
    chunk_info,
    decode_chunk,
)

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType

__all__ = ["MorvexCodec"]

CODEC_NAME = "morvex"


@dataclass(frozen=True)
class MorvexCodec(ArrayBytesCodec):
    """Morvex serializer (array-to-bytes codec) for Zarr format 3 arrays.

    Give it as ``serializer=MorvexCodec(...)`` in place of the default "bytes" codec. The settings
    are keyword arguments, those of morvex.codecs.Morvex, where each is described:

    - `step`: None codes integer arrays (int8 to int32, and uint32) without loss; a positive
      step quantizes float32 and float64 arrays uniformly (maximum error step / 2).
    - `blocksize`, `levels`, `order`: those of MorvexCoder.encode, or "auto" for morvex.tune to
      choose them per chunk.
    - `threads`: the worker pool's size if this call builds it; 0 (the default) takes
      MORVEX_THREADS from the environment, else 1.
    - `checksum`: append a CRC32C (the default), which reading verifies.
    - `missing`: "record" (the default) keeps NaN and infinities exactly; "refuse" refuses chunks
      that hold any.
    - `layout`: "auto" (the default) lays 1-D and thin chunks out along their long axis; "plain",
      "fold" and "transpose" force a layout.
    - `max_samples`: refuse to read a chunk whose stream declares more samples.
    - `max_work`: refuse to read a chunk whose decode costs more sample steps (coded samples x
      (order + 1), from its header).
    - `coef_range`: the range of the prediction taps' grid with a fixed order (default
      (-1.5, 1.5)); the configuration holds it only when it is another one.

    Creating an array of a type it cannot code fails at once; on read each chunk's header and
    trailer are checked against the array's chunk shape and data type before it is decoded.
    """

    is_fixed_size = False

    step: float | None
    blocksize: tuple[int, int] | str
    levels: int | str
    order: int | str
    threads: int
    checksum: bool
    missing: str
    layout: str
    max_samples: int | None
    max_work: int | None
    coef_range: tuple[float, float]

    def __init__(
        self,
        *,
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
        for f in fields(ChunkParams):
            object.__setattr__(self, f.name, getattr(p, f.name))

    @property
    def _params(self) -> ChunkParams:
        return ChunkParams(**{f.name: getattr(self, f.name) for f in fields(ChunkParams)})

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_NAME, require_configuration=False)
        return cls(**(configuration or {}))  # type: ignore[arg-type]

    def to_dict(self) -> dict[str, JSON]:
        return {"name": CODEC_NAME, "configuration": self._params.config()}

    def validate(
        self,
        *,
        shape: tuple[int, ...],
        dtype: ZDType[TBaseDType, TBaseScalar],
        chunk_grid: ChunkGrid,
    ) -> None:
        p = self._params
        check_sample_type(np.dtype(dtype.to_native_dtype()), p.step, "array")

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        stream = self._params.encode(chunk_array.as_numpy_array(), "chunk")
        return chunk_spec.prototype.buffer.from_bytes(stream)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        # The chunk layer reads the header and trailer and refuses a stream of another type or
        # shape, or above max_samples, before it allocates or decodes anything; max_work is
        # checked on the header here first. The bytes are Zarr's own for this read and nothing
        # rewrites them, so the chunk layer may read them in place (it copies a writeable buffer
        # first): a read-only view spares that copy, made with the interpreter lock held.
        data = chunk_bytes.as_numpy_array().data.toreadonly()
        if self.max_work is not None:
            self._params.check_work(chunk_info(data))
        arr = decode_chunk(
            data,
            dtype=np.dtype(chunk_spec.dtype.to_native_dtype()),
            shape=tuple(chunk_spec.shape),
            max_samples=self.max_samples,
            threads=self.threads,
        )
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(cast(NDArrayLike, arr))

    # The chunk layer releases the interpreter lock while it codes, so Zarr's concurrent chunk
    # tasks run on threads of their own and share the process-wide worker pool.
    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("Morvex streams have no fixed size")


register_codec(CODEC_NAME, MorvexCodec)
