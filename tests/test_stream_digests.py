"""Stream digests: the sha256 of the streams of a few fixed arrays and
parameter sets, recorded once. Any change to the coded bits (an optimised
kernel that rounds differently, a reordered sum, a new copy path) shows up
here even when the round trip still works.

The arrays are built with integer arithmetic and exact IEEE divisions only,
so they are the same bytes on every machine and NumPy version."""

import hashlib

import numpy as np
import pytest

from morvex.compute import MorvexCoder, Quantizer


def mix(n, seed):
    """n pseudo-random uint64 values from a fixed integer hash."""
    with np.errstate(over="ignore"):
        x = np.arange(n, dtype=np.uint64) + np.uint64(seed) * np.uint64(0x9E3779B97F4A7C15)
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def noise(shape, seed, spread):
    """Integers in [-spread, spread)."""
    return (mix(shape[0] * shape[1], seed) % np.uint64(2 * spread)).astype(np.int64).reshape(shape) - spread


def triangle(t, period, amp):
    """Integer triangle wave of the given period and amplitude."""
    u = t % period
    return (np.minimum(u, period - u) * (4 * amp) // period) - amp


def sensor(rows, cols, seed):
    """Wavefronts moving across channels, noise and per-channel offsets."""
    ch = np.arange(rows, dtype=np.int64)[:, None]
    t = np.arange(cols, dtype=np.int64)[None, :]
    wave = triangle(t + 3 * ch, 400, 3000) + triangle(2 * t - 5 * ch, 1300, 800)
    offsets = noise((rows, 1), seed + 1, 20000)
    return (wave + noise((rows, cols), seed, 60) + offsets).astype(np.int32)


def image(rows, cols, seed):
    """Smooth 16-bit-range surface with a fine texture."""
    r = np.arange(rows, dtype=np.int64)[:, None]
    c = np.arange(cols, dtype=np.int64)[None, :]
    smooth = 30000 + triangle(r * 7 + c * 3, 900, 20000) + triangle(c * 11 - r, 2000, 8000)
    texture = noise((rows, cols), seed, 300) + 200 * ((r // 5 + c // 5) % 2)
    return np.clip(smooth + texture, 0, 65535).astype(np.int32)


def extremes(rows, cols, seed):
    """int32 extremes beside noise: every wrap-around path of the arithmetic."""
    a = noise((rows, cols), seed, 2**31).astype(np.int32)
    a[::3, ::2] = np.iinfo(np.int32).max
    a[1::4, 1::3] = np.iinfo(np.int32).min
    return a


def floats(rows, cols, seed):
    """float64 samples (exact quotients of integers), with NaN, infinities,
    huge values and exact halves of the step."""
    x = sensor(rows, cols, seed).astype(np.float64) / 7.0
    x[0, :4] = [np.nan, np.inf, -np.inf, 1e300]
    x[1, :4] = [0.125, -0.125, 0.375, -0.375]
    return x


LOSSLESS = Quantizer.Lossless()

# name: (array builder, quantizer, encode keyword arguments, sha256 of the stream)
CASES = {
    "sensor defaults, partial blocks": (
        lambda: sensor(1100, 2300, 1), LOSSLESS, {},
        "fbb868f939528a5f46ebab310650ceef12cbdfc7e5cbef45bfc8a43e870063aa"),
    "sensor levels 3 order 4": (
        lambda: sensor(700, 1500, 2), LOSSLESS, dict(blocksize=(256, 600), levels=3, order=4),
        "412747c6c9f649090a9b4114b1833a81ae117615bf152426ba3020e01db195c8"),
    "sensor order 2 levels 2": (
        lambda: sensor(333, 777, 3), LOSSLESS, dict(blocksize=(200, 500), levels=2, order=2),
        "2b063e962d9b3b839c04165694af1ba5a569628f65e70d79aa1d22f2fc018d4c"),
    "sensor levels 0": (
        lambda: sensor(300, 900, 4), LOSSLESS, dict(levels=0, order=2),
        "9b8684706281921526a0d98d716f803dd36abcae1f6a0149d4d9585e513154af"),
    "image levels 5 order 9": (
        lambda: image(517, 603, 5), LOSSLESS, dict(blocksize=(300, 301), levels=5, order=9),
        "7ef86f8b9319d943d1b818eb4146a18f852c0e32be1767869f949c1ebbffd63e"),
    "image order 0": (
        lambda: image(64, 80, 6), LOSSLESS, dict(blocksize=(17, 23), order=0),
        "f7ca95f99d3d048b90e81d18a47e06e16c6a2330fbeba3846fe76d554980c8a3"),
    "extremes levels 2 order 3": (
        lambda: extremes(130, 170, 7), LOSSLESS, dict(blocksize=(64, 64), levels=2, order=3),
        "5670a3f53eeb74d9211620bf83e4e75e84dac1547f0f949d4d8631ca7161cdc1"),
    "sensor Fortran order": (
        lambda: np.asfortranarray(sensor(257, 1031, 8)), LOSSLESS, dict(order=3),
        "2ab8a7521fce4823f1f3232bc45edeb41ae3d6db7d331c055712174b918cab6a"),
    "uniform step 0.25": (
        lambda: floats(400, 1200, 9), Quantizer.Uniform(0.25), {},
        "96e1cda3163fbbe24feb8c98bd6f41eaf02f92bf8d308bf200dc19838974d462"),
    "uniform step 0.1 levels 3 order 4 strided": (
        lambda: floats(500, 1400, 10)[::2, 1::3], Quantizer.Uniform(0.1), dict(levels=3, order=4),
        "8eb558268544ad201c76d84957adff87d2f686aca95f193e99487e48cd97baae"),
}


@pytest.mark.parametrize("name", CASES)
def test_stream_digest(name):
    build, quantizer, kwargs, digest = CASES[name]
    data = build()
    stream = MorvexCoder().encode(data, quantizer, **kwargs)
    assert hashlib.sha256(stream).hexdigest() == digest
    back = MorvexCoder().decode(stream)
    if data.dtype == np.int32:
        np.testing.assert_array_equal(back, data)


@pytest.mark.parametrize("shape, levels, blocksize", [
    ((1, 50), 1, (1000, 1000)),   # one row: no streamed inverse level
    ((50, 1), 2, (1000, 1000)),   # one column
    ((7, 9), 0, (1000, 1000)),    # no wavelet at all
    ((2, 2), 3, (1000, 1000)),    # the smallest streamed level
    ((33, 65), 4, (5, 7)),        # many small blocks, ragged edges
])
def test_uniform_decodes_to_step_times_the_quantized_samples(shape, levels, blocksize):
    # Block tasks quantize and dequantize their own blocks, on every decoder
    # path: the result is d * q exactly, q the rounding of x / d.
    x = floats(*shape, 11) if shape[0] >= 2 and shape[1] >= 4 else sensor(*shape, 12).astype(np.float64) / 3.0
    step = 0.3
    d = float(np.float32(step))
    with np.errstate(all="ignore"):
        t = x / d
        r = np.trunc(t)
        r = r + ((t - r) >= 0.5) - ((t - r) <= -0.5)
        q = np.where(np.isnan(r), 0, np.clip(r, -(2**31), 2**31 - 1)).astype(np.int32)
    out = MorvexCoder().decode(MorvexCoder().encode(x, Quantizer.Uniform(step), blocksize=blocksize, levels=levels))
    np.testing.assert_array_equal(out, d * q.astype(np.float64))
