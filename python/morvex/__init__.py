"""Morvex: fast compression of 2-D NumPy arrays.

The codec lives in the extension module :mod:`morvex.compute`.
"""

from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("morvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"
