"""Zarr format-3 array-to-bytes codec (serializer) for Morvex streams.

In:  one chunk of a 2-D Zarr array (int32 without a step, float64 with one) at its full chunk
     shape; Zarr pads edge chunks with the fill value.
Out: the chunk's Morvex stream; on read, the chunk again, checked against the array's chunk shape
     and data type before Zarr sees it.

Metadata: {"name": "morvex", "configuration": {"step": null | float, "blocksize": [rows, cols],
"levels": int, "order": int, "threads": int}}. The codec takes the place of the "bytes" codec, so
it is given as `serializer=`; bytes-to-bytes compressors after it gain little.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, cast

from zarr.abc.codec import ArrayBytesCodec
from zarr.core.buffer import Buffer, NDArrayLike, NDBuffer
from zarr.core.common import JSON, parse_named_configuration
from zarr.registry import register_codec

from morvex._coding import DEFAULT_BLOCKSIZE, CodingParams, decode_stream

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType

__all__ = ["MorvexCodec"]

CODEC_NAME = "morvex"


@dataclass(frozen=True)
class MorvexCodec(ArrayBytesCodec):
    """Morvex serializer for 2-D Zarr arrays.

    `step` None codes int32 arrays without loss; a positive step quantizes float64 arrays
    uniformly (maximum error step / 2). `blocksize`, `levels`, `order` and `threads` are those of
    `MorvexCoder.encode` and `MorvexCoder`; `threads` 0 (the default) takes MORVEX_THREADS from
    the environment, else 1.
    """

    is_fixed_size = False

    step: float | None
    blocksize: tuple[int, int]
    levels: int
    order: int
    threads: int

    def __init__(
        self,
        *,
        step: float | None = None,
        blocksize: tuple[int, int] | list[int] = DEFAULT_BLOCKSIZE,
        levels: int = 1,
        order: int = 1,
        threads: int = 0,
    ) -> None:
        p = CodingParams.checked(step, blocksize, levels, order, threads)
        object.__setattr__(self, "step", p.step)
        object.__setattr__(self, "blocksize", p.blocksize)
        object.__setattr__(self, "levels", p.levels)
        object.__setattr__(self, "order", p.order)
        object.__setattr__(self, "threads", p.threads)

    @property
    def _params(self) -> CodingParams:
        return CodingParams(self.step, self.blocksize, self.levels, self.order, self.threads)

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_NAME, require_configuration=False)
        return cls(**(configuration or {}))  # type: ignore[arg-type]

    def to_dict(self) -> dict[str, JSON]:
        return {
            "name": CODEC_NAME,
            "configuration": {
                "step": self.step,
                "blocksize": list(self.blocksize),
                "levels": self.levels,
                "order": self.order,
                "threads": self.threads,
            },
        }

    def validate(
        self,
        *,
        shape: tuple[int, ...],
        dtype: ZDType[TBaseDType, TBaseScalar],
        chunk_grid: ChunkGrid,
    ) -> None:
        p = self._params
        if len(shape) != 2:
            raise ValueError(f"the Morvex codec codes 2-D arrays; this array has shape {shape}")
        native = dtype.to_native_dtype()
        if native != p.dtype:
            hint = "; give a step to code float64" if p.step is None else "; leave step unset to code int32"
            raise TypeError(f"the Morvex codec ({p.describe()}) codes {p.dtype.name} arrays, not {native}{hint}")

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        stream = self._params.encode(chunk_array.as_numpy_array(), "chunk")
        return chunk_spec.prototype.buffer.from_bytes(stream)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        arr = decode_stream(chunk_bytes.to_bytes(), self.threads)
        want = chunk_spec.dtype.to_native_dtype()
        if arr.shape != chunk_spec.shape or arr.dtype != want:
            raise ValueError(
                f"Morvex chunk holds a {arr.shape} {arr.dtype} array; the array expects {chunk_spec.shape} {want}"
            )
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(cast(NDArrayLike, arr))

    # The coder holds the interpreter lock for a whole call and spreads the blocks of a chunk over
    # its own worker pool, so handing the call to another Python thread would gain nothing.
    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return self._decode_sync(chunk_bytes, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("Morvex streams have no fixed size")


register_codec(CODEC_NAME, MorvexCodec)
