"""Checked by mypy in test_typing.py, never run: how callers see the types of morvex.compute and of
the top-level functions of morvex."""

from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

from morvex.compute import MorvexCoder, Quantizer, compress_residuals, decompress_residuals, fwd_dwt_txfm_2d_levels


def describe(q: Quantizer) -> str:
    match q:
        case Quantizer.Uniform(step):
            assert_type(step, float)
            return f"lossy, error at most {step / 2}"
        case Quantizer.Lossless():
            return "lossless"
    return "other"


def roundtrip(a: npt.NDArray[np.int32]) -> None:
    coder = MorvexCoder(threads=0)
    stream = coder.encode(a, Quantizer.Lossless(), blocksize=(500, 500), levels=2, order=3)
    assert_type(stream, bytes)
    assert_type(coder.decode(stream), npt.NDArray[np.int32] | npt.NDArray[np.float64])
    assert_type(Quantizer.Uniform(0.5).step, float)
    assert_type(compress_residuals(a, 0.0), npt.NDArray[np.uint8])
    assert_type(decompress_residuals(compress_residuals(a, 0.0)), npt.NDArray[np.int32])
    assert_type(fwd_dwt_txfm_2d_levels(a, 2), npt.NDArray[np.int32])
    assert_type(len(Quantizer.Lossless()), int)
    assert isinstance(Quantizer.Uniform(1.0), Quantizer)


def top_level(a: npt.NDArray[np.int16]) -> None:
    import morvex

    stream = morvex.encode(a, blocksize=(64, 64), order="auto")
    assert_type(stream, bytes)
    assert_type(morvex.decode(stream, np.empty_like(a), max_samples=a.size), npt.NDArray[Any])
    assert_type(morvex.info(stream), dict[str, Any])
    assert_type(morvex.tune(a).levels, int)
