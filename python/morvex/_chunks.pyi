# Type information for the internal extension module morvex._chunks (the adapters' entry point).
from typing import Any, Literal

import numpy.typing as npt
from typing_extensions import Buffer

DEFAULT_MAX_SAMPLES: int
DEFAULT_MAX_WORK: int

def encode(
    array: npt.NDArray[Any],
    step: float | None = None,
    blocksize: tuple[int, int] = (1000, 1000),
    levels: int = 1,
    order: int = 1,
    threads: int = 0,
    checksum: bool = True,
    missing: Literal["record", "refuse"] = "record",
    layout: Literal["auto", "plain", "fold", "transpose"] = "auto",
    coef_range: tuple[float, float] = (-1.5, 1.5),
) -> bytes: ...
def decode(
    buffer: Buffer,
    out: npt.NDArray[Any] | None = None,
    dtype: npt.DTypeLike | None = None,
    shape: int | tuple[int, ...] | list[int] | None = None,
    max_samples: int | None = None,
    max_work: int | None = None,
    legacy: bool = False,
    verify: bool = True,
    threads: int = 0,
) -> npt.NDArray[Any]: ...
def info(buffer: Buffer, verify: bool = False) -> dict[str, Any]: ...
def crc32c(buffer: Buffer, value: int = 0, threads: int = 0) -> int: ...
def hdf5_filter(earlier: bool = False) -> int: ...
def hdf5_last_error() -> str: ...
