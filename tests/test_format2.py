"""Stream format 2 through the chunk layer: round trips of every sample type and layout, the
block kinds and their sizes, the refusals of corrupt and hostile streams (each field checked
before use), the decode-work bound, and the front ends' format setting. MorvexCoder stays a
format-1 codec."""

import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from morvex import _chunks
from morvex.codecs import Morvex
from morvex.compute import MorvexCoder
from streams import section, with_trailer

INT_TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32"]
RNG = np.random.default_rng(11)


def encode2(a, **kw):
    return _chunks.encode(a, format=2, **kw)


def leb(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def container(payloads, rows, cols, *, flags=0, type_code=5, block=None, max_order=0, kind=2, qrec=b"", lengths=None):
    """A format-2 container from block payloads (and their lengths, if others), built byte by byte."""
    br, bc = block or (rows, cols)
    record = struct.pack("<BBIIB", flags, type_code, br, bc, max_order)
    lengths = [len(p) for p in payloads] if lengths is None else lengths
    sec = b"".join(leb(n) for n in lengths) + b"".join(payloads)
    return (b"MORV\x02" + struct.pack("<I", len(record)) + record + bytes([kind]) + struct.pack("<I", len(qrec))
            + qrec + struct.pack("<III", rows, cols, len(sec)) + sec)


def series_payload(channels, header=None, bits=b""):
    """A series block: window 2^12, per channel (shift, width, refs) and the bit string."""
    header = header or [(0, 32, 0)] * channels
    return bytes([2, 12]) + b"".join(bytes(h) for h in header) + bits


def pack(fields):
    """Bit fields (value, bits), least significant bit first, zero-padded to a byte."""
    acc = n = 0
    for v, b in fields:
        acc |= v << n
        n += b
    return acc.to_bytes((n + 7) // 8, "little")


def walk(n, channels=1, seed=0, scale=30.0):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(0, scale, (channels, n)), axis=1).astype(np.int32)


# --- round trips --------------------------------------------------------------------------------


@settings(max_examples=60, deadline=None)
@given(
    dtype=st.sampled_from(INT_TYPES + ["float32", "float64"]),
    shape=hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=40),
    data=st.data(),
)
def test_every_type_and_shape_round_trips(dtype, shape, data):
    dt = np.dtype(dtype)
    if dt.kind == "f":
        a = data.draw(hnp.arrays(dt, shape, elements=st.floats(-1e4, 1e4, width=dt.itemsize * 8)))
        out = _chunks.decode(encode2(a, step=0.5))
        assert out.dtype == dt and out.shape == a.shape
        assert np.all(np.abs(out.astype(np.float64) - a) <= 0.25 * (1 + 1e-6))
        return
    hi = min(np.iinfo(dt).max, 2**31 - 1)
    a = data.draw(hnp.arrays(dt, shape, elements=st.integers(np.iinfo(dt).min, hi)))
    out = _chunks.decode(encode2(a))
    assert out.dtype == dt and out.shape == a.shape
    np.testing.assert_array_equal(out, a)


@pytest.mark.parametrize("a", [
    pytest.param(walk(200_000)[0], id="trace-in-segments"),  # one channel cut into 8 lanes
    pytest.param(walk(70_000, 3, 1), id="3-channels-segments"),
    pytest.param(walk(9_000, 21, 2), id="21-channels-3-lane-groups"),
    pytest.param(walk(3_000, 700, 3), id="several-blocks"),
    pytest.param(walk(6_000, 3, 4).T.copy(), id="time-x-channel"),
    pytest.param(walk(5_000, 2, 5) * 8, id="unused-low-bits"),
    pytest.param(np.array([[-(2**31), 2**31 - 1] * 3000], np.int32), id="extremes"),
    pytest.param((walk(40_000, 2, 6) + (np.arange(40_000) % 2 == 0) * 2**30).astype(np.int32), id="wide-steps-escape"),
])
def test_series_round_trip(a):
    s = encode2(a)
    np.testing.assert_array_equal(_chunks.decode(s), a)
    out = np.empty_like(a)
    _chunks.decode(s, out=out)
    np.testing.assert_array_equal(out, a)


def test_derived_channels_code_from_their_references():
    # Limb leads of an ECG: III = II - I, aVR = -(I + II) / 2 and so on, as integers.
    i, ii = walk(20_000, 2, 12)
    a = np.stack([i, ii, ii - i, -(i + ii) // 2, i - ii // 2, ii - i // 2])
    s = encode2(a)
    np.testing.assert_array_equal(_chunks.decode(s), a)
    alone = sum(len(encode2(row)) for row in a[:2])
    assert len(s) < 1.4 * alone  # the four derived leads cost a fraction of a lead each (alone: one each)


def test_rows_are_channels_whatever_the_chunk_layout():
    assert _chunks.info(encode2(walk(1000)[0]))["coded_shape"] == (1, 1000)
    info = _chunks.info(encode2(walk(1000, 3).T.copy()))  # time x channel: coded as its transpose
    assert info["coded_shape"] == (3, 1000) and info["layout"] == "transpose"
    assert _chunks.info(encode2(walk(1000, 3)))["layout_recorded"] is False  # its own 2-D array


def test_float_chunks_keep_missing_values():
    a = RNG.normal(size=(3, 500)).astype(np.float32)
    a[1, 7], a[2, 9] = np.nan, -np.inf
    out = _chunks.decode(encode2(a, step=0.01))
    assert np.isnan(out[1, 7]) and out[2, 9] == -np.inf
    finite = np.isfinite(a)
    assert np.abs(out[finite] - a[finite]).max() <= 0.005 * (1 + 1e-6)


# --- block kinds and sizes ----------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["int32", "uint8", "uint16"])
def test_constant_edge_chunk_is_at_most_64_bytes(dtype):
    s = encode2(np.zeros((1000, 1000), dtype))
    assert len(s) <= 64
    np.testing.assert_array_equal(_chunks.decode(s), 0)


@pytest.mark.parametrize("dtype", INT_TYPES)
def test_random_samples_grow_by_a_few_header_bytes(dtype):
    info = np.iinfo(dtype)
    a = RNG.integers(info.min, min(info.max, 2**31 - 1), (1000, 1000), endpoint=True).astype(dtype)
    s = encode2(a)
    assert len(s) - a.nbytes <= 80  # the header, a raw block's 6 bytes, the trailer
    np.testing.assert_array_equal(_chunks.decode(s), a)


def test_series_blocks_beat_format_1_on_a_trace():
    a = walk(100_000)[0]
    assert len(encode2(a)) < 0.95 * len(_chunks.encode(a))


def test_streams_do_not_depend_on_the_thread_count():
    a = walk(3_000, 700, 8)
    assert encode2(a, threads=1) == encode2(a, threads=4)


# --- format 1 stays as it was -------------------------------------------------------------------


def test_format_1_is_the_default_and_morvexcoder_refuses_format_2():
    a = walk(500, 2)
    assert _chunks.encode(a) == _chunks.encode(a, format=1)
    assert _chunks.info(_chunks.encode(a))["format"] == 1
    with pytest.raises(ValueError, match="^Format error: unsupported version$"):
        MorvexCoder().decode(encode2(a))


@pytest.mark.parametrize("bad", [0, 3, -1])
def test_format_setting_is_checked(bad):
    with pytest.raises((ValueError, OverflowError, TypeError)):
        _chunks.encode(walk(10), format=bad)
    with pytest.raises(ValueError, match="format"):
        Morvex(format=bad)


def test_codec_configuration_holds_the_format_only_when_not_1():
    assert "format" not in Morvex().get_config()
    c = Morvex(format=2)
    assert c.get_config()["format"] == 2 and "format=2" in repr(c)
    a = walk(2_000, 3)
    again = Morvex.from_config(c.get_config())
    s = again.encode(a)
    assert _chunks.info(s)["format"] == 2
    np.testing.assert_array_equal(Morvex().decode(s).reshape(a.shape), a)  # any codec reads both


def test_max_work_counts_the_largest_order():
    a = walk(5_000, 2)
    s = Morvex(format=2).encode(a)
    order = _chunks.info(s)["order"]
    assert 1 <= order <= 32
    with pytest.raises(ValueError, match="sample steps"):
        Morvex(format=2, max_work=a.size * (order + 1) - 1).decode(s)
    Morvex(format=2, max_work=a.size * (order + 1)).decode(s)


# --- corrupt and hostile streams ----------------------------------------------------------------


def test_hand_built_blocks_decode():
    raw = bytes([0, 4]) + struct.pack("<i", -1) + bytes([0x04, 0x25, 0xA6, 0x73])
    s = with_trailer(container([raw], 2, 4, type_code=3), [])
    np.testing.assert_array_equal(_chunks.decode(s), np.array([[3, -1, 4, 1], [5, 9, 2, 6]], np.int16))
    const = bytes([1]) + leb(2 * 7)  # zigzag(7)
    np.testing.assert_array_equal(_chunks.decode(with_trailer(container([const], 3, 3), [])), 7)


STATE_1 = [(0, 1), (1, 1), (1, 1)]  # the state code of zigzag(1 - 0) = 2: 0, 1, then the low bit of 3


@pytest.mark.parametrize("payload, rows, cols, kw, message", [
    (bytes([3]), 1, 1, {}, "unsupported block kind 3"),
    (bytes([9]), 1, 1, {}, "unsupported block kind 9"),
    (bytes([1, 0, 0]), 1, 1, {}, "corrupt constant block"),
    (bytes([1, 0x80] + [0x80] * 4 + [0x10]), 1, 1, {}, "corrupt constant block"),  # above 2^32
    (bytes([0, 33, 0, 0, 0, 0]), 1, 1, {}, "raw sample width 33"),
    (bytes([0, 8, 0, 0, 0, 0]), 1, 2, {}, "raw block of 6 bytes, 8 expected"),
    (bytes([2, 9, 0, 32, 0]), 1, 4, {}, "window length"),
    (series_payload(1, [(4, 30, 0)]), 1, 4, {}, "shift 4, width 30"),
    (series_payload(1, [(0, 0, 0)]), 1, 4, {}, "width 0"),
    (series_payload(1, [(0, 16, 3)]), 1, 4, {}, "3 reference channels"),
    (series_payload(1, [(0, 16, 1)]) + bytes([1, 0, 4]), 1, 4, {}, "reference 1 channels back"),  # channel 0
    (series_payload(2, [(0, 16, 0), (0, 16, 1)]) + bytes([0, 0, 4]), 2, 4, {}, "reference 0 channels back"),
    (series_payload(2, [(0, 16, 0), (0, 16, 1)]) + bytes([1, 0]), 2, 4, {}, "ends in its channel fields"),
    (series_payload(1, bits=pack([(5, 6)])), 1, 4, {"max_order": 2}, "order 5 above the stream's 2"),
    (series_payload(1, bits=pack([(0, 6), (0, 6), (1, 1)])), 1, 4, {}, "corrupt residual partition"),
    (series_payload(1, bits=pack([(0, 6), (1, 1)]) + b"\0"), 1, 4, {}, "1 bytes after the block's residuals"),
    (series_payload(1, bits=pack([(0, 6)] + STATE_1)), 1, 40, {}, "past the block's end"),
    (series_payload(1, [(0, 2, 0)], pack([(0, 6)] + STATE_1 + [(0, 8), (1, 1)] + [(1, 1)] * 3)), 1, 4, {},
     "outside its width of 2 bits"),
    (series_payload(1, bits=pack([(0, 6)] + STATE_1 + [(0, 32), (34, 6)])), 1, 4, {}, "corrupt residual partition"),
])
def test_corrupt_blocks_are_refused(payload, rows, cols, kw, message):
    s = with_trailer(container([payload], rows, cols, **kw), [])
    with pytest.raises(ValueError, match=message):
        _chunks.decode(s)


@pytest.mark.parametrize("kw, message", [
    ({"flags": 2}, "unknown flags"),
    ({"type_code": 10}, "sample type 10"),  # 9 is uint32 coded with the offset
    ({"type_code": 7}, "cannot hold float32"),
    ({"block": (2048, 1024)}, "block size"),
    ({"block": (0, 4)}, "block size"),
    ({"max_order": 33}, "above 32"),
    ({"kind": 3}, "unknown quantizer kind"),
    ({"qrec": b"\0\0\0\0"}, "quantizer record of 4 bytes"),
    ({"flags": 1}, "the trailer with its checksum is missing"),
])
def test_corrupt_headers_are_refused(kw, message):
    s = with_trailer(container([bytes([1, 0])], 1, 1, **kw), [], checksum=False)
    with pytest.raises(ValueError, match=message):
        _chunks.info(s)


def test_a_cut_trailer_is_refused():
    s = encode2(walk(3_000, 2))
    end = _chunks.info(s)["container_size"]
    with pytest.raises(ValueError, match="the trailer with its checksum is missing"):
        _chunks.decode(s[:end])
    # None promised: a stream without a trailer, which is read only as a legacy stream.
    bare = encode2(walk(3_000, 2), checksum=False)[:end]
    with pytest.raises(ValueError, match="^the stream has no trailer"):
        _chunks.decode(bare)
    _chunks.decode(bare, legacy=True)


@pytest.mark.parametrize("payloads, lengths, message", [
    ([bytes([1, 0])] * 2, [2, 1], "blocks of 3 bytes in 4"),
    ([bytes([1, 0])] * 2, [2, 3], "blocks of 5 bytes in 4"),
    ([b"", bytes([1, 0, 1, 0])], [0, 4], "empty block"),
    ([bytes([1, 0])], [2], "2 blocks in a section of 3 bytes"),
])
def test_section_lengths_must_cover_the_section(payloads, lengths, message):
    s = with_trailer(container(payloads, 2, 1, block=(1, 1), lengths=lengths), [])
    with pytest.raises(ValueError, match=message):
        _chunks.decode(s)


@pytest.mark.parametrize("a", [walk(1_500, 3, 9), walk(1_200, 8, 10)], ids=["3-lanes", "8-lanes-side-by-side"])
def test_every_cut_and_flip_gives_an_error_or_an_array(a):
    s = encode2(a, checksum=False)
    for cut in range(0, len(s), 7):
        with pytest.raises(ValueError):
            _chunks.decode(s[:cut] + s[-12:])  # the empty trailer kept: what is cut is the container
    for at in range(0, len(s) - 12, 3):
        flipped = bytearray(s)
        flipped[at] ^= 0x5A
        try:
            out = _chunks.decode(bytes(flipped))
        except ValueError:
            continue
        assert out.size < 2**22
