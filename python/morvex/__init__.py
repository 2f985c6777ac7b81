"""Morvex: fast compression of 2-D NumPy arrays.

The codec lives in the extension module :mod:`morvex.compute`; the codec adapters in
:mod:`morvex.codecs` (numcodecs) and :mod:`morvex.zarr` (Zarr format 3); :func:`tune` chooses
coding parameters for an array.
"""

import importlib.abc as _abc
import importlib.machinery as _machinery
import sys as _sys
import types as _types
from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("morvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"


class _ChunkLayer(_abc.MetaPathFinder, _abc.Loader):
    """Finds morvex._chunks, the chunk layer's module, which lives in the compiled module of
    morvex.compute (one codec, one worker pool per process): importing morvex.compute enters it
    in sys.modules, and this hands that module to the import."""

    NAME = "morvex._chunks"

    def find_spec(self, fullname: str, path: object = None, target: object = None) -> _machinery.ModuleSpec | None:
        if fullname != self.NAME:
            return None
        return _machinery.ModuleSpec(fullname, self)

    def create_module(self, spec: _machinery.ModuleSpec) -> _types.ModuleType:
        import morvex.compute  # noqa: F401  (its init registers the chunk layer's module)

        return _sys.modules[self.NAME]

    def exec_module(self, module: _types.ModuleType) -> None:
        pass


if not any(isinstance(f, _ChunkLayer) for f in _sys.meta_path):
    _sys.meta_path.insert(0, _ChunkLayer())


def __getattr__(name: str) -> object:
    # The tuner imports the coder; a plain `import morvex` stays light.
    if name in ("tune", "TuneResult"):
        from morvex import tuning

        return getattr(tuning, name)
    raise AttributeError(f"module 'morvex' has no attribute {name!r}")
