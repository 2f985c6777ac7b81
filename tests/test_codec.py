"""MorvexCoder: round trips over layouts and parameters, the stream header,
the reader's checks on patched and cut streams, and every error text."""

import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import streams
from helpers import wave_array
from morvex.compute import MorvexCoder, Quantizer

CODER = MorvexCoder()
LOSSLESS = Quantizer.Lossless()


def sensor(rows, cols, seed=0):
    return wave_array(rows, cols, seed, amplitude=3000, period=300 / (2 * np.pi), drift=-4 * np.pi / 300, noise=40,
                      offsets=5000)


def internal_failure(call):
    """Runs `call`, which must fail with the internal-failure exception."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - must not be reached
        pytest.fail(f"caught by `except Exception`: {type(e).__name__}: {e}")
    except BaseException as e:
        assert type(e).__bases__ == (BaseException,)
        return str(e)
    pytest.fail("no exception")


def expected_quantized(x, step):
    d = float(np.float32(step))
    with np.errstate(all="ignore"):
        t = x / d
        r = np.trunc(t)
        f = t - r
        r = r + (f >= 0.5) - (f <= -0.5)
        q = np.where(np.isnan(r), 0, np.clip(r, -(2**31), 2**31 - 1)).astype(np.int32)
    return q, d * q.astype(np.float64)


# --- round trips -----------------------------------------------------------

LAYOUTS = {
    "C": lambda a: a,
    "F": np.asfortranarray,
    "strided": lambda a: a[::2, ::3],
    "reversed rows": lambda a: a[::-1],
    "reversed both": lambda a: a[::-1, ::-1],
    "transposed": lambda a: a.T,
    "column slice": lambda a: a[:, 5:17],
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_lossless_round_trip_any_layout(layout):
    a = LAYOUTS[layout](sensor(60, 50))
    s = CODER.encode(a, LOSSLESS, (16, 24), 2, 3)
    assert s == CODER.encode(np.ascontiguousarray(a), LOSSLESS, (16, 24), 2, 3)
    out = CODER.decode(s)
    assert out.dtype == np.int32 and out.flags.c_contiguous and out.flags.writeable
    assert np.array_equal(out, a)


extreme = st.integers(-(2**31), 2**31 - 1)
small_arrays = hnp.arrays(np.int32, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=40),
                          elements=st.one_of(extreme, st.integers(-50, 50)))


@given(small_arrays, st.integers(1, 45), st.integers(1, 45), st.sampled_from([0, 1, 2, 3, 7, 64, 255]),
       st.integers(0, 6))
def test_lossless_round_trip_property(a, br, bc, levels, order):
    assert np.array_equal(CODER.decode(CODER.encode(a, LOSSLESS, (br, bc), levels, order)), a)


@pytest.mark.parametrize("blocksize", [(1, 1), (7, 13), (1000, 1000), (65535, 65535), (3, 200)])
def test_lossless_block_sizes(blocksize):
    a = sensor(23, 31, seed=2)
    assert np.array_equal(CODER.decode(CODER.encode(a, LOSSLESS, blocksize)), a)


def test_uniform_decodes_to_the_dequantized_values():
    rng = np.random.default_rng(4)
    x = rng.normal(0, 100, (37, 45))
    x[0, :5] = [np.nan, np.inf, -np.inf, 1e12, -1e12]
    for step in (0.5, 0.1, 3.0, 1e-3):
        q, expected = expected_quantized(x, step)
        out = CODER.decode(CODER.encode(x, Quantizer.Uniform(step), (16, 16), 1, 2))
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable
        assert np.array_equal(out, expected)


@pytest.mark.parametrize(
    "samples, step, decoded",
    [
        ([0.25, -0.25, 0.75, 1.25, -1.25], 0.5, [0.5, -0.5, 1.0, 1.5, -1.5]),
        ([0.25, 1.0], 0.1, [0.20000000298023224, 1.0000000149011612]),
        ([1e12, -1e12], 1.0, [2**31 - 1, -(2**31)]),
        ([np.nan, 3.0], 1.0, [0.0, 3.0]),
        ([-3.0, 2.0], -2.0, [-4.0, 2.0]),
    ],
)
def test_uniform_examples(samples, step, decoded):
    x = np.array([samples])
    assert CODER.decode(CODER.encode(x, Quantizer.Uniform(step))).tolist() == [decoded]


@pytest.mark.parametrize("step", [0.0, float("inf"), float("nan")])
def test_degenerate_steps(step):
    x = np.array([[1.5, -2.0, 0.0]])
    out = CODER.decode(CODER.encode(x, Quantizer.Uniform(step)))
    if step == 0.0:  # q saturates by sign (0 / 0 gives 0); 0 * q keeps the sign
        assert out.tolist() == [[0.0, -0.0, 0.0]] and np.signbit(out).tolist() == [[False, True, False]]
    else:
        assert np.isnan(out).all()


def test_integer_valued_floats_with_step_one_are_exact():
    x = sensor(20, 30).astype(np.float64)
    assert np.array_equal(CODER.decode(CODER.encode(x, Quantizer.Uniform(1.0))), x)


def test_uniform_layout_does_not_change_the_stream():
    x = np.random.default_rng(1).normal(0, 10, (30, 40))
    u = Quantizer.Uniform(0.25)
    s = CODER.encode(x, u)
    assert CODER.encode(np.asfortranarray(x), u) == s
    assert CODER.encode(x[::-1][::-1], u) == s
    assert CODER.encode(x.T.copy().T, u) == s


# --- the stream header -------------------------------------------------------

HEADER = bytes.fromhex(
    "4D4F5256" "01" "11000000" "E803E803010101080000C0BF0000C03F01" "02" "00000000" "02000000" "03000000"
)


def test_stream_prefix():
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    s = CODER.encode(a, LOSSLESS)
    assert s[:39] == HEADER
    assert struct.unpack_from("<I", s, 39)[0] == len(s) - 43
    u = CODER.encode(a.astype(np.float64), Quantizer.Uniform(0.5))
    assert u[26:35] == bytes.fromhex("01" "04000000" "0000003F")
    assert streams.parse(CODER.encode(a * 1.0, Quantizer.Uniform(0.1))).qrecord == bytes.fromhex("CDCCCC3D")


@pytest.mark.parametrize("blocksize, levels, order", [((65535, 65535), 255, 255), ((1, 65535), 0, 0)])
def test_parameter_limits_pass(blocksize, levels, order):
    a = sensor(5, 7)
    assert np.array_equal(CODER.decode(CODER.encode(a, LOSSLESS, blocksize, levels, order)), a)


@pytest.mark.parametrize("blocksize, levels, order", [((65536, 1), 1, 1), ((1, 65536), 1, 1), ((8, 8), 256, 1), ((8, 8), 1, 256)])
def test_parameter_limits_fail_at_once(blocksize, levels, order):
    big = np.zeros((70000, 10), dtype=np.int32)
    with pytest.raises(ValueError, match="^Integer conversion error: out of range integral type conversion attempted$"):
        CODER.encode(big, LOSSLESS, blocksize, levels, order)


# --- the reader --------------------------------------------------------------

@pytest.fixture(scope="module")
def lossless_stream():
    a = sensor(30, 40, seed=9)
    return a, CODER.encode(a, LOSSLESS, (16, 16))


def test_ignored_parts_of_the_stream(lossless_stream):
    a, s = lossless_stream
    st_ = streams.parse(s)
    variants = [
        s + b"trailing bytes",
        st_.replace(params=st_.params + b"xyz").bytes(),  # a 20-byte parameter record
        st_.replace(qrecord=b"\x01\x02\x03\x04").bytes(),  # a Lossless record is skipped
    ]
    for v in variants:
        assert np.array_equal(CODER.decode(v), a)


@pytest.mark.parametrize(
    "patch, message",
    [
        (dict(magic=b"MORW"), "Format error: bad magic"),
        (dict(version=2), "Format error: unsupported version"),
        (dict(version=0), "Format error: unsupported version"),
        (dict(kind=3), "Format error: unknown quantizer kind"),
        (dict(kind=0), "Format error: unknown quantizer kind"),
    ],
)
def test_format_errors(lossless_stream, patch, message):
    s = streams.parse(lossless_stream[1]).replace(**patch).bytes()
    with pytest.raises(ValueError) as info:
        CODER.decode(s)
    assert str(info.value) == message


def test_bad_magic_short():
    with pytest.raises(ValueError, match="^Format error: bad magic$"):
        CODER.decode(b"abcd")


def cut_points(s):
    """Offsets of every field boundary region of a stream, for cutting."""
    p = struct.unpack_from("<I", s, 5)[0]
    k = 9 + p
    q = struct.unpack_from("<I", s, k + 1)[0]
    r = k + 5 + q
    return {"empty": 0, "inside magic": 2, "before version": 4, "inside P": 7, "inside record": 9 + p - 1,
            "before kind": k, "inside Q": k + 3, "inside rows": r + 2, "inside cols": r + 6,
            "inside section length": r + 10, "inside section": len(s) - 1}


@pytest.mark.parametrize("where", ["empty", "inside magic", "before version", "inside P", "inside record",
                                   "before kind", "inside Q", "inside rows", "inside cols",
                                   "inside section length", "inside section"])
def test_cut_streams_are_internal_failures(lossless_stream, where):
    s = lossless_stream[1]
    n = cut_points(s)[where]
    message = internal_failure(lambda: CODER.decode(s[:n]))
    assert str(n) in message


@pytest.mark.parametrize("p_len, field", [(0, "block_rows"), (1, "block_rows"), (3, "block_cols"), (4, "levels"),
                                          (7, "coef_bits"), (11, "coef_min"), (15, "coef_max"),
                                          (16, "remove_row_means")])
def test_short_parameter_record_names_the_field(lossless_stream, p_len, field):
    st_ = streams.parse(lossless_stream[1])
    message = internal_failure(lambda: CODER.decode(st_.replace(params=st_.params[:p_len]).bytes()))
    assert field in message and f"record length is {p_len}" in message


@pytest.mark.parametrize("stream, needed", [(b"", "4"), (b"MORV\x01", "9")])
def test_short_stream_messages(stream, needed):
    message = internal_failure(lambda: CODER.decode(stream))
    assert needed in message and f"length is {len(stream)}" in message


def test_internal_failure_leaves_the_coder_working(lossless_stream):
    a, s = lossless_stream
    coder = MorvexCoder()
    internal_failure(lambda: coder.decode(b"MORV\x01"))
    assert np.array_equal(coder.decode(s), a)


@pytest.mark.parametrize("qlen", [3, 5, 0])
def test_uniform_record_must_hold_four_bytes(qlen):
    s = CODER.encode(np.ones((3, 3)), Quantizer.Uniform(1.0))
    st_ = streams.parse(s)
    message = internal_failure(lambda: CODER.decode(st_.replace(qrecord=(st_.qrecord * 2)[:qlen]).bytes()))
    assert message.startswith("UniformQuantizer::read: expected 4 bytes: ")


# --- argument checks -----------------------------------------------------------

A32 = np.zeros((4, 4), dtype=np.int32)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: CODER.encode(A32, 5), TypeError, "argument 'quantizer': 'int' object cannot be converted to 'Quantizer'"),
        (lambda: CODER.encode("not even an array", 5), TypeError,
         "argument 'quantizer': 'int' object cannot be converted to 'Quantizer'"),
        (lambda: CODER.encode(A32, Quantizer.Uniform(0.5)), ValueError, "Expected float64 2D array for Uniform quantizer"),
        (lambda: CODER.encode(A32 * 1.0, LOSSLESS), ValueError, "Expected int32 2D array for Lossless quantizer"),
        (lambda: CODER.encode(A32.ravel(), LOSSLESS), ValueError, "Expected int32 2D array for Lossless quantizer"),
        (lambda: CODER.encode(A32[None], LOSSLESS), ValueError, "Expected int32 2D array for Lossless quantizer"),
        (lambda: CODER.encode(A32.astype(np.int64), LOSSLESS), ValueError, "Expected int32 2D array for Lossless quantizer"),
        (lambda: CODER.encode(A32.astype(">i4"), LOSSLESS), ValueError, "Expected int32 2D array for Lossless quantizer"),
        (lambda: CODER.encode([[1, 2]], LOSSLESS), ValueError, "Expected int32 2D array for Lossless quantizer"),
        (lambda: CODER.encode(A32, LOSSLESS, [8, 8]), TypeError,
         "argument 'blocksize': 'list' object cannot be converted to 'tuple'"),
        (lambda: CODER.encode(A32, LOSSLESS, (8, 8, 8)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda: CODER.encode(A32, LOSSLESS, (8, -1)), OverflowError, "can't convert negative int to unsigned"),
        (lambda: CODER.encode(A32, LOSSLESS, (8, 1.5)), TypeError,
         "argument 'blocksize': 'float' object cannot be interpreted as an integer"),
        (lambda: CODER.encode(A32, LOSSLESS, levels=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: CODER.encode(A32, LOSSLESS, levels=1.5), TypeError,
         "argument 'levels': 'float' object cannot be interpreted as an integer"),
        (lambda: CODER.encode(A32, LOSSLESS, order="2"), TypeError,
         "argument 'order': 'str' object cannot be interpreted as an integer"),
        (lambda: CODER.encode(np.zeros((0, 5), np.int32), LOSSLESS), ValueError, "Empty data: expected non-empty input"),
        (lambda: CODER.encode(np.zeros((5, 0)), Quantizer.Uniform(1.0)), ValueError, "Empty data: expected non-empty input"),
        (lambda: CODER.encode(A32), TypeError, "MorvexCoder.encode() missing 1 required positional argument: 'quantizer'"),
        (lambda: CODER.encode(), TypeError,
         "MorvexCoder.encode() missing 2 required positional arguments: 'data' and 'quantizer'"),
        (lambda: CODER.encode(A32, LOSSLESS, (8, 8), 1, 1, 1), TypeError,
         "MorvexCoder.encode() takes from 3 to 6 positional arguments but 7 were given"),
        (lambda: CODER.encode(A32, LOSSLESS, step=1), TypeError, "MorvexCoder.encode() got an unexpected keyword argument 'step'"),
        (lambda: CODER.decode(bytearray(b"MORV")), TypeError,
         "argument 'stream': 'bytearray' object cannot be converted to 'bytes'"),
        (lambda: CODER.decode(memoryview(b"MORV")), TypeError,
         "argument 'stream': 'memoryview' object cannot be converted to 'bytes'"),
        (lambda: CODER.decode(), TypeError, "MorvexCoder.decode() missing 1 required positional argument: 'stream'"),
        (lambda: MorvexCoder(-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: MorvexCoder("2"), TypeError, "argument 'threads': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == message


def test_blocksize_failures_come_after_the_data_check():
    with pytest.raises(ValueError, match="^Expected int32 2D array"):
        CODER.encode(np.zeros(3), LOSSLESS, (70000, 1))


def test_keywords_and_integer_like_arguments():
    a = sensor(9, 11)
    s = CODER.encode(a, LOSSLESS, (4, 4), 2, 2)
    assert CODER.encode(data=a, quantizer=LOSSLESS, blocksize=(np.int64(4), True * 4), levels=np.uint8(2), order=2) == s
    assert np.array_equal(CODER.decode(stream=s), a)


def test_bytes_subclass_is_accepted():
    class B(bytes):
        pass

    a = sensor(3, 4)
    assert np.array_equal(CODER.decode(B(CODER.encode(a, LOSSLESS))), a)


def test_class_surface():
    assert MorvexCoder.__text_signature__ == "(threads=1)" and MorvexCoder.__doc__ is None
    assert MorvexCoder.encode.__text_signature__ == "($self, data, quantizer, blocksize=..., levels=1, order=1)"
    assert MorvexCoder.decode.__text_signature__ == "(stream)"
    assert MorvexCoder.encode.__doc__.startswith("Encode a 2D array using Morvex.\n\nParameters\n----------\n")
    assert MorvexCoder.decode.__doc__.endswith("float64 for Uniform streams, int32 for Lossless streams.")
    coder = MorvexCoder(2**64 - 1)
    with pytest.raises(AttributeError):
        coder.threads
    with pytest.raises(AttributeError):
        coder.x = 1
    with pytest.raises(TypeError):
        type("Sub", (MorvexCoder,), {})
    assert coder != MorvexCoder(2**64 - 1)


@pytest.mark.parametrize("levels", [0, 1, 3])
def test_block_larger_than_the_kept_working_array(levels):
    # Blocks above 2^22 samples are rebuilt in place in the output.
    a = sensor(2100, 2100, seed=5)
    s = CODER.encode(a, LOSSLESS, (2100, 2100), levels, 2)
    assert np.array_equal(CODER.decode(s), a)
    x = a / 3.0
    q, expected = expected_quantized(x, 0.25)
    assert np.array_equal(CODER.decode(CODER.encode(x, Quantizer.Uniform(0.25), (2100, 2100), levels, 2)), expected)
