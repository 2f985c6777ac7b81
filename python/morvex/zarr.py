"""Zarr format-3 array-to-bytes codec (serializer) for Morvex streams.

In:  one chunk of a Zarr array at its full chunk shape: int8, uint8, int16, uint16, int32 or
     uint32 samples without a step (lossless), float32 or float64 with one (uniform quantizer),
     any number of dimensions. Zarr pads edge chunks with the fill value; a NaN fill value (the
     default for floats, and xarray's) is recorded and restored like every missing value.
Out: the chunk's Morvex stream; on read, the chunk again, after the stream's header and trailer
     were checked against the array's chunk shape and data type (and max_samples), before any
     decoding.

Metadata: {"name": "morvex", "configuration": {...}} with the settings of morvex.codecs.Morvex
under their names (morvex._coding.ChunkParams holds them); metadata written before a setting
existed reads with its default, and metadata of the first release (no "checksum") with
legacy=True, since its chunks have no trailer. Each chunk's declared type and shape must be the
array's, which bounds what it may cost; max_samples and max_work (0 or null: none) bound it
further. A chunk without a trailer (one cut at the end of its block section looks like one) is
refused unless legacy is true. The codec takes the place of the "bytes" codec, so it is given as
`serializer=`, with `compressors=None`: a compressor after it gains little, and is warned about.
"""

from __future__ import annotations

import asyncio
import sys
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from morvex._extras import require

require("zarr", "morvex.zarr")

from zarr.abc.codec import ArrayBytesCodec, BytesBytesCodec  # noqa: E402
from zarr.core.buffer import Buffer, NDArrayLike, NDBuffer  # noqa: E402
from zarr.core.common import JSON, parse_named_configuration  # noqa: E402
from zarr.registry import register_codec  # noqa: E402

from morvex._coding import (  # noqa: E402
    SETTING_NAMES,
    ChunkParams,
    check_sample_type,
    decode_chunk,
    settings_doc,
)

if TYPE_CHECKING:
    from types import FrameType
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType

__all__ = ["CompressorAfterMorvexWarning", "MorvexCodec"]

CODEC_NAME = "morvex"


@dataclass(frozen=True)
class MorvexCodec(ArrayBytesCodec):
    __doc__ = f"""Morvex serializer (array-to-bytes codec) for Zarr format 3 arrays.

    Give it as ``serializer=MorvexCodec(...)`` in place of the default "bytes" codec, with
    ``compressors=None``: a compressor after it gains little and costs time (Zarr adds Zstandard
    when `compressors` is left out, and the codec warns then). The settings are keyword
    arguments, those of morvex.codecs.Morvex, and each is an attribute of the codec. Creating an
    array of a type it cannot code fails at once; on read each chunk's header and trailer are
    checked against the array's chunk shape and data type before it is decoded.

    Parameters
    ----------
{settings_doc()}
    """

    is_fixed_size = False

    params: ChunkParams

    def __init__(self, **settings: Any) -> None:
        object.__setattr__(self, "params", ChunkParams.checked(**settings))

    def __getattr__(self, name: str) -> Any:
        # The settings read as attributes (codec.step, codec.blocksize), as numcodecs' codec has them.
        if name in SETTING_NAMES:
            return getattr(self.params, name)
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    @property
    def _params(self) -> ChunkParams:
        return self.params

    def __repr__(self) -> str:
        return f"MorvexCodec({self.params.arguments()})"

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_NAME, require_configuration=False)
        config = dict(configuration or {})
        if configuration and "checksum" not in config:
            config.setdefault("legacy", True)
        return cls(**config)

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
        _warn_compressors_after(self, sys._getframe(1))

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        stream = self._params.encode(chunk_array.as_numpy_array(), "chunk")
        return chunk_spec.prototype.buffer.from_bytes(stream)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        # The chunk layer reads the header and trailer and refuses a stream of another type or
        # shape, or above the limits, before it allocates or decodes anything. It reads a copy of
        # the bytes (of any buffer but bytes): Zarr's buffer may be shared.
        arr = decode_chunk(
            chunk_bytes.as_numpy_array().data,
            dtype=np.dtype(chunk_spec.dtype.to_native_dtype()),
            shape=tuple(chunk_spec.shape),
            **self._params.decode_options(limits_by_default=False),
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


class CompressorAfterMorvexWarning(UserWarning):
    """A bytes-to-bytes compressor follows the Morvex serializer in a Zarr array."""


def _warn_compressors_after(codec: MorvexCodec, caller: FrameType | None) -> None:
    """Warns when the array's codecs put a compressor after this serializer: zarr.create_array
    adds Zstandard when `compressors` is left out, which costs time on every chunk and gains next
    to nothing on a Morvex stream. Zarr validates each codec from the array's metadata without
    handing it the others, so they are looked up on the caller (the metadata); where they cannot
    be found, nothing is said."""
    codecs = getattr(caller.f_locals.get("self") if caller is not None else None, "codecs", None)
    if not isinstance(codecs, tuple) or not any(c is codec for c in codecs):
        return
    after = [c for c in codecs[codecs.index(codec) + 1 :] if isinstance(c, BytesBytesCodec)]
    if after:
        names = ", ".join(type(c).__name__ for c in after)
        warnings.warn(
            f"the Morvex serializer is followed by {names}, which gains little on its streams and costs "
            "time on every chunk; give compressors=None beside serializer=MorvexCodec(...)",
            CompressorAfterMorvexWarning,
            stacklevel=2,
        )


register_codec(CODEC_NAME, MorvexCodec)
