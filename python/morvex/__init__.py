"""Morvex: fast compression of numeric NumPy arrays.

:func:`encode`, :func:`decode` and :func:`info` code an array of any of the eight sample types
(int8 to uint32 without loss, float32 and float64 with a step) and any number of dimensions into
one self-describing stream and back. The codec lives in the extension module
:mod:`morvex.compute`; the codec adapters in :mod:`morvex.codecs` (numcodecs) and
:mod:`morvex.zarr` (Zarr format 3); :func:`tune` chooses coding parameters for an array.
"""

from __future__ import annotations

import importlib.abc as _abc
import importlib.machinery as _machinery
import sys as _sys
import types as _types
from importlib.metadata import PackageNotFoundError, version as _version
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy.typing as npt

    from morvex.tuning import TuneResult as TuneResult, tune as tune

try:
    __version__ = _version("morvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"

__all__ = ["TuneResult", "__version__", "decode", "encode", "info", "tune"]


class _ChunkLayer(_abc.MetaPathFinder, _abc.Loader):
    """Finds morvex._chunks, the chunk layer's module, which lives in the compiled module of
    morvex.compute (one codec, one worker pool per process): importing morvex.compute enters it
    in sys.modules, and this hands that module to the import."""

    NAME = "morvex._chunks"

    def find_spec(self, fullname: str, path: object = None, target: object = None) -> _machinery.ModuleSpec | None:
        if fullname != self.NAME:
            return None
        return _machinery.ModuleSpec(fullname, self)

    def create_module(self, found: _machinery.ModuleSpec) -> _types.ModuleType:
        import morvex.compute  # noqa: F401  (its init registers the chunk layer's module)

        return _sys.modules[self.NAME]

    def exec_module(self, module: _types.ModuleType) -> None:
        pass


if not any(isinstance(f, _ChunkLayer) for f in _sys.meta_path):
    _sys.meta_path.insert(0, _ChunkLayer())


def encode(array: npt.ArrayLike, step: float | None = None, **settings: Any) -> bytes:
    """Compress `array` into one Morvex stream.

    Integer arrays (int8, uint8, int16, uint16, int32 and uint32) are coded without loss and need
    no `step`; float32 and float64 arrays need one: the uniform quantizer's step, the maximum error
    being step / 2 (stored in single precision). NaN and infinities are recorded and restored bit
    for bit. Any number of dimensions and any memory order; the stream records the type, the shape
    and the layout, so :func:`decode` needs nothing else. `settings` are those of
    :class:`morvex.codecs.Morvex`: `blocksize`, `levels`, `order` (each may be "auto"), `threads`,
    `checksum` (a CRC32C, on by default), `missing`, `layout` and `coef_range`.

    Raises TypeError for an array type or a setting of the wrong kind, ValueError for a value
    out of range or data the settings cannot code; nothing is coded then.
    """
    from morvex._coding import ENCODE_SETTINGS, ChunkParams, refuse_masked

    import numpy as np

    unknown = sorted(set(settings) - ENCODE_SETTINGS)
    if unknown:
        raise TypeError(
            f"encode() got unknown setting {', '.join(map(repr, unknown))}; "
            f"it takes {', '.join(sorted(ENCODE_SETTINGS))}"
        )
    refuse_masked(array)
    return ChunkParams.checked(step=step, **settings).encode(np.asarray(array))


def decode(
    data: Any,
    out: npt.NDArray[Any] | None = None,
    *,
    max_samples: int | None = None,
    max_work: int | None = None,
    legacy: bool = False,
    threads: int = 0,
) -> npt.NDArray[Any]:
    """Decompress a Morvex stream (bytes, or any contiguous buffer) into a new array of the type
    and shape that were encoded, or into `out`, which must have that type and shape and be
    C-contiguous and writeable (it is returned).

    The stream's header and trailer are read first: a stream of another type or shape than
    `out`, one declaring more than `max_samples` samples or costing more than `max_work` sample
    steps (coded samples x (order + 1)) is refused before anything is allocated or decoded; left
    at None they are 2**31 samples and 2**34 sample steps, far above any ordinary array, and 0
    lifts them. A stream without a trailer (MorvexCoder's, or one cut at the end of its block
    section) is refused unless `legacy` is true. The checksum is verified when the stream has one.
    Every problem is a ValueError (a TypeError for an argument of the wrong kind).
    """
    from morvex._coding import ChunkParams, decode_chunk

    p = ChunkParams.checked(max_samples=max_samples, max_work=max_work, legacy=legacy, threads=threads)
    expect: dict[str, Any] = p.decode_options(limits_by_default=True)
    if out is not None:
        expect["out"] = out
    return decode_chunk(data, **expect)


def info(data: Any) -> dict[str, Any]:
    """What a Morvex stream holds, from its header and trailer, without decoding it: `dtype`
    and `shape` of the array, `kind` ("lossless" or "uniform") and `step`, `layout`,
    `blocksize`, `levels`, `order`, `coef_range`, `missing` (the count of NaN and infinite
    samples recorded), `stream_size`, `checksum_algorithm` and `checksum`, and the other fields of
    the stream (the coded 2-D shape, the block count, the trailer's sections). The checksum is
    not verified here (:func:`decode` verifies it). A stream that is not a Morvex stream is a
    ValueError."""
    from morvex._coding import chunk_info

    return chunk_info(data)


def __getattr__(name: str) -> object:
    # The tuner imports the coder; a plain `import morvex` stays light.
    if name in ("tune", "TuneResult"):
        from morvex import tuning

        return getattr(tuning, name)
    raise AttributeError(f"module 'morvex' has no attribute {name!r}")
