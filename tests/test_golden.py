"""Golden streams: small streams committed under tests/golden/ must decode to
the committed arrays forever, and today's encoder must write them byte for
byte. A change that breaks this changes the stream format (regenerate with
tests/golden/make_golden.py only for a deliberate format change)."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

from morvex.compute import MorvexCoder

GOLDEN = Path(__file__).resolve().parent / "golden"
_spec = importlib.util.spec_from_file_location("make_golden", GOLDEN / "make_golden.py")
make_golden = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_golden)
NAMES = list(make_golden.CASES)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [1, 3])
def test_golden_stream_decodes_to_the_committed_array(name, threads):
    expected = np.load(GOLDEN / make_golden.CASES[name][5], allow_pickle=False)
    out = MorvexCoder(threads).decode((GOLDEN / f"{name}.mvx").read_bytes())
    assert out.dtype == expected.dtype and out.shape == expected.shape
    assert np.array_equal(out, expected)
    # Bit for bit, signed zeros included.
    assert out.tobytes() == expected.tobytes()


@pytest.mark.parametrize("name", NAMES)
def test_encoder_reproduces_the_golden_stream(name):
    assert make_golden.encode(name) == (GOLDEN / f"{name}.mvx").read_bytes()


def test_committed_arrays_are_what_was_encoded():
    # The lossless array is the input itself; the uniform one is step * q.
    assert np.array_equal(np.load(GOLDEN / "lossless.npy"), make_golden.lossless_input())
    d = float(np.float32(0.1))
    # The corner samples saturate to the int32 range; no x / d lands on a half
    # here, so NumPy's rounding agrees with the codec's.
    q = np.clip(np.round(make_golden.uniform_input() / d), -(2**31), 2**31 - 1)
    u = np.load(GOLDEN / "uniform_step0.1.npy")
    assert np.array_equal(u, d * q)
