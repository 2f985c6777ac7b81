"""The six wavelet functions: exact values, round trips over shapes, strides
and levels, result layout, and argument errors."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import morvex.compute as mc

I32 = np.int32


def wrap(v):
    return ((int(v) + 2**31) % 2**32) - 2**31


def ref_fwd_1d(x):
    """The forward lifting written straight from its definition, on Python ints."""
    n = len(x)
    if n < 2:
        return list(x)
    L, H = (n + 1) // 2, n // 2
    s = [int(v) for v in x[0::2]]
    d = [int(v) for v in x[1::2]]
    for i in range(H):
        j = 0 if i + 1 == L else i + 1
        d[i] = wrap(d[i] - (wrap(s[i] + s[j]) >> 1))
    for i in range(L):
        s[i] = wrap(s[i] + (wrap(d[(i - 1) % H] + d[i % H] + 2) >> 2))
    return s + d


def ref_fwd_levels(a, levels):
    a = np.array(a, dtype=np.int64)
    if levels == 0:
        return a
    R, C = a.shape
    if R > 0 and C >= 2:
        for r in range(R):
            a[r] = ref_fwd_1d(a[r])
        for c in range(C):
            a[:, c] = ref_fwd_1d(a[:, c])
    if R == 0 or C == 0 or levels == 1 or (R <= 2 and C <= 2):
        return a
    rh, ch = (R + 1) // 2, (C + 1) // 2
    a[:rh, :ch] = ref_fwd_levels(a[:rh, :ch], levels - 1)
    return a


@pytest.mark.parametrize(
    "x, expected",
    [
        ([1, 2, 3, 4, 5, 6, 7, 8], [2, 3, 5, 8, 0, 0, 0, 4]),
        ([1, 2, 3, 4, 5], [1, 3, 5, 0, 0]),
        ([10, 20], [15, 10]),
        ([5, -3, 7], [1, 3, -9]),
        ([0, 0, 0, 0, 0, 100], [25, 0, 25, 0, 0, 100]),
        ([2**31 - 1, -(2**31)], [-(2**31), -(2**31) + 1]),
        ([], []),
        ([42], [42]),
    ],
)
def test_1d_values_and_inverse(x, expected):
    a = np.array(x, dtype=I32)
    y = mc.fwd_dwt_txfm_1d(a)
    assert y.tolist() == expected
    assert a.tolist() == x  # the argument is never modified
    assert mc.inv_dwt_txfm_1d(y).tolist() == x


def grid(r, c, k):
    return (np.arange(r * c, dtype=I32) if k is None else k * np.arange(r)[:, None] + np.arange(c)).astype(I32).reshape(r, c)


@pytest.mark.parametrize(
    "fn, a, levels, expected",
    [
        (mc.fwd_dwt_txfm_2d, [[1, 2, 3], [4, 5, 6]], None, [[3, 5, 0], [3, 3, 0]]),
        (mc.fwd_dwt_txfm_2d, grid(4, 4, 4), None, [[3, 5, 0, 2], [11, 13, 0, 2], [0, 0, 0, 0], [8, 8, 0, 0]]),
        (mc.fwd_dwt_txfm_2d_levels, grid(4, 4, 4), 2, [[8, 2, 0, 2], [8, 0, 0, 2], [0, 0, 0, 0], [8, 8, 0, 0]]),
        (mc.fwd_dwt_txfm_2d_levels, grid(4, 4, 4), 2**64 - 1, [[8, 2, 0, 2], [8, 0, 0, 2], [0, 0, 0, 0], [8, 8, 0, 0]]),
        (mc.fwd_dwt_txfm_2d_levels, grid(3, 5, 5), 3, [[7, 4, 0, 0, 0], [10, 10, 0, 0, 0], [0, 0, 0, 0, 0]]),
        (mc.fwd_dwt_txfm_2d, [[1, 2, 3, 4]], None, [[2, 4, 0, 2]]),
    ],
)
def test_2d_values(fn, a, levels, expected):
    a = np.asarray(a, dtype=I32)
    out = fn(a) if levels is None else fn(a, levels)
    assert out.tolist() == expected


@pytest.mark.parametrize("shape", [(5, 1), (1, 1), (0, 3), (3, 0), (0, 0)])
def test_single_column_and_empty_arrays_come_back_unchanged(shape):
    a = np.arange(int(np.prod(shape)), dtype=I32).reshape(shape) * 7 - 3
    for fn in (mc.fwd_dwt_txfm_2d, mc.inv_dwt_txfm_2d):
        assert np.array_equal(fn(a), a) and fn(a).shape == shape
    for fn in (mc.fwd_dwt_txfm_2d_levels, mc.inv_dwt_txfm_2d_levels):
        assert np.array_equal(fn(a, 9), a) and fn(a, 9).shape == shape


def test_levels_zero_is_a_copy():
    a = np.random.default_rng(0).integers(-100, 100, (6, 7), dtype=I32)
    for fn in (mc.fwd_dwt_txfm_2d_levels, mc.inv_dwt_txfm_2d_levels):
        out = fn(a, 0)
        assert np.array_equal(out, a) and out is not a


samples = st.integers(-(2**31), 2**31 - 1)
arrays = hnp.arrays(I32, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=24), elements=samples)


@given(arrays, st.sampled_from([0, 1, 2, 3, 5, 64, 2**64 - 1]))
def test_levels_match_reference_and_round_trip(a, levels):
    y = mc.fwd_dwt_txfm_2d_levels(a, levels)
    assert np.array_equal(y, ref_fwd_levels(a, levels))
    assert np.array_equal(mc.inv_dwt_txfm_2d_levels(y, levels), a)


@given(hnp.arrays(I32, st.integers(0, 70), elements=samples))
def test_1d_matches_reference_and_round_trips(x):
    y = mc.fwd_dwt_txfm_1d(x)
    assert y.tolist() == ref_fwd_1d(x.tolist())
    assert np.array_equal(mc.inv_dwt_txfm_1d(y), x)


@given(arrays)
def test_one_level_2d_round_trip(a):
    assert np.array_equal(mc.inv_dwt_txfm_2d(mc.fwd_dwt_txfm_2d(a)), a)


def layouts(base):
    """Views of `base` in several memory layouts, each with its C-ordered copy."""
    yield base
    yield np.asfortranarray(base)
    yield base.T
    yield base[::2, ::3]
    yield base[::-1, :]
    yield base[:, ::-2]
    yield base[::-1, ::-1].T
    rec = np.zeros(base.shape, dtype=[("pad", "i1"), ("v", "i4")])  # 5-byte element stride
    rec["v"] = base
    yield rec["v"]


@pytest.mark.parametrize("fn", [mc.fwd_dwt_txfm_2d, mc.inv_dwt_txfm_2d])
def test_any_layout_gives_the_same_values(fn):
    base = np.random.default_rng(3).integers(-(2**31), 2**31, (9, 14), dtype=I32)
    for view in layouts(base):
        assert np.array_equal(fn(view), fn(np.ascontiguousarray(view)))
    for view in [base[0], base[0, ::-3], base[:, 2]]:
        assert np.array_equal(mc.fwd_dwt_txfm_1d(view), mc.fwd_dwt_txfm_1d(np.ascontiguousarray(view)))


@pytest.mark.parametrize(
    "view, order",
    [
        (lambda b: b, "C"),
        (lambda b: np.asfortranarray(b), "F"),
        (lambda b: b[::2], "C"),
        (lambda b: b[::-1], "C"),
        (lambda b: np.asfortranarray(b)[:, ::-1], "C"),
    ],
)
def test_result_memory_order_and_ownership(view, order):
    x = view(np.arange(48, dtype=I32).reshape(6, 8))
    out = mc.fwd_dwt_txfm_2d_levels(x, 2)
    assert out.flags[order + "_CONTIGUOUS"]
    assert type(out) is np.ndarray and out.flags.owndata and out.flags.writeable


def test_subclass_argument_gives_plain_array():
    class Sub(np.ndarray):
        pass

    x = np.arange(12, dtype=I32).reshape(3, 4).view(Sub)
    assert type(mc.fwd_dwt_txfm_2d(x)) is np.ndarray


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda a: mc.fwd_dwt_txfm_2d_levels(a, -1), OverflowError, "can't convert negative int to unsigned"),
        (lambda a: mc.fwd_dwt_txfm_2d_levels(a, 2**64), OverflowError, "int too big to convert"),
        (lambda a: mc.inv_dwt_txfm_2d_levels(a, 2.5), TypeError,
         "argument 'levels': 'float' object cannot be interpreted as an integer"),
        (lambda a: mc.fwd_dwt_txfm_2d_levels(a, "1"), TypeError,
         "argument 'levels': 'str' object cannot be interpreted as an integer"),
        (lambda a: mc.fwd_dwt_txfm_2d(a.astype(np.int64)), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<int32, 2>'"),
        (lambda a: mc.fwd_dwt_txfm_2d(a.astype(np.float64)), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<int32, 2>'"),
        (lambda a: mc.fwd_dwt_txfm_2d(a.astype(">i4")), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<int32, 2>'"),
        (lambda a: mc.fwd_dwt_txfm_2d(a[None]), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<int32, 2>'"),
        (lambda a: mc.fwd_dwt_txfm_1d(a), TypeError,
         "argument 'x': 'ndarray' object cannot be converted to 'PyArray<int32, 1>'"),
        (lambda a: mc.fwd_dwt_txfm_1d([1, 2]), TypeError,
         "argument 'x': 'list' object cannot be converted to 'PyArray<int32, 1>'"),
        # x is converted before levels
        (lambda a: mc.fwd_dwt_txfm_2d_levels(a.ravel(), -1), TypeError, "argument 'x': "),
    ],
)
def test_argument_errors(call, exc, message):
    a = np.zeros((4, 4), dtype=I32)
    with pytest.raises(exc) as info:
        call(a)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)


def test_levels_accepts_integer_like_objects():
    a = np.arange(16, dtype=I32).reshape(4, 4)
    expected = mc.fwd_dwt_txfm_2d_levels(a, 1)
    for levels in (True, np.uint8(1), np.int64(1)):
        assert np.array_equal(mc.fwd_dwt_txfm_2d_levels(a, levels), expected)
    assert np.array_equal(mc.fwd_dwt_txfm_2d_levels(x=a, levels=1), expected)
