"""morvex.tune: what it searches, the window it codes, fixed settings kept, refusals."""

import dataclasses

import numpy as np
import pytest

import morvex
from morvex import _chunks
from morvex.codecs import Morvex
from morvex.tuning import COEF_RANGES, LEVELS, MIN_SAMPLE, ORDERS, WIDE_COEF_RANGE, TuneResult, sample


def smooth(shape, dtype=np.int16, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 40, shape).cumsum(axis=-1)
    return np.round(x - x.mean()).astype(dtype)


def test_tune_returns_parameters_that_code_the_sample_no_larger():
    a = smooth((150, 200))
    t = morvex.tune(a)
    assert isinstance(t, TuneResult) and t.levels in LEVELS and t.order in ORDERS
    assert t.blocksize == (1000, 1000) and t.sample_shape == (150, 200)  # small: the whole array
    assert t.coded_bytes <= t.default_bytes and t.gain >= 1.0
    assert t.candidates <= len(LEVELS) + len(ORDERS) + 1  # one level fewer and the default range tried again
    assert t.ratio == t.sample_bytes / t.coded_bytes


def test_fixed_settings_are_kept_and_only_auto_ones_searched():
    a = smooth((200, 200))
    t = morvex.tune(a, levels=2)
    assert t.levels == 2 and t.candidates <= len(ORDERS) + 1
    t = morvex.tune(a, levels=3, order=5)
    assert (t.levels, t.order, t.candidates) == (3, 5, 1) and t.gain == 1.0
    assert t.coef_range == COEF_RANGES[0]


def oversampled(n, seed=0):
    """Noise through a 41-tap low-pass: a smooth trace whose order-2 taps lie near (2, -1)."""
    k = np.hanning(41)
    return np.round(np.convolve(np.random.default_rng(seed).normal(0, 2e4, n), k / k.sum(), "same")).astype(np.int32)


@pytest.mark.parametrize("array, want", [
    (oversampled(50000), WIDE_COEF_RANGE),  # the default range clamps its taps
    (np.random.default_rng(1).integers(-500, 500, (200, 300)).astype(np.int16), COEF_RANGES[0]),  # nothing to gain
])
def test_the_coefficient_range_is_chosen_with_the_order_and_coded_by_the_codecs(array, want):
    t = morvex.tune(array)
    assert t.coef_range == want and (t.order > 1 or want == COEF_RANGES[0])
    narrow = len(_chunks.encode(array, blocksize=t.blocksize, levels=t.levels, order=t.order))
    assert t.coded_bytes <= t.default_bytes and (want == COEF_RANGES[0] or t.coded_bytes < narrow)
    stream = Morvex(levels="auto", order="auto").encode(array)
    assert _chunks.info(stream)["coef_range"] == want
    assert stream == _chunks.encode(array, blocksize=t.blocksize, levels=t.levels, order=t.order,
                                    coef_range=t.coef_range)
    np.testing.assert_array_equal(Morvex().decode(stream), array)


def test_blocksize_search_tries_only_shapes_the_sample_tells_apart():
    t = morvex.tune(smooth((150, 200)), blocksize="auto", levels=1, order=1)
    assert t.candidates == 1  # every candidate codes the array as one block
    t = morvex.tune(smooth((12, 200000)), blocksize="auto", levels=1, order=1, layout="plain")
    assert t.sample_shape == (12, 6250) and t.candidates == 3  # 12 x 1000, 12 x 500, 12 x 4000 blocks


@pytest.mark.parametrize(
    "shape, want",
    [
        ((5000,), (5000,)),
        ((3 * 2**20,), (3 * 2**20 // 32,)),
        ((3, 2**21), (3, 2**21 // 32)),  # few channels: all of them, a window in time
        ((2**21, 2), (2**21 // 32, 2)),
        ((2048, 2048), (362, 362)),
    ],
    ids=str,
)
def test_the_window_keeps_the_arrays_character(shape, want):
    a = np.zeros(shape, np.uint8)
    s = sample(a)
    assert s.shape == want
    assert s.size <= max(MIN_SAMPLE, a.size // 32) + max(shape)


def test_float_data_with_missing_values_tunes():
    a = smooth((100, 120), np.float64) / 10
    a[:, 110:] = np.nan
    t = morvex.tune(a, step=0.5)
    assert t.coded_bytes <= t.default_bytes


@pytest.mark.parametrize(
    "array, kwargs, exc, match",
    [
        (np.ma.masked_array(np.ones((4, 4)), mask=True), {"step": 0.5}, TypeError, "masked"),
        (np.zeros((0, 3), np.int16), {}, ValueError, "empty"),
        (np.zeros((4, 4)), {}, TypeError, "needs a step"),
        (np.zeros((4, 4), np.int64), {}, TypeError, "int64"),
        (np.zeros((4, 4), np.int16), {"levels": "most"}, ValueError, "levels must be an integer or 'auto'"),
    ],
)
def test_tune_refuses_what_the_codecs_refuse(array, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        morvex.tune(array, **kwargs)


@pytest.mark.parametrize("misled", [True, False], ids=["window misleads", "window speaks for the array"])
def test_auto_settings_never_code_the_array_larger_than_the_defaults(monkeypatch, misled):
    # A noisy image whose window (faked here) chose levels 0 and order 8: on the whole array that
    # codes larger than the defaults, which are then kept; a choice that is smaller stays.
    a = np.random.default_rng(3).integers(-2000, 2000, (300, 400)).astype(np.int16)
    a[:, 200:] = smooth((300, 200), seed=4)
    chosen = (0, 8, WIDE_COEF_RANGE) if misled else (0, 1, COEF_RANGES[0])
    sizes = {c: len(_chunks.encode(a, levels=c[0], order=c[1], coef_range=c[2])) for c in [chosen, (1, 1, COEF_RANGES[0])]}
    assert (sizes[chosen] > sizes[1, 1, COEF_RANGES[0]]) == misled
    real_tune = morvex.tuning.tune

    def window_tune(array, **kwargs):
        t = real_tune(array[:100, :100], **kwargs)
        return dataclasses.replace(t, levels=chosen[0], order=chosen[1], coef_range=chosen[2])

    monkeypatch.setattr(morvex.tuning, "tune", window_tune)
    stream, used = Morvex(levels="auto", order="auto")._params.encode_tuned(a)
    want = (1, 1, COEF_RANGES[0]) if misled else chosen
    assert used == ((1000, 1000), *want) and len(stream) == sizes[want]
    np.testing.assert_array_equal(Morvex().decode(stream), a)
