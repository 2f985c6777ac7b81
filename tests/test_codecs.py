"""The numcodecs codec morvex.codecs.Morvex: round trips in every memory layout, the buffers that
numcodecs and Zarr hand it, `out`, configuration and registration, and refusals."""

import array
import json
import pickle

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")

from helpers import run_python, wave_array  # noqa: E402
from morvex.codecs import Morvex  # noqa: E402
from morvex.compute import MorvexCoder, Quantizer  # noqa: E402


def sample(shape, dtype):
    a = wave_array(*shape, seed=3, amplitude=3000, period=29.0, drift=1 / 17, noise=40, offsets=2000)
    return a if dtype == np.int32 else a / 3.0


def layouts(a):
    """The same values in C order, Fortran order, a strided view and reversed rows and columns."""
    big = np.zeros((a.shape[0] * 2, a.shape[1] * 3), a.dtype)
    big[::2, ::3] = a
    return {
        "C": np.ascontiguousarray(a),
        "F": np.asfortranarray(a),
        "strided": big[::2, ::3],
        "reversed": np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    }


CASES = [
    # step, shape, blocksize, levels, order
    (None, (70, 90), (32, 40), 1, 1),
    (None, (1, 257), (1000, 1000), 2, 3),
    (None, (300, 200), (64, 64), 3, 4),
    (0.25, (70, 90), (32, 40), 1, 1),
    (0.01, (200, 130), (100, 1000), 2, 2),
]


@pytest.mark.parametrize("step, shape, blocksize, levels, order", CASES)
@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_round_trip_in_every_layout(step, shape, blocksize, levels, order, layout):
    codec = Morvex(step=step, blocksize=blocksize, levels=levels, order=order)
    a = sample(shape, np.int32 if step is None else np.float64)
    x = layouts(a)[layout]
    stream = codec.encode(x)
    assert isinstance(stream, bytes)

    # The values always come back in place through `out` of the input's own order.
    out = np.empty_like(x, order="F" if layout == "F" else "C")
    assert codec.decode(stream, out=out) is not None
    if step is None:
        assert out.dtype == np.int32 and np.array_equal(out, a)
    else:
        assert np.abs(out - a).max() <= np.float32(step) / 2 * (1 + 1e-6)

    # Without `out`, decode returns the memory image: a Fortran chunk comes back as the
    # C-ordered array with its bytes, i.e. its transpose.
    dec = codec.decode(stream)
    assert dec.flags.c_contiguous
    assert np.array_equal(dec, out.T if layout == "F" and shape[0] > 1 else out)

    # The codec adds nothing to the stream of MorvexCoder.encode.
    q = Quantizer.Lossless() if step is None else Quantizer.Uniform(step)
    img = x.T if layout == "F" and shape[0] > 1 else x
    assert stream == MorvexCoder().encode(img, q, blocksize=blocksize, levels=levels, order=order)


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda s: np.frombuffer(s, np.uint8), lambda s: array.array("B", s)],
    ids=["bytes", "bytearray", "memoryview", "uint8", "array"],
)
def test_decode_accepts_any_buffer(wrap):
    codec = Morvex(blocksize=(16, 16))
    a = sample((40, 50), np.int32)
    assert np.array_equal(codec.decode(wrap(codec.encode(a))), a)


def test_decode_into_flat_and_wrong_sized_out():
    codec = Morvex()
    a = sample((30, 20), np.int32)
    stream = codec.encode(a)
    raw = bytearray(a.nbytes)
    codec.decode(stream, out=raw)  # numcodecs' ndarray_copy: a flat byte buffer takes the memory
    assert bytes(raw) == a.tobytes()
    flat = np.empty(a.size, np.int32)
    codec.decode(stream, out=flat)
    assert np.array_equal(flat, a.ravel())
    with pytest.raises(ValueError, match="out holds 2396 bytes, the decoded chunk 2400"):
        codec.decode(stream, out=bytearray(a.nbytes - 4))
    with pytest.raises(ValueError, match="out holds"):
        codec.decode(stream, out=np.empty((30, 20), np.float64))


@pytest.mark.parametrize(
    "step, data, exc, match",
    [
        (None, np.zeros((4, 4)), TypeError, r"codes int32 data; got chunk of dtype float64; give a step"),
        (0.5, np.zeros((4, 4), np.int32), TypeError, r"codes float64 data; got chunk of dtype int32"),
        (None, np.zeros((4, 4), np.int64), TypeError, r"codes int32 data"),
        (None, np.zeros((4, 4), ">i4"), TypeError, r"needs native byte order; got chunk of dtype >i4"),
        (None, np.zeros(16, np.int32), ValueError, r"2-D arrays; got a 1-D chunk of shape \(16,\)"),
        (None, np.zeros((2, 2, 2), np.int32), ValueError, r"got a 3-D chunk"),
        (None, b"\x00" * 16, ValueError, r"got a 1-D chunk"),
        (None, np.zeros((0, 4), np.int32), ValueError, r"Empty data"),
        (0.5, np.array([[1.0, np.nan]]), ValueError, r"NaN or infinite"),
        (0.5, np.array([[1.0, -np.inf]]), ValueError, r"NaN or infinite"),
        (0.5, np.array([[1.0, -1.1e9]]), ValueError, r"sample -1100000000.0 is out of range for step 0.5"),
    ],
)
def test_encode_refuses_what_it_cannot_code(step, data, exc, match):
    with pytest.raises(exc, match=match):
        Morvex(step=step).encode(data)


def test_largest_quantizable_sample_round_trips():
    x = np.array([[-1.0e9, 0.0, 1.0e9]])
    back = Morvex(step=0.5).decode(Morvex(step=0.5).encode(x))
    assert np.array_equal(back, x)


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"step": 0}, ValueError, "positive finite"),
        ({"step": -0.5}, ValueError, "positive finite"),
        ({"step": float("nan")}, ValueError, "positive finite"),
        ({"step": float("inf")}, ValueError, "positive finite"),
        ({"step": 1e-50}, ValueError, "positive finite"),  # zero in single precision
        ({"step": 1e39}, ValueError, "positive finite"),  # infinite in single precision
        ({"step": "0.5"}, TypeError, "real number"),
        ({"blocksize": (0, 5)}, ValueError, "blocksize rows must be between 1 and 65535, got 0"),
        ({"blocksize": (5, 65536)}, ValueError, "blocksize cols must be between 1 and 65535"),
        ({"blocksize": (5,)}, ValueError, "pair"),
        ({"blocksize": 5}, TypeError, "pair"),
        ({"blocksize": (5.0, 5)}, TypeError, "blocksize rows must be an integer, not float"),
        ({"levels": 256}, ValueError, "levels must be between 0 and 255"),
        ({"order": -1}, ValueError, "order must be between 0 and 255"),
        ({"levels": True}, TypeError, "not bool"),
        ({"threads": -1}, ValueError, "threads"),
        ({"colour": 1}, TypeError, "colour"),
    ],
)
def test_configuration_is_checked_when_made(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        Morvex(**kwargs)
    with pytest.raises(exc, match=match):
        numcodecs.get_codec({"id": "morvex", **kwargs})


@pytest.mark.parametrize("data", [b"", b"MORV\x01", b"MORV\x01\x11\x00\x00\x00" + b"\x00" * 5, b"abcd", b"MORV\x02"])
def test_corrupt_stream_is_a_value_error(data):
    # A stream that ends early raises the module's internal failure (a BaseException); the codec
    # reports it as a ValueError so that Zarr, Dask and `except Exception` handle it.
    with pytest.raises(ValueError):
        Morvex().decode(data)


def test_cut_stream_is_a_value_error_at_every_length():
    a = sample((20, 30), np.int32)
    stream = Morvex(blocksize=(8, 8)).encode(a)
    for n in range(0, len(stream), 7):
        with pytest.raises(ValueError):
            Morvex().decode(stream[:n])


def test_config_round_trips_through_json_and_pickle():
    codec = Morvex(step=0.1, blocksize=[250, 500], levels=3, order=2, threads=4)
    config = codec.get_config()
    assert config == {"id": "morvex", "step": 0.1, "blocksize": [250, 500], "levels": 3, "order": 2, "threads": 4}
    again = numcodecs.get_codec(json.loads(json.dumps(config)))
    assert isinstance(again, Morvex) and again == codec and again.blocksize == (250, 500)
    assert pickle.loads(pickle.dumps(codec)) == codec
    assert repr(codec) == "Morvex(step=0.1, blocksize=(250, 500), levels=3, order=2, threads=4)"
    assert Morvex() != codec
    assert Morvex().get_config() == {
        "id": "morvex", "step": None, "blocksize": [1000, 1000], "levels": 1, "order": 1, "threads": 0,
    }


def test_registered_through_the_entry_point():
    # A fresh interpreter that never imported morvex finds the codec through numcodecs' entry point.
    code = (
        "import sys, numcodecs, numpy as np\n"
        "c = numcodecs.get_codec({'id': 'morvex', 'blocksize': [8, 8]})\n"
        "a = np.arange(120, dtype=np.int32).reshape(10, 12)\n"
        "assert (c.decode(c.encode(a)) == a).all()\n"
        "print(type(c).__module__, type(c).__name__)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["morvex.codecs", "Morvex"]
