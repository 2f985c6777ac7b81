"""Morvex as an HDF5 filter, for h5py and every other HDF5 reader.

In:  the settings of the filter (a step for float datasets, the block size, levels, order).
Out: keyword arguments for h5py's ``create_dataset``; the filter ID; the directory of the plugin
     that HDF5 loads from ``HDF5_PLUGIN_PATH``.

Importing this module registers the filter with h5py's HDF5 library, so reading a
Morvex-compressed dataset from h5py needs nothing but ``import morvex.hdf5``::

    import h5py, morvex.hdf5
    with h5py.File("data.h5", "w") as f:
        f.create_dataset("raw", data=ints, chunks=(1000, 1000), **morvex.hdf5.Morvex())
        f.create_dataset("volts", data=floats, chunks=(1000, 1000), **morvex.hdf5.Morvex(step=0.01))

Other programs (h5dump, C, MATLAB, Julia) find the plugin through the environment::

    export HDF5_PLUGIN_PATH="$(python -c 'import morvex.hdf5; print(morvex.hdf5.PLUGIN_DIR)')"

The client data of the filter (unsigned 32-bit words, layout version 1): version, flags (bit 0:
lossy), the step as the two halves of its float64 bits, block rows, block cols, levels, order;
the plugin appends the sample type and the chunk shape when the dataset is created.
"""

from __future__ import annotations

import ctypes
import math
import operator
import struct
from pathlib import Path
from typing import Any

__all__ = ["FILTER_ID", "PLUGIN_DIR", "PLUGIN_PATH", "Morvex", "last_error", "register"]

# An ID from the range 256-511 that HDF5 sets aside for filters under test; the plugin's
# constant (src/hdf5/filter.cpp) is the same. Files written with it carry it for good.
FILTER_ID = 315
LAYOUT_VERSION = 1
PLUGIN_DIR = str(Path(__file__).resolve().parent / "hdf5_plugin")
PLUGIN_PATH = str(Path(PLUGIN_DIR) / "libh5morvex.so")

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
                order: int = 1) -> tuple[int, ...]:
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
    return (LAYOUT_VERSION, flags, low, high,
            _count(rows, "blocksize[0]", 1, _MAX_BLOCK), _count(cols, "blocksize[1]", 1, _MAX_BLOCK),
            _count(levels, "levels", 0, _MAX_LEVELS), _count(order, "order", 0, _MAX_LEVELS))


def Morvex(step: float | None = None, blocksize: tuple[int, int] = (1000, 1000), levels: int = 1,
           order: int = 1) -> dict[str, Any]:
    """Keyword arguments for ``h5py.Group.create_dataset`` that compress with Morvex.

    ``step=None`` codes integer datasets (int8 to int32, and uint32) without
    loss; float32 and float64 datasets need a ``step`` (uniform quantizer, error at most step / 2),
    and their NaN and infinite samples come back bit for bit. The dataset must be chunked
    (``chunks=...``); each chunk is one Morvex stream.
    """
    return {"compression": FILTER_ID, "compression_opts": client_data(step, blocksize, levels, order)}


_registered = False
_plugin: ctypes.CDLL | None = None


def _loaded() -> ctypes.CDLL:
    """The plugin, loaded once (HDF5 loading it from PLUGIN_DIR gets the same copy)."""
    global _plugin
    if _plugin is None:
        plugin = ctypes.CDLL(PLUGIN_PATH)
        plugin.H5PLget_plugin_info.restype = ctypes.c_void_p
        plugin.morvex_hdf5_last_error.restype = ctypes.c_char_p
        _plugin = plugin
    return _plugin


def register() -> bool:
    """Registers the filter with h5py's HDF5 library (done on import); False without h5py."""
    global _registered
    if _registered:
        return True
    try:
        import h5py
    except ImportError:
        return False
    if not h5py.h5z.filter_avail(FILTER_ID):
        h5py.h5z.register_filter(_loaded().H5PLget_plugin_info())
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
    message: bytes = _loaded().morvex_hdf5_last_error()
    return message.decode("utf-8", "replace")


register()
