"""The top-level functions morvex.encode, morvex.decode and morvex.info."""

import subprocess
import sys

import numpy as np
import pytest

import morvex
from morvex import _chunks

RNG = np.random.default_rng(11)


def smooth(dtype, shape):
    n = int(np.prod(shape))
    t = np.cumsum(RNG.integers(-3, 4, n)).reshape(shape)
    if np.dtype(dtype).kind == "f":
        return (t / 3.0).astype(dtype)
    info = np.iinfo(dtype)
    return np.clip(t + (int(info.min) + min(int(info.max), 2**31 - 1)) // 2, info.min, min(info.max, 2**31 - 1)).astype(dtype)


@pytest.mark.parametrize(
    "dtype, shape, step",
    [
        ("int8", (500,), None),
        ("uint8", (3, 40, 50), None),
        ("int16", (2, 3000), None),
        ("uint16", (60, 7), None),
        ("int32", (100, 120), None),
        ("uint32", (2, 3, 4, 5), None),
        ("float32", (4000,), 0.01),
        ("float64", (30, 20, 10), 1e-3),
        ("int16", (), None),  # 0-D
    ],
)
def test_round_trip_keeps_type_and_shape(dtype, shape, step):
    a = smooth(dtype, shape)
    stream = morvex.encode(a, step)
    b = morvex.decode(stream)
    assert b.dtype == a.dtype and b.shape == a.shape
    if step is None:
        assert np.array_equal(a, b)
    else:
        q = float(np.float32(step))
        assert np.abs(b.astype(np.float64) - a).max() <= q / 2 * (1 + 1e-6) + np.abs(a).max() * 2**-23
    i = morvex.info(stream)
    assert (i["dtype"], tuple(i["shape"]), i["kind"]) == (
        np.dtype(dtype).name, shape, "lossless" if step is None else "uniform")
    assert i["checksum_algorithm"] == "crc32c" and i["stream_size"] == len(stream)


def test_the_stream_is_the_codecs_and_settings_reach_it():
    # The same streams as the chunk layer's and the numcodecs codec's, setting for setting.
    from morvex.codecs import Morvex

    a = smooth("int16", (300, 200))
    settings = {"blocksize": (64, 128), "levels": 2, "order": 3, "layout": "plain", "checksum": False}
    stream = morvex.encode(a, **settings)
    assert stream == _chunks.encode(a, **settings) == Morvex(**settings).encode(a)
    i = morvex.info(stream)
    assert (i["blocksize"], i["levels"], i["order"], i["layout"], i["checksum_algorithm"]) == (
        (64, 128), 2, 3, "plain", None)
    assert np.array_equal(morvex.decode(stream), a)


def test_memory_order_and_lists_are_coded_as_their_values():
    a = smooth("int32", (40, 60))
    plain = morvex.encode(a)
    assert morvex.encode(np.asfortranarray(a)) == plain
    assert np.array_equal(morvex.decode(morvex.encode(a[::-2, ::3])), a[::-2, ::3])


def test_missing_values_come_back_bit_for_bit():
    x = smooth("float64", (50, 80))
    x[3, 4], x[10] , x[-1, -1] = np.inf, np.nan, -np.inf
    y = morvex.decode(morvex.encode(x, step=0.5))
    missing = ~np.isfinite(x)
    assert y[missing].tobytes() == x[missing].tobytes()
    assert morvex.info(morvex.encode(x, step=0.5))["missing"] == int(missing.sum())
    with pytest.raises(ValueError):
        morvex.encode(x, step=0.5, missing="refuse")


def test_decode_into_out():
    a = smooth("uint16", (30, 40))
    stream = morvex.encode(a)
    out = np.empty_like(a)
    assert morvex.decode(stream, out) is out and np.array_equal(out, a)
    for wrong in (np.empty((40, 30), np.uint16), np.empty((30, 40), np.int16)):
        with pytest.raises(ValueError):
            morvex.decode(stream, wrong)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda a: morvex.encode(a.astype(np.int64)), TypeError, "int64"),
        (lambda a: morvex.encode(a.astype(np.float32)), TypeError, "needs a step"),
        (lambda a: morvex.encode(a, step=0.5), TypeError, "coded losslessly"),
        (lambda a: morvex.encode(a, order=300), ValueError, "order must be between 0 and 255"),
        (lambda a: morvex.encode(a, colour=1), TypeError, "unknown setting 'colour'"),
        (lambda a: morvex.encode(a, max_samples=10), TypeError, "unknown setting 'max_samples'"),
        (lambda a: morvex.encode(np.ma.masked_array(a)), TypeError, "masked arrays"),
        (lambda a: morvex.encode(a[:0]), ValueError, "empty"),
        (lambda a: morvex.decode(morvex.encode(a), max_samples=a.size - 1), ValueError, "samples"),
        (lambda a: morvex.decode(morvex.encode(a, order=2), max_work=a.size * 3 - 1), ValueError, "max_work"),
        (lambda a: morvex.decode(b"MORV\x01"), ValueError, None),
        (lambda a: morvex.info(b"not a stream"), ValueError, None),
    ],
    ids=["int64", "float-no-step", "int-with-step", "order", "unknown", "decode-setting", "masked", "empty",
         "max-samples", "max-work", "cut", "foreign"],
)
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call(smooth("int16", (20, 30)))


def test_limits_let_streams_within_them_through():
    a = smooth("int16", (20, 30))
    stream = morvex.encode(a, order=2)
    assert np.array_equal(morvex.decode(stream, max_samples=a.size, max_work=a.size * 3), a)


def test_damage_is_caught_by_the_checksum():
    stream = bytearray(morvex.encode(smooth("int32", (50, 50))))
    stream[len(stream) // 2] ^= 1
    with pytest.raises(ValueError, match="checksum"):
        morvex.decode(bytes(stream))


def test_streams_of_the_coder_decode_as_their_2d_arrays():
    from morvex.compute import MorvexCoder, Quantizer

    a = smooth("int32", (20, 30))
    s = MorvexCoder().encode(a, Quantizer.Lossless())
    assert np.array_equal(morvex.decode(s, legacy=True), a)
    with pytest.raises(ValueError, match="^the stream has no trailer"):  # as one cut at its block section
        morvex.decode(s)


def test_import_morvex_stays_light():
    code = "import sys, morvex; print(sorted(m for m in ('numpy', 'morvex._chunks', 'morvex.compute') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["[]"]
