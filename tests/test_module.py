"""Module registration, docstrings and text signatures, re-import, and the
host's wording for argument-count errors."""

import sys

import numpy as np
import pytest

import morvex.compute as mc
from helpers import run_python

NAMES = [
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


def test_all_and_docstring():
    assert mc.__all__ == NAMES
    assert mc.__doc__ == "---------- Python bindings for calling internal functions ------------"
    for name in NAMES[2:]:
        fn = getattr(mc, name)
        assert fn.__name__ == name and fn.__module__ == "morvex.compute"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("fwd_dwt_txfm_1d", "(x)", "Wavelet Transforms"),
        ("inv_dwt_txfm_1d", "(x)", None),
        ("fwd_dwt_txfm_2d", "(x)", None),
        ("inv_dwt_txfm_2d", "(x)", None),
        ("fwd_dwt_txfm_2d_levels", "(x, levels)", None),
        ("inv_dwt_txfm_2d_levels", "(x, levels)", None),
        ("compress_residuals", "(x, _tail_cut)", None),
        ("decompress_residuals", "(compressed)", None),
    ],
)
def test_text_signatures(name, signature, doc):
    fn = getattr(mc, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_reimport_gives_the_same_module():
    del sys.modules["morvex.compute"]
    import morvex.compute as again

    assert again is mc
    sys.modules["morvex.compute"] = mc


def test_second_interpreter_is_refused():
    out = run_python(
        """
        import morvex.compute
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import morvex.compute")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        """,
        timeout=60,
    )
    assert "refused:" in out.stdout and "ImportError" in out.stdout, out.stdout + out.stderr


A = np.zeros((2, 2), dtype=np.int32)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: mc.fwd_dwt_txfm_1d(), "fwd_dwt_txfm_1d() missing 1 required positional argument: 'x'"),
        (lambda: mc.fwd_dwt_txfm_2d_levels(), "fwd_dwt_txfm_2d_levels() missing 2 required positional arguments: 'x' and 'levels'"),
        (lambda: mc.fwd_dwt_txfm_2d_levels(A), "fwd_dwt_txfm_2d_levels() missing 1 required positional argument: 'levels'"),
        (lambda: mc.fwd_dwt_txfm_2d(A, 1), "fwd_dwt_txfm_2d() takes 1 positional argument but 2 were given"),
        (lambda: mc.inv_dwt_txfm_2d_levels(A, 1, 2), "inv_dwt_txfm_2d_levels() takes 2 positional arguments but 3 were given"),
        (lambda: mc.fwd_dwt_txfm_2d_levels(A, x=A), "fwd_dwt_txfm_2d_levels() got multiple values for argument 'x'"),
        (lambda: mc.fwd_dwt_txfm_2d(A, y=1), "fwd_dwt_txfm_2d() got an unexpected keyword argument 'y'"),
        (lambda: mc.fwd_dwt_txfm_2d(**{"x": A, "levels": 1}), "fwd_dwt_txfm_2d() got an unexpected keyword argument 'levels'"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
