# Type information for the extension module morvex.compute.
from typing import ClassVar, Literal, NoReturn, final

import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

__all__ = [
    "MorvexCoder",
    "Quantizer",
    "fwd_dwt_txfm_1d",
    "inv_dwt_txfm_1d",
    "fwd_dwt_txfm_2d",
    "inv_dwt_txfm_2d",
    "fwd_dwt_txfm_2d_levels",
    "inv_dwt_txfm_2d_levels",
    "compress_residuals",
    "decompress_residuals",
]

@final
class MorvexCoder:
    def __new__(cls, threads: int = 1) -> MorvexCoder: ...
    def encode(
        self,
        /,
        data: npt.NDArray[np.int32] | npt.NDArray[np.float64],
        quantizer: Quantizer,
        blocksize: tuple[int, int] = ...,
        levels: int = 1,
        order: int = 1,
    ) -> bytes: ...
    # The runtime text signature is "(stream)", without the instance; it is called on one.
    def decode(self, stream: bytes) -> npt.NDArray[np.int32] | npt.NDArray[np.float64]: ...

@disjoint_base
class Quantizer:
    @final
    class Uniform(Quantizer):
        __match_args__: ClassVar[tuple[Literal["step"]]] = ("step",)
        def __new__(cls, step: float) -> Quantizer.Uniform: ...
        @property
        def step(self) -> float: ...

    @final
    class Lossless(Quantizer):
        __match_args__: ClassVar[tuple[()]] = ()
        def __new__(cls) -> Quantizer.Lossless: ...
        def __len__(self) -> int: ...
        def __getitem__(self, idx: int, /) -> NoReturn: ...

def fwd_dwt_txfm_1d(x: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]: ...
def inv_dwt_txfm_1d(x: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]: ...
def fwd_dwt_txfm_2d(x: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]: ...
def inv_dwt_txfm_2d(x: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]: ...
def fwd_dwt_txfm_2d_levels(x: npt.NDArray[np.int32], levels: int) -> npt.NDArray[np.int32]: ...
def inv_dwt_txfm_2d_levels(x: npt.NDArray[np.int32], levels: int) -> npt.NDArray[np.int32]: ...
def compress_residuals(x: npt.NDArray[np.int32], _tail_cut: float) -> npt.NDArray[np.uint8]: ...
def decompress_residuals(compressed: npt.NDArray[np.uint8]) -> npt.NDArray[np.int32]: ...
