"""The optional packages of the adapters (the `zarr` extra: numcodecs and Zarr), imported with a
message that says what to install when they are missing or cannot be imported."""

from __future__ import annotations

import importlib
from importlib.metadata import PackageNotFoundError, version
from types import ModuleType

INSTALL_HINT = "install the zarr extra: pip install 'morvex[zarr]' (numcodecs and Zarr)"


def _zfpy_version() -> str | None:
    try:
        return version("zfpy")
    except PackageNotFoundError:
        return None


def require(name: str, needed_by: str) -> ModuleType:
    """Imports `name` for the module `needed_by`; a missing package is a ModuleNotFoundError that
    names the extra to install. numcodecs 0.16 reads zfpy's version as integers when it is
    imported, so a zfpy release such as 1.0.1.post0 makes `import numcodecs` fail with a
    ValueError: that is told as an ImportError that says what to change."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name is None or exc.name.split(".")[0] != name.split(".")[0]:
            raise
        raise ModuleNotFoundError(f"{needed_by} needs {name}, which is not installed; {INSTALL_HINT}", name=exc.name) from exc
    except ValueError as exc:
        zfpy = _zfpy_version()
        if name.split(".")[0] != "numcodecs" or zfpy is None or all(p.isdigit() for p in zfpy.split(".")):
            raise
        raise ImportError(
            f"{needed_by} needs numcodecs, which cannot be imported beside zfpy {zfpy} (numcodecs "
            f"{version('numcodecs')} reads zfpy's version as integers: {exc}); install a zfpy release "
            "numbered in integers only (pip install 'zfpy==1.0.1') or uninstall zfpy",
            name=name,
        ) from exc
