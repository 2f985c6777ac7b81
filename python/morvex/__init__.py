"""Morvex: fast compression of 2-D NumPy arrays.

The codec lives in the extension module :mod:`morvex.compute`; the codec adapters in
:mod:`morvex.codecs` (numcodecs) and :mod:`morvex.zarr` (Zarr format 3); :func:`tune` chooses
coding parameters for an array.
"""

from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("morvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"


def __getattr__(name: str) -> object:
    # The tuner imports the coder; a plain `import morvex` stays light.
    if name in ("tune", "TuneResult"):
        from morvex import tuning

        return getattr(tuning, name)
    raise AttributeError(f"module 'morvex' has no attribute {name!r}")
