"""The numcodecs codec morvex.codecs.Morvex: every sample type in every memory layout and shape,
missing values, the checksum, the checks made before decoding, configuration (old stored
configurations included), settings that cost more than the data, registration, refusals."""

import array
import json
import pickle
import struct
import warnings

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")

from helpers import run_python  # noqa: E402
from morvex import tune  # noqa: E402
from morvex._coding import CostlySettingsWarning  # noqa: E402
from morvex.codecs import Morvex  # noqa: E402
from morvex.compute import MorvexCoder, Quantizer  # noqa: E402

from streams import parse  # noqa: E402

LOSSLESS_TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32"]
FLOAT_TYPES = ["float32", "float64"]


def sample(shape, dtype):
    """Smooth data with noise, spanning most of the type's range (integers) or a few thousand."""
    rng = np.random.default_rng(3)
    n = int(np.prod(shape))
    t = np.arange(n, dtype=np.float64).reshape(shape)
    x = np.sin(t / 17.0) + 0.3 * np.sin(t / 3.1) + rng.normal(0, 0.02, shape)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return (3000 * x).astype(dt)
    lo, hi = (np.iinfo(dt).min, np.iinfo(dt).max) if dt.itemsize < 4 else (-(2**30), 2**30)
    if dt == np.uint32:
        lo, hi = 0, 2**32 - 1
    mid, half = (lo + hi) / 2, (hi - lo) / 2 * 0.7
    return np.clip(np.round(mid + half * x / 1.4), lo, hi).astype(dt)


def layouts(a):
    """The same values in C order, Fortran order, a strided view and reversed axes."""
    big = np.zeros(tuple(2 * s for s in a.shape), a.dtype)
    view = big[tuple(slice(None, None, 2) for _ in a.shape)]
    view[...] = a
    rev = tuple(slice(None, None, -1) for _ in a.shape)
    return {
        "C": np.ascontiguousarray(a),
        "F": np.asfortranarray(a),
        "strided": view,
        "reversed": np.ascontiguousarray(a[rev])[rev],
    }


def check(got, want, step):
    assert got.dtype == want.dtype
    if step is None:
        assert np.array_equal(got, want)
    else:
        err = np.abs(got.astype(np.float64) - want.astype(np.float64)).max()
        assert err <= np.float32(step) / 2 * (1 + 1e-6) + np.spacing(np.abs(want).max())


SHAPES = [(70, 90), (1, 257), (3, 5000), (5000, 3), (4000,), (6, 7, 50)]


@pytest.mark.parametrize("dtype", LOSSLESS_TYPES + FLOAT_TYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_every_type_and_shape_round_trips(dtype, shape):
    step = 0.25 if dtype in FLOAT_TYPES else None
    codec = Morvex(step=step, blocksize=(64, 80), levels=2, order=2)
    a = sample(shape, dtype)
    stream = codec.encode(a)
    back = codec.decode(stream)
    assert back.shape == a.shape and back.flags.c_contiguous
    check(back, a, step)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
@pytest.mark.parametrize("shape", [(40, 60), (3, 900), (900, 3)], ids=str)
@pytest.mark.parametrize("dtype, step", [("int16", None), ("float32", 0.5)])
def test_memory_layouts_and_out(layout, shape, dtype, step):
    codec = Morvex(step=step, blocksize=(32, 40))
    a = sample(shape, dtype)
    x = layouts(a)[layout]
    stream = codec.encode(x)

    # The values always come back in place through `out` of the input's own order.
    out = np.empty_like(x, order="F" if layout == "F" else "C")
    assert codec.decode(stream, out=out) is out
    check(out, a, step)

    # Without `out`, decode returns the memory image: a Fortran chunk comes back as the
    # C-ordered array with its bytes, i.e. its transpose.
    dec = codec.decode(stream)
    assert dec.flags.c_contiguous
    check(dec, a.T if layout == "F" else a, step)


def test_plain_int32_stream_is_the_coders_stream_and_a_trailer():
    a = sample((70, 90), "int32")
    stream = Morvex(blocksize=(32, 40), levels=2, order=3).encode(a)
    core = MorvexCoder().encode(a, Quantizer.Lossless(), blocksize=(32, 40), levels=2, order=3)
    assert stream.startswith(core) and stream.endswith(b"MVXT")
    assert np.array_equal(MorvexCoder().decode(stream), a)  # the coder skips the trailer


@pytest.mark.parametrize("dtype", ["int16", "float32"])
def test_coder_reads_every_stream_in_its_coded_layout(dtype):
    step = 0.5 if dtype == "float32" else None
    a = sample((5000,), dtype)
    coded = MorvexCoder().decode(Morvex(step=step).encode(a))
    assert coded.ndim == 2 and coded.dtype == (np.float64 if step else np.int32)
    assert coded.size >= a.size  # a fold, padded to whole rows


def test_thin_chunks_code_far_better_than_as_one_row():
    # A trace coded as a 1 x N array pays column coefficients for every sample; the chunk layer
    # folds it (ratios measured on real traces: benchmarks/layout.py).
    a = sample((20000,), "int32")
    folded = len(Morvex().encode(a))
    one_row = len(Morvex(layout="plain").encode(a))
    assert folded < 0.75 * one_row


def with_missing(dtype):
    a = sample((30, 40), dtype)
    a[0, :] = np.nan  # a padded edge row
    a[:, -3:] = np.nan  # padded edge columns
    a[10, 10] = np.inf
    a[11, 12] = -np.inf
    bits = np.uint32 if a.dtype == np.float32 else np.uint64
    weird = a.view(bits)
    weird[20, 5] = (0x7FC00123 if bits is np.uint32 else 0x7FF8000000000123)  # a NaN with a payload
    weird[21, 6] = (0xFFC00000 if bits is np.uint32 else 0xFFF8000000000000)  # a negative NaN
    return a, bits


@pytest.mark.parametrize("dtype", FLOAT_TYPES)
def test_nan_and_infinities_are_restored_bit_for_bit(dtype):
    a, bits = with_missing(dtype)
    codec = Morvex(step=0.5)
    back = codec.decode(codec.encode(a))
    bad = ~np.isfinite(a)
    assert np.array_equal(back.view(bits)[bad], a.view(bits)[bad])
    check(np.where(bad, 0, back).astype(a.dtype), np.where(bad, 0, a).astype(a.dtype), 0.5)


def test_missing_values_cost_little_and_can_be_refused():
    a = sample((100, 100), "float64")
    clean = len(Morvex(step=0.5).encode(a))
    a[:, 90:] = np.nan  # an edge chunk padded with NaN
    padded = len(Morvex(step=0.5).encode(a))
    assert padded < clean + 200
    all_nan = np.full((8, 8), np.nan)
    assert np.isnan(Morvex(step=0.5).decode(Morvex(step=0.5).encode(all_nan))).all()
    with pytest.raises(ValueError, match="NaN"):
        Morvex(step=0.5, missing="refuse").encode(a)


def test_masked_arrays_are_refused():
    m = np.ma.masked_array(np.arange(12.0).reshape(3, 4), mask=np.eye(3, 4, dtype=bool))
    with pytest.raises(TypeError, match="masked arrays.*mask would be lost"):
        Morvex(step=0.5).encode(m)


def test_checksum_is_written_verified_and_optional():
    a = sample((60, 70), "int16")
    with_sum, without = Morvex().encode(a), Morvex(checksum=False).encode(a)
    assert len(with_sum) == len(without) + 10  # one section: id, length, algorithm, CRC32C
    assert np.array_equal(Morvex().decode(without), a)
    damaged = bytearray(with_sum)
    damaged[60] ^= 0x10  # inside the block section
    with pytest.raises(ValueError, match="checksum mismatch"):
        Morvex().decode(bytes(damaged))


@pytest.mark.parametrize(
    "step, data, exc, match",
    [
        (None, np.zeros((4, 4)), TypeError, r"float64 chunk needs a step"),
        (None, np.zeros((4, 4), np.float32), TypeError, r"float32 chunk needs a step"),
        (0.5, np.zeros((4, 4), np.int32), TypeError, r"int32 chunk is coded losslessly; leave step unset"),
        (None, np.zeros((4, 4), np.int64), TypeError, r"codes int8, uint8, .* float64 samples; got chunk of dtype int64"),
        (None, np.zeros((4, 4), np.uint64), TypeError, r"dtype uint64"),
        (None, np.zeros((4, 4), bool), TypeError, r"dtype bool"),
        (0.5, np.zeros((4, 4), np.complex128), TypeError, r"dtype complex128"),
        (None, np.zeros((4, 4), ">i4"), TypeError, r"needs native byte order; got chunk of dtype >i4"),
        (None, np.zeros((0, 4), np.int32), ValueError, r"Empty data|empty"),
        (0.5, np.array([[1.0, -1.1e9]]), ValueError, r"1100000000|out of range"),
    ],
)
def test_encode_refuses_what_it_cannot_code(step, data, exc, match):
    with pytest.raises(exc, match=match):
        Morvex(step=step).encode(data)


def test_decode_into_flat_and_wrong_sized_out():
    codec = Morvex()
    a = sample((30, 20), "int16")
    stream = codec.encode(a)
    raw = bytearray(a.nbytes)
    codec.decode(stream, out=raw)  # numcodecs' ndarray_copy: a flat byte buffer takes the memory
    assert bytes(raw) == a.tobytes()
    flat = np.empty(a.size, np.int16)
    codec.decode(stream, out=flat)
    assert np.array_equal(flat, a.ravel())
    with pytest.raises(ValueError, match="out holds 1198 bytes, the chunk 1200 \\(30 x 20 int16\\)"):
        codec.decode(stream, out=bytearray(a.nbytes - 2))


def huge_declared_stream():
    """A lossless stream without trailer whose header declares 65536 x 65536 int32 samples (16 GiB)
    over a block section of a few bytes: decoding it would allocate the whole array first."""
    s = parse(MorvexCoder().encode(np.zeros((1, 1), np.int32), Quantizer.Lossless()))
    return s.replace(rows=65536, cols=65536).bytes()


def test_decode_checks_the_header_before_decoding():
    stream = huge_declared_stream()
    with pytest.raises(ValueError, match="out holds 4 bytes, the chunk 17179869184"):
        Morvex().decode(stream, out=np.empty((1, 1), np.int32))
    with pytest.raises(ValueError, match="max_samples|samples"):
        Morvex(max_samples=10**6, legacy=True).decode(stream)
    # 2^32 samples: above the default limit, which names how to lift it.
    with pytest.raises(ValueError, match=r"^the stream declares 4294967296 samples, more than the limit of "
                       r"2147483648 \(max_samples, --max-samples: raise it, or lift it with 0\)$"):
        Morvex(legacy=True).decode(stream)
    small = Morvex().encode(sample((100, 100), "int32"))
    with pytest.raises(ValueError, match="max_samples|samples"):
        Morvex(max_samples=9999).decode(small)
    assert Morvex(max_samples=10000).decode(small).shape == (100, 100)
    assert Morvex(max_samples=0).decode(small).shape == (100, 100)


def test_max_work_bounds_the_decode_from_the_header():
    # A 4 x 4 block of 10000 samples at order 3 costs 10000 x 4 steps; the header says so, and a
    # hostile stream of the same shape at order 255 is refused before it is decoded.
    a = sample((100, 100), "int32")
    stream = Morvex(blocksize=(50, 50), order=3).encode(a)
    assert Morvex(max_work=40000).decode(stream).shape == (100, 100)
    with pytest.raises(ValueError, match=r"^decoding the stream costs 40000 sample steps \(100 x 100 samples x "
                       r"\(order 3 \+ 1\)\), more than the limit of 39999 \(max_work, "):
        Morvex(max_work=39999).decode(stream)
    with pytest.raises(ValueError, match="more than the limit of 39999"):
        Morvex(max_work=39999).decode(stream, out=np.empty((100, 100), np.int32))
    assert Morvex(max_work=0).decode(stream).shape == (100, 100)


@pytest.mark.parametrize(
    "codec, data, match",
    [
        (Morvex(), Morvex(step=0.5).encode(np.ones((4, 4))), "lossless .* holds a uniform"),
        (Morvex(step=0.5), Morvex().encode(np.ones((4, 4), np.int32)), "uniform .* holds a lossless"),
    ],
)
def test_a_stream_of_the_other_kind_is_refused(codec, data, match):
    # Before: a lossless codec handed a float64 stream's bytes to an int32 `out` of equal size.
    with pytest.raises(ValueError, match=match):
        codec.decode(data, out=np.empty((4, 8), np.int32))
    with pytest.raises(ValueError, match=match):
        codec.decode(data)


def test_a_stream_cut_at_the_end_of_its_block_section_is_refused():
    # It decoded "successfully" as the coded 2-D int32 array, (48, 128) instead of int16 (2, 3000).
    s = Morvex().encode(np.arange(6000, dtype=np.int16).reshape(2, 3000))
    trailer = struct.unpack_from("<I", s, len(s) - 12)[0]
    with pytest.raises(ValueError, match="^the stream has no trailer: it ends at its block section"):
        Morvex().decode(s[: len(s) - trailer])
    with pytest.raises(ValueError, match="^the stream has no trailer"):
        Morvex().decode(s[: len(s) - trailer], out=np.empty((48, 128), np.int32))
    assert Morvex(legacy=True).decode(s[: len(s) - trailer]).shape == (48, 128)


@pytest.mark.parametrize("dtype, step", [("int32", None), ("float64", 0.25)])
def test_streams_of_the_coder_still_decode(dtype, step):
    # Streams written before the trailer existed (and by MorvexCoder today): 2-D int32 or float64.
    a = sample((50, 60), dtype)
    q = Quantizer.Lossless() if step is None else Quantizer.Uniform(step)
    old = MorvexCoder().encode(a, q, blocksize=(16, 16))
    check(Morvex(step=step, legacy=True).decode(old), a, step)
    # A configuration stored before the trailer reads them as it did; today's codec refuses a
    # stream without a trailer, as a stream cut at the end of its block section would be.
    stored = {"id": "morvex", "step": step, "blocksize": [16, 16], "levels": 1, "order": 1, "threads": 0}
    check(numcodecs.get_codec(stored).decode(old), a, step)
    with pytest.raises(ValueError, match="^the stream has no trailer"):
        Morvex(step=step).decode(old)


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"step": 0}, ValueError, "positive finite"),
        ({"step": -0.5}, ValueError, "positive finite"),
        ({"step": float("nan")}, ValueError, "positive finite"),
        ({"step": 1e-50}, ValueError, "positive finite"),  # zero in single precision
        ({"step": 1e39}, ValueError, "positive finite"),  # infinite in single precision
        ({"step": "0.5"}, TypeError, "real number"),
        ({"blocksize": (0, 5)}, ValueError, "blocksize rows must be between 1 and 65535, got 0"),
        ({"blocksize": (5, 65536)}, ValueError, "blocksize cols must be between 1 and 65535"),
        ({"blocksize": (5,)}, ValueError, "pair"),
        ({"blocksize": 5}, TypeError, "pair"),
        ({"blocksize": "best"}, TypeError, "pair"),
        ({"blocksize": (5.0, 5)}, TypeError, "blocksize rows must be an integer, not float"),
        ({"levels": 256}, ValueError, "levels must be between 0 and 255"),
        ({"levels": "fast"}, ValueError, "levels must be an integer or 'auto'"),
        ({"order": -1}, ValueError, "order must be between 0 and 255"),
        ({"levels": True}, TypeError, "not bool"),
        ({"threads": -1}, ValueError, "threads"),
        ({"checksum": 1}, TypeError, "checksum must be True or False"),
        ({"missing": "zero"}, ValueError, "missing must be one of 'record', 'refuse'"),
        ({"layout": "folded"}, ValueError, "layout must be one of 'auto', 'plain', 'fold', 'transpose'"),
        ({"max_samples": -1}, ValueError, "max_samples must be between 0"),
        ({"max_work": -1}, ValueError, "max_work must be between 0"),
        ({"legacy": 1}, TypeError, "legacy must be True or False"),
        ({"colour": 1}, TypeError, "colour"),
    ],
)
def test_configuration_is_checked_when_made(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        Morvex(**kwargs)
    with pytest.raises(exc, match=match):
        numcodecs.get_codec({"id": "morvex", **kwargs})


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"blocksize": (4, 4)}, "holds 16 samples per block"),
        ({"blocksize": (1, 1), "order": 255}, "holds 1 samples per block"),
        ({"blocksize": (64, 64), "levels": 2, "order": 16}, "order 16 is at least as long as every prediction segment \\(16"),
    ],
)
def test_settings_that_cost_more_than_the_data_warn(kwargs, match):
    with pytest.warns(CostlySettingsWarning, match=match):
        Morvex(**kwargs)


def test_sound_settings_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Morvex()
        Morvex(blocksize=(8, 8), levels=0, order=7)
        Morvex(levels="auto", order="auto", blocksize="auto")


DEFAULT_CONFIG = {
    "id": "morvex", "step": None, "blocksize": [1000, 1000], "levels": 1, "order": 1, "threads": 0,
    "checksum": True, "missing": "record", "layout": "auto", "max_samples": None, "max_work": None,
}


def test_config_round_trips_through_json_and_pickle():
    codec = Morvex(step=0.1, blocksize=[250, 500], levels=3, order=2, threads=4, checksum=False,
                   missing="refuse", layout="plain", max_samples=10**6, max_work=10**8)
    config = codec.get_config()
    assert config == {"id": "morvex", "step": 0.1, "blocksize": [250, 500], "levels": 3, "order": 2, "threads": 4,
                      "checksum": False, "missing": "refuse", "layout": "plain", "max_samples": 10**6,
                      "max_work": 10**8}
    again = numcodecs.get_codec(json.loads(json.dumps(config)))
    assert isinstance(again, Morvex) and again == codec and again.blocksize == (250, 500)
    assert pickle.loads(pickle.dumps(codec)) == codec
    assert repr(codec) == (
        "Morvex(step=0.1, blocksize=(250, 500), levels=3, order=2, threads=4, checksum=False, "
        "missing='refuse', layout='plain', max_samples=1000000, max_work=100000000)"
    )
    assert Morvex() != codec
    assert Morvex().get_config() == DEFAULT_CONFIG
    auto = Morvex(levels="auto", order="auto", blocksize="auto")
    assert numcodecs.get_codec(json.loads(json.dumps(auto.get_config()))) == auto


def test_configs_stored_before_the_new_settings_load_with_their_defaults():
    # Those of the first release (no trailer yet) read legacy streams; later ones keep their meaning.
    old = {"id": "morvex", "step": None, "blocksize": [1000, 1000], "levels": 1, "order": 1, "threads": 0}
    assert numcodecs.get_codec(old).get_config() == {**DEFAULT_CONFIG, "legacy": True}
    assert repr(numcodecs.get_codec(old)).endswith(", legacy=True)")
    assert numcodecs.get_codec({**old, "checksum": True}).get_config() == DEFAULT_CONFIG


def test_auto_settings_are_resolved_per_chunk_and_recorded():
    from morvex import _chunks

    a = sample((200, 300), "uint8")
    codec = Morvex(levels="auto", order="auto")
    stream = codec.encode(a)
    t = tune(a)
    info = _chunks.info(stream)
    assert (info["levels"], info["order"]) == (t.levels, t.order)
    assert np.array_equal(Morvex().decode(stream), a)  # decoding needs no setting
    assert len(stream) <= len(Morvex().encode(a))


def test_a_coefficient_range_goes_with_a_fixed_order_into_the_stream_and_the_config():
    from morvex import _chunks

    k = np.hanning(41)  # an oversampled trace, whose taps the default range clamps
    trace = np.round(np.convolve(np.random.default_rng(2).normal(0, 2e4, 30000), k / k.sum(), "same")).astype(np.int32)
    t = tune(trace)
    codec = Morvex(levels=t.levels, order=t.order, coef_range=t.coef_range)
    assert t.coef_range == (-2.5, 2.5) and codec.get_config()["coef_range"] == [-2.5, 2.5]
    assert numcodecs.get_codec(json.loads(json.dumps(codec.get_config()))) == codec
    assert repr(codec).endswith(", coef_range=(-2.5, 2.5))")
    stream = codec.encode(trace)
    assert stream == Morvex(levels="auto", order="auto").encode(trace)
    assert _chunks.info(stream)["coef_range"] == (-2.5, 2.5) and np.array_equal(Morvex().decode(stream), trace)
    assert len(stream) < len(Morvex(levels=t.levels, order=t.order).encode(trace))
    assert "coef_range" not in Morvex(coef_range=[-1.5, 1.5]).get_config()


@pytest.mark.parametrize("kwargs, error, match", [
    ({"coef_range": (2, 1)}, ValueError, r"^coefficient range must be two finite numbers"),
    ({"coef_range": (0, float("inf"))}, ValueError, r"^coefficient range must be two finite numbers"),
    ({"coef_range": (0, 1, 2)}, ValueError, r"^coef_range must be \(min, max\), got 3 values"),
    ({"coef_range": 2.5}, TypeError, r"^coef_range must be a pair of numbers, not float"),
    ({"coef_range": (-2.5, "2.5")}, TypeError, r"^coef_range must be a pair of numbers, not str"),
    ({"coef_range": (-2.5, 2.5), "order": "auto"}, ValueError, r"^coef_range goes with a fixed order"),
])
def test_coefficient_range_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        Morvex(**kwargs)
    with pytest.raises(error, match=match):
        tune(np.zeros((8, 8), np.int16), **{"order": 2, **kwargs})


@pytest.mark.parametrize("data", [b"", b"MORV\x01", b"MORV\x01\x11\x00\x00\x00" + b"\x00" * 5, b"abcd", b"MORV\x02"])
def test_corrupt_stream_is_a_value_error(data):
    # Zarr, Dask and `except Exception` handle a ValueError; nothing reaches them as a BaseException.
    with pytest.raises(ValueError):
        Morvex().decode(data)


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda s: np.frombuffer(s, np.uint8), lambda s: array.array("B", s)],
    ids=["bytes", "bytearray", "memoryview", "uint8", "array"],
)
def test_decode_accepts_any_buffer(wrap):
    codec = Morvex(blocksize=(16, 16))
    a = sample((40, 50), "int32")
    assert np.array_equal(codec.decode(wrap(codec.encode(a))), a)


@pytest.mark.parametrize("checksum", [True, False])
def test_cut_stream_is_a_value_error_at_every_length(checksum):
    a = sample((20, 30), "int16")
    stream = Morvex(blocksize=(8, 8), checksum=checksum).encode(a)
    for n in range(0, len(stream), 5):
        with pytest.raises(ValueError):
            Morvex().decode(stream[:n])


def test_registered_through_the_entry_point():
    # A fresh interpreter that never imported morvex finds the codec through numcodecs' entry point.
    code = (
        "import sys, numcodecs, numpy as np\n"
        "c = numcodecs.get_codec({'id': 'morvex', 'blocksize': [8, 8]})\n"
        "a = np.arange(120, dtype=np.int16).reshape(10, 12)\n"
        "assert (c.decode(c.encode(a)) == a).all()\n"
        "print(type(c).__module__, type(c).__name__)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["morvex.codecs", "Morvex"]


def _raise(exc):
    def fail(name):
        raise exc

    return fail


@pytest.mark.parametrize(
    "failure, zfpy, error, match",
    [
        (ModuleNotFoundError("No module named 'numcodecs'", name="numcodecs"), None, ModuleNotFoundError,
         r"^morvex.codecs needs numcodecs, which is not installed; install the zarr extra: pip install 'morvex\[zarr\]'"),
        (ModuleNotFoundError("No module named 'msgpack'", name="msgpack"), None, ModuleNotFoundError,
         r"^No module named 'msgpack'$"),  # a dependency of numcodecs: not ours to explain
        (ValueError("invalid literal for int() with base 10: 'post0'"), "1.0.1.post0", ImportError,
         r"cannot be imported beside zfpy 1\.0\.1\.post0 .*pip install 'zfpy==1\.0\.1'"),
        (ValueError("something else"), "1.0.1", ValueError, r"^something else$"),
    ],
    ids=["missing", "missing-dependency", "zfpy-post-release", "other-failure"],
)
def test_an_extra_that_cannot_be_imported_says_what_to_install(monkeypatch, failure, zfpy, error, match):
    from morvex import _extras

    monkeypatch.setattr(_extras.importlib, "import_module", _raise(failure))
    monkeypatch.setattr(_extras, "_zfpy_version", lambda: zfpy)
    with pytest.raises(error, match=match):
        _extras.require("numcodecs", "morvex.codecs")


@pytest.mark.parametrize("module, blocked", [("morvex.codecs", "numcodecs"), ("morvex.zarr", "zarr")])
def test_importing_an_adapter_without_its_extra(module, blocked):
    out = run_python(f"import sys\nsys.modules[{blocked!r}] = None\nimport {module}\n")
    assert out.returncode == 1 and f"{module} needs {blocked}, which is not installed" in out.stderr
    assert "pip install 'morvex[zarr]'" in out.stderr
