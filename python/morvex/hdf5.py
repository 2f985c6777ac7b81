"""Morvex as an HDF5 filter, for h5py and every other HDF5 reader.

In:  the settings of the filter (a step for float datasets, the block size, levels, order, the
     stream format).
Out: a filter object for h5py's ``create_dataset`` (``compression=Morvex(...)`` or
     ``**Morvex(...)``, as hdf5plugin's filters); the filter ID; the directory of the plugins that
     HDF5 loads from ``HDF5_PLUGIN_PATH``.

Importing this module registers the filter with h5py's HDF5 library, so reading a
Morvex-compressed dataset from h5py needs nothing but ``import morvex.hdf5``. The filter h5py then
runs is the one inside morvex.compute: HDF5 chunks are coded by the same codec, on the same worker
pool, as every other call of the process::

    import h5py, morvex.hdf5
    with h5py.File("data.h5", "w") as f:
        f.create_dataset("raw", data=ints, chunks=(1000, 1000), compression=morvex.hdf5.Morvex())
        f.create_dataset("volts", data=floats, chunks=(1000, 1000), **morvex.hdf5.Morvex(step=0.01))

Other programs (h5dump, C, MATLAB, Julia) find the plugins through the environment::

    export HDF5_PLUGIN_PATH="$(python -c 'import morvex.hdf5; print(morvex.hdf5.PLUGIN_PATH)')"

The client data of the filter (unsigned 32-bit words, layout version 1): version, flags (bit 0:
lossy), the step as the two halves of its float64 bits, block rows, block cols, levels, order;
the plugin appends the sample type and the chunk shape when the dataset is created. Format 2 is
asked for by layout version 2, whose ninth word is the stream format; format 1 keeps layout 1.
"""

from __future__ import annotations

import importlib
import math
import operator
import struct
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

from morvex._coding import FORMATS

__all__ = [
    "EARLIER_FILTER_IDS",
    "FILTER_ID",
    "PLUGIN_DIR",
    "PLUGIN_FILE",
    "PLUGIN_PATH",
    "Morvex",
    "last_error",
    "register",
]

# The ID new datasets are written with, from 32768-65535: the range HDF5 leaves to filters that are
# not registered with it. A registered ID, once assigned, takes its place for new files, and this
# one joins EARLIER_FILTER_IDS. The plugin's constant (src/hdf5/filter.cpp) is the same.
FILTER_ID = 36315
# IDs of files written by earlier releases, which the plugins keep reading: 315, of the releases
# before FILTER_ID (from the range 256-511, which HDF5 no longer hands out).
EARLIER_FILTER_IDS = (315,)
# The layout of the client data: 1 for stream format 1 (what every file has carried so far), 2
# when the user's words end with the stream format (format 2).
LAYOUT_VERSION = 1
LAYOUT_WITH_FORMAT = 2
# The directory of the plugins (for HDF5_PLUGIN_PATH), as hdf5plugin's PLUGIN_PATH; PLUGIN_DIR is
# its name of the earlier releases. PLUGIN_FILE is the plugin of FILTER_ID, and
# libh5morvex_315.so beside it answers to 315.
PLUGIN_PATH = str(Path(__file__).resolve().parent / "hdf5_plugin")
PLUGIN_DIR = PLUGIN_PATH
PLUGIN_FILE = str(Path(PLUGIN_PATH) / "libh5morvex.so")

_MAX_BLOCK = 65535
_MAX_LEVELS = 255


def _count(value: Any, name: str, low: int, high: int) -> int:
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be between {low} and {high}, got {v}")
    return v


def client_data(step: float | None = None, blocksize: tuple[int, int] = (1000, 1000), levels: int = 1,
                order: int = 1, format: int = 1) -> tuple[int, ...]:
    """The filter's client data for these settings (checked here, so bad values fail at once)."""
    if step is None:
        flags, low, high = 0, 0, 0
    else:
        if isinstance(step, bool) or not isinstance(step, (int, float)):
            raise TypeError(f"step must be a number or None, not {type(step).__name__}")
        if not (math.isfinite(step) and step > 0):
            raise ValueError(f"step must be a positive finite number, got {step!r}")
        flags = 1
        low, high = struct.unpack("<II", struct.pack("<d", float(step)))
    try:
        rows, cols = blocksize
    except (TypeError, ValueError):
        raise TypeError("blocksize must be a pair of integers (rows, cols)") from None
    if isinstance(format, bool):
        raise TypeError("format must be an integer, not bool")
    fmt = _count(format, "format", FORMATS[0], FORMATS[-1])
    words = (flags, low, high,
             _count(rows, "blocksize[0]", 1, _MAX_BLOCK), _count(cols, "blocksize[1]", 1, _MAX_BLOCK),
             _count(levels, "levels", 0, _MAX_LEVELS), _count(order, "order", 0, _MAX_LEVELS))
    # Format 1 keeps the layout its files have always had, word for word.
    return (LAYOUT_VERSION, *words) if fmt == 1 else (LAYOUT_WITH_FORMAT, *words, fmt)


class _FilterRef(Mapping[str, Any]):
    """h5py's FilterRefBase where h5py is not installed: the same mapping of
    ``compression``/``compression_opts``, hashable and compared by ID and options."""

    filter_id: int | None = None
    filter_options: tuple[int, ...] = ()

    @property
    def _kwargs(self) -> dict[str, Any]:
        return {"compression": self.filter_id, "compression_opts": self.filter_options}

    def __hash__(self) -> int:
        return hash((self.filter_id, self.filter_options))

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, _FilterRef) and self.filter_id == other.filter_id
                and self.filter_options == other.filter_options)

    def __len__(self) -> int:
        return len(self._kwargs)

    def __iter__(self) -> Iterator[str]:
        return iter(self._kwargs)

    def __getitem__(self, item: str) -> Any:
        return self._kwargs[item]


if TYPE_CHECKING:
    _FilterBase = _FilterRef
else:
    try:
        from h5py import filters as _h5py_filters

        _FilterBase = _h5py_filters.FilterRefBase
    except ImportError:
        _FilterBase = _FilterRef


class Morvex(_FilterBase):
    """The Morvex filter for ``h5py.Group.create_dataset``: ``compression=Morvex(...)``, or
    ``**Morvex(...)`` for ``compression`` and ``compression_opts``. With h5py installed it is an
    ``h5py.filters.FilterRefBase``, as hdf5plugin's filters are.

    ``step=None`` codes integer datasets (int8 to int32, and uint32) without
    loss; float32 and float64 datasets need a ``step`` (uniform quantizer, error at most step / 2),
    and their NaN and infinite samples come back bit for bit. The dataset must be chunked
    (``chunks=...``); each chunk is one Morvex stream. The settings are checked here, so bad values
    fail at once.

    ``format=2`` writes the chunks in stream format 2 (series blocks: it chooses its own blocks and
    predictors, so ``blocksize``, ``levels`` and ``order`` do not apply); the default, 1, is the
    format every earlier file holds. Either is read without being asked for.
    """

    filter_name = "morvex"
    filter_id = FILTER_ID

    def __init__(self, step: float | None = None, blocksize: tuple[int, int] = (1000, 1000), levels: int = 1,
                 order: int = 1, format: int = 1) -> None:
        self.filter_options = client_data(step, blocksize, levels, order, format)

    def __repr__(self) -> str:
        return f"morvex.hdf5.Morvex(filter_id={self.filter_id}, filter_options={self.filter_options})"


_registered = False


def _chunks() -> Any:
    return importlib.import_module("morvex._chunks")


def register() -> bool:
    """Registers the filter with h5py's HDF5 library (done on import); False without h5py. It
    replaces a copy HDF5 may have loaded from HDF5_PLUGIN_PATH before, so that later chunks share
    the process's codec and pool."""
    global _registered
    if _registered:
        return True
    try:
        import h5py
    except ImportError:
        return False
    # FILTER_ID and the first releases' ID (EARLIER_FILTER_IDS) from the one filter inside
    # morvex.compute, replacing copies HDF5 may have loaded from HDF5_PLUGIN_PATH before.
    h5py.h5z.register_filter(_chunks().hdf5_filter())
    h5py.h5z.register_filter(_chunks().hdf5_filter(earlier=True))
    _registered = True
    return True


def last_error() -> str:
    """Why the filter last failed on this thread, or "" when the last chunk it handled here succeeded.

    h5py's exception for a chunk the filter cannot decode says only "filter returned failure during
    read": the HDF5 inside h5py's wheels drops the messages filters leave on its error stack. This
    is the plugin's own message, e.g. "Morvex: checksum mismatch"::

        try:
            data = f["das"][:]
        except OSError as e:
            raise OSError(f"{e}: {morvex.hdf5.last_error()}") from e
    """
    message: str = _chunks().hdf5_last_error()
    return message


register()
