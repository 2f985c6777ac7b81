"""morvex._chunks, the chunk layer's entry point: typed N-D chunks, layouts, missing values, the
trailer with its checksum, and every check a decode makes before it allocates."""

import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from morvex import _chunks
from morvex.compute import MorvexCoder, Quantizer
from streams import crc32c, parse, section, split_trailer, undetected_flips, with_trailer

INT_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32]
RNG = np.random.default_rng(7)


def edge_array(dtype, shape=(5, 9)):
    """Noise with the type's minimum and maximum in it."""
    info = np.iinfo(dtype)
    a = RNG.integers(info.min, info.max, size=shape, endpoint=True).astype(dtype)
    a.flat[0], a.flat[-1], a.flat[len(a.flat) // 2] = info.min, info.max, 0
    return a


def container_size(stream):
    return _chunks.info(stream)["container_size"]


@pytest.mark.parametrize("dtype", INT_TYPES)
@pytest.mark.parametrize("shape", [(5, 9), (300,), (1, 700), (3, 2000), (2000, 3), (2, 3, 4, 50), ()])
def test_integer_types_round_trip_with_their_edge_values(dtype, shape):
    a = edge_array(dtype, shape) if shape else np.array(np.iinfo(dtype).min, dtype=dtype)
    out = _chunks.decode(_chunks.encode(a, blocksize=(64, 64)))
    assert out.dtype == a.dtype and out.shape == a.shape
    np.testing.assert_array_equal(out, a)


@pytest.mark.parametrize("view", [
    lambda a: a[::-1, ::2],           # negative and stepped strides
    lambda a: a.T,                     # Fortran order
    lambda a: a[:, 1:][:, ::3],
    lambda a: np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1).reshape(a.shape),  # misaligned
])
@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float64])
def test_any_memory_layout_gives_the_stream_of_a_c_ordered_copy(view, dtype):
    base = (RNG.normal(size=(40, 61)) * 1000).astype(dtype)
    a = view(base)
    step = 0.5 if dtype == np.float64 else None
    assert _chunks.encode(a, step=step) == _chunks.encode(np.ascontiguousarray(a), step=step)
    np.testing.assert_array_equal(_chunks.decode(_chunks.encode(a, step=step)),
                                  np.round(a / 0.5) * 0.5 if step else a)


@pytest.mark.parametrize("kind, data, quantizer", [
    ("lossless", (np.arange(60 * 70).reshape(60, 70) % 251 - 100).astype(np.int32), Quantizer.Lossless()),
    ("uniform", np.linspace(-5, 5, 60 * 70).reshape(60, 70), Quantizer.Uniform(0.01)),
])
def test_int32_and_float64_streams_are_the_coder_stream_plus_a_trailer(kind, data, quantizer):
    step = 0.01 if kind == "uniform" else None
    args = dict(blocksize=(32, 48), levels=2, order=3)
    ref = MorvexCoder(0).encode(data, quantizer, **args)
    for checksum in (True, False):
        s = _chunks.encode(data, step=step, checksum=checksum, **args)
        assert s[: len(ref)] == ref and container_size(s) == len(ref)
        np.testing.assert_array_equal(MorvexCoder().decode(s), MorvexCoder().decode(ref))
    # A stream without a trailer decodes through the chunk layer too, as a legacy stream only.
    np.testing.assert_array_equal(_chunks.decode(ref, legacy=True), MorvexCoder().decode(ref))
    assert _chunks.info(ref)["trailer"] is False
    with pytest.raises(ValueError, match="^the stream has no trailer: it ends at its block section"):
        _chunks.decode(ref)


def test_trailer_bytes_of_a_small_chunk():
    a = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.uint8)
    s = _chunks.encode(a)
    container, sections = split_trailer(s)
    assert container == MorvexCoder().encode(a.astype(np.int32), Quantizer.Lossless())
    assert s[len(container):] == (
        bytes.fromhex("82 01000000 02")                                        # sample type: uint8
        + bytes.fromhex("83 12000000 00 02") + struct.pack("<QQ", 2, 3)       # layout: plain, (2, 3)
        + bytes.fromhex("81 05000000 01") + struct.pack("<I", crc32c(s[: len(s) - 22]))  # CRC32C
        + bytes.fromhex("33000000 02 01 0000") + b"MVXT"                       # footer: 51 bytes, version 2, checksum
    )
    info = _chunks.info(s, verify=True)
    assert (info["dtype"], info["shape"], info["layout"], info["checksum_ok"]) == ("uint8", (2, 3), "plain", True)
    assert info["trailer_version"] == 2


@pytest.mark.parametrize("shape, layout, coded", [
    ((100000,), "fold", (196, 512)),
    ((1, 100000), "fold", (196, 512)),
    ((3, 100000), "fold", (588, 512)),
    ((100000, 3), "transpose", (588, 512)),
    ((100000, 1), "transpose", (196, 512)),
    ((1000, 96), "transpose", (96, 1000)),  # few columns: the transpose pays
    ((1000, 97), "plain", (1000, 97)),  # a tall image chunk stays as it is
    ((60,), "plain", (1, 60)),
    ((200, 300), "plain", (200, 300)),
    ((4, 5, 600), "plain", (20, 600)),
])
def test_layout_is_chosen_from_the_shape_and_recorded(shape, layout, coded):
    a = (RNG.normal(size=shape) * 300).astype(np.int16)
    s = _chunks.encode(a)
    info = _chunks.info(s)
    assert (info["layout"], info["coded_shape"], info["shape"]) == (layout, coded, shape)
    np.testing.assert_array_equal(_chunks.decode(s), a)


def test_thin_chunks_fold_to_a_fraction_of_their_plain_size():
    t = np.cumsum(RNG.integers(-40, 41, size=(3, 40000)), axis=1).astype(np.int32)
    for a in (t[0], t, t.T):
        assert len(_chunks.encode(a)) * 1.5 < len(_chunks.encode(a, layout="plain"))


def test_a_fold_of_any_recorded_width_decodes():
    # As the HDF5 filter's first version writes 1-D chunks: folded to ceil(sqrt(n)) columns.
    t = np.cumsum(RNG.integers(-9, 10, size=1000)).astype(np.int16)
    w = 32
    folded = np.concatenate([t, np.full(w * 32 - t.size, t[-1])]).reshape(32, w).astype(np.int32)
    container = MorvexCoder().encode(folded, Quantizer.Lossless())
    s = with_trailer(container, [section(0x82, bytes([3])), section(0x83, bytes([1, 1]) + struct.pack("<QQ", 1000, w))])
    np.testing.assert_array_equal(_chunks.decode(s), t)


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint32])
@pytest.mark.parametrize("shape, layout, view", [
    ((20001, 21), "auto", lambda a: a),                # a transpose; rows cut at the 2^18-sample task borders
    ((700, 450), "transpose", lambda a: a),            # a transposed fold of many columns
    ((3, 5, 1001, 33), "auto", lambda a: a[:, ::-1]),  # N-D and strided: rows found through the leading dims
])
def test_transposed_chunks_code_the_transpose_across_task_borders(dtype, shape, layout, view):
    a = view(edge_array(dtype, shape))
    s = _chunks.encode(a, layout=layout)
    info = _chunks.info(s)
    if layout == "auto":  # the same coded array as the transpose coded as it is
        t = np.ascontiguousarray(a.reshape(-1, a.shape[-1]).T)
        n = info["container_size"]
        assert info["layout"] == "transpose" and s[:n] == _chunks.encode(t, layout="plain")[:n]
    out = _chunks.decode(s)
    assert out.dtype == a.dtype and out.shape == a.shape
    np.testing.assert_array_equal(out, a)
    if dtype == np.uint32:
        # The one value above 2**31 - 1 sits in a row that two tasks share: the whole chunk takes the offset.
        a = np.minimum(np.ascontiguousarray(a), 2**31 - 1)
        a.flat[2**18 + 1] = 2**31
        s = _chunks.encode(a, layout=layout)
        assert dict(split_trailer(s)[1])[0x82] == bytes([9])
        np.testing.assert_array_equal(_chunks.decode(s), a)


@pytest.mark.parametrize("shape, kwargs, coded, blocks", [
    ((100000,), {}, (196, 512), (196, 512)),                     # under 2 x 2^18 samples: one block
    ((936001,), {}, (458, 2048), (153, 2048)),                   # one block by area: cut in 3 for the threads
    ((936001,), {"order": 2}, (458, 2048), (229, 2048)),         # blocks of 1.5 x 2^18 samples at least
    ((936001,), {"order": 4}, (458, 2048), (458, 2048)),         # 2.5 x 2^18: one block
    ((936001,), {"blocksize": (100, 1000)}, (458, 2048), (48, 2048)),  # already several blocks: as asked
    ((3, 250000), {}, (735, 1024), (368, 1024)),
])
def test_a_long_folded_chunk_is_coded_in_several_blocks(shape, kwargs, coded, blocks):
    a = np.cumsum(RNG.integers(-20, 21, size=shape), axis=-1).astype(np.int32)
    s = _chunks.encode(a, **kwargs)
    info = _chunks.info(s)
    assert (info["layout"], info["coded_shape"], info["blocksize"]) == ("fold", coded, blocks)
    np.testing.assert_array_equal(_chunks.decode(s), a)


def test_uint32_above_int32_is_coded_with_the_offset_map():
    # A value above 2**31 - 1 makes the chunk coded as v - 2**31 (sample-type code 9): the container
    # is exactly that of the shifted int32 array. A chunk that fits int32 keeps code 6 and the
    # container of its values as int32, as before the offset existed.
    a = np.array([[0, 5, 2**31], [2**32 - 1, 2**31 - 1, 7]], dtype=np.uint32)
    container, sections = split_trailer(_chunks.encode(a))
    assert dict(sections)[0x82] == bytes([9])
    assert container == split_trailer(_chunks.encode((a.astype(np.int64) - 2**31).astype(np.int32)))[0]
    fits = np.minimum(a, 2**31 - 1)
    container, sections = split_trailer(_chunks.encode(fits))
    assert dict(sections)[0x82] == bytes([6])
    assert container == split_trailer(_chunks.encode(fits.astype(np.int32)))[0]
    for x in (a, fits):
        out = _chunks.decode(_chunks.encode(x))
        assert out.dtype == np.uint32 and np.array_equal(out, x)


NAN_PAYLOAD32 = np.array([0x7FC00001, 0xFFC12345, 0x7F800001], dtype=np.uint32).view(np.float32)
NAN_PAYLOAD64 = np.array([0x7FF8000000000001, 0xFFF0000000ABCDEF], dtype=np.uint64).view(np.float64)


@pytest.mark.parametrize("dtype, payloads", [(np.float32, NAN_PAYLOAD32), (np.float64, NAN_PAYLOAD64)])
@pytest.mark.parametrize("shape", [(50, 60), (5000,), (2, 3000), (3000, 2), (3, 4, 25)])
def test_nan_and_infinities_come_back_bit_for_bit(dtype, payloads, shape):
    a = np.cumsum(RNG.normal(size=shape), axis=-1).astype(dtype)
    flat = a.reshape(-1)
    n = flat.size
    flat[: n // 10] = np.nan                     # a leading run
    flat[n // 3 : n // 3 + 7] = np.inf
    flat[n // 2] = -np.inf
    flat[n // 2 + 1 : n // 2 + 1 + len(payloads)] = payloads
    flat[-(n // 7):] = np.nan                    # a padded tail
    s = _chunks.encode(a, step=0.001)
    out = _chunks.decode(s)
    assert out.dtype == a.dtype and out.shape == a.shape
    bits = np.uint32 if dtype == np.float32 else np.uint64
    missing = ~np.isfinite(a)
    np.testing.assert_array_equal(out.view(bits)[missing], a.view(bits)[missing])
    assert np.all(np.isfinite(out[~missing]))
    assert np.max(np.abs(out[~missing].astype(np.float64) - a[~missing])) <= 0.0005 + 1e-6 * np.max(np.abs(a[~missing]))
    assert _chunks.info(s)["missing"] == int(missing.sum())


def test_missing_values_cost_little_and_can_be_refused():
    a = np.cumsum(RNG.normal(size=(300, 400)), axis=1)
    padded = a.copy()
    padded[:, 350:] = np.nan                     # a Zarr edge chunk: right and bottom padding
    padded[250:, :] = np.nan
    # Cheaper than the data it replaces, and than the zeros the quantizer alone would code there.
    size = len(_chunks.encode(padded, step=0.01))
    zeros = np.where(np.isnan(padded), 0.0, padded)
    assert size < len(_chunks.encode(a, step=0.01)) and size < len(_chunks.encode(zeros, step=0.01))
    assert len(_chunks.encode(a, step=0.01)) == len(_chunks.encode(a, step=0.01, missing="refuse"))
    with pytest.raises(ValueError, match=r"^cannot code NaN or infinite samples .*: float64 sample nan at index \(0, 350\)$"):
        _chunks.encode(padded, step=0.01, missing="refuse")


@pytest.mark.parametrize("array, kwargs, error, match", [
    (np.zeros((4, 4), np.float32), {}, ValueError, r"^float32 samples need a step"),
    (np.zeros((4, 4), np.int16), {"step": 0.5}, ValueError, r"^a step applies to float32 and float64 samples; int16"),
    (np.zeros((4, 4)), {"step": 1e-50}, ValueError, r"^step must be a positive finite number"),
    (np.full((4, 4), 1e300), {"step": 0.1}, ValueError, r"^sample 1e\+300 is out of range for step 0\.1"),
    (np.zeros((4, 4), np.int64), {}, TypeError, r"^Morvex cannot code int64 samples"),
    (np.zeros((4, 4), ">i2"), {}, TypeError, r"^Morvex needs native byte order"),
    (np.zeros((4, 4), bool), {}, TypeError, r"^Morvex cannot code bool samples"),
    (np.ma.masked_array(np.zeros((4, 4)), mask=True), {"step": 1.0}, TypeError, r"masked array"),
    ([[1, 2]], {}, TypeError, r"^argument 'array'"),
    (np.zeros((0, 4), np.int32), {}, ValueError, r"^Empty data"),
    (np.zeros((4, 4), np.int32), {"blocksize": (70000, 1)}, ValueError, r"^Integer conversion error"),
    (np.zeros((4, 4), np.int32), {"missing": "drop"}, ValueError, r"^missing must be"),
    (np.zeros((4, 4), np.int32), {"layout": "diagonal"}, ValueError, r"^layout must be"),
    *[(np.zeros((4, 4), np.int32), {"coef_range": r}, ValueError, r"^coefficient range must be two finite numbers")
      for r in [(1, 1), (2, -2), (np.nan, 1), (-np.inf, 1), (0, 1e39), (1, 1 + 1e-12)]],
    (np.zeros((4, 4), np.int32), {"coef_range": (1,)}, ValueError, r"^coef_range must be \(min, max\), got 1"),
    (np.zeros((4, 4), np.int32), {"coef_range": "ab"}, TypeError, r"^argument 'coef_range'"),
])
def test_encode_refusals(array, kwargs, error, match):
    with pytest.raises(error, match=match):
        _chunks.encode(array, **kwargs)


@pytest.fixture(scope="module")
def small_streams():
    """A lossless int16 stream and a uniform float32 one with missing values, both with trailers."""
    a = (RNG.normal(size=(6, 10)) * 50).astype(np.int16)
    f = RNG.normal(size=(6, 10)).astype(np.float32)
    f[2, 3:6] = np.nan
    return [(_chunks.encode(a, blocksize=(4, 8)), a), (_chunks.encode(f, step=0.01, blocksize=(4, 8)), None)]


def test_every_single_bit_flip_is_detected_or_decodes_to_the_original(small_streams):
    for stream, _ in small_streams:
        assert undetected_flips(stream, _chunks.decode, _chunks.decode(stream)) == 0


def test_every_cut_is_refused(small_streams):
    for stream, _ in small_streams:
        end = container_size(stream)
        for n in range(len(stream)):
            if n == end:
                continue
            with pytest.raises(ValueError):
                _chunks.decode(stream[:n])
        # Cut exactly at the end of the block section, it is a stream without trailer (the coded
        # int32 or float64 array): refused unless legacy streams are asked for, and then by an
        # expected dtype.
        with pytest.raises(ValueError, match="^the stream has no trailer"):
            _chunks.decode(stream[:end])
        with pytest.raises(ValueError, match="^the stream holds (int32|float64) samples, expected"):
            _chunks.decode(stream[:end], dtype=_chunks.decode(stream).dtype, legacy=True)
        # The same bytes with the verification turned off, past the checksum: still refused by the footer.
        with pytest.raises(ValueError, match="corrupt trailer"):
            _chunks.decode(stream[:-1], verify=False)


def test_checksum_mismatch_and_verification_off(small_streams):
    stream, a = small_streams[0]
    container, sections = split_trailer(stream)
    # A changed sample inside the block section: the checksum catches it.
    s = bytearray(stream)
    s[len(container) - 3] ^= 0x10
    with pytest.raises(ValueError, match="^checksum mismatch$"):
        _chunks.decode(bytes(s))
    assert _chunks.info(bytes(s), verify=True)["checksum_ok"] is False
    # Without a checksum the stream decodes the same; a wrong CRC is ignored when asked to.
    bare = with_trailer(container, [section(i, p) for i, p in sections if i != 0x81], checksum=False)
    np.testing.assert_array_equal(_chunks.decode(bare), a)
    assert _chunks.info(bare, verify=True)["checksum_ok"] is None
    wrong = stream[:-16] + bytes(4) + stream[-12:]
    np.testing.assert_array_equal(_chunks.decode(wrong, verify=False), a)


@pytest.mark.parametrize("extra, error", [
    (section(0x11, b"future"), None),                              # unknown, may be skipped
    (section(0x95, b""), "unsupported trailer section 149"),      # unknown and critical
    (section(0x82, bytes([9])), "corrupt trailer: section 130 appears twice"),
])
def test_unknown_and_repeated_sections(small_streams, extra, error):
    stream, a = small_streams[0]
    container, sections = split_trailer(stream)
    s = with_trailer(container, [section(i, p) for i, p in sections if i != 0x81] + [extra])
    if error is None:
        np.testing.assert_array_equal(_chunks.decode(s), a)
    else:
        with pytest.raises(ValueError, match=f"^{error}$"):
            _chunks.decode(s)


def _v1_stream(container, kept, checksum=True, extra=()):
    return with_trailer(container, [section(i, p) for i, p in kept.items()] + list(extra), checksum, version=1)


def _footer(stream, version, flags):
    return stream[:-8] + bytes([version, flags, 0, 0]) + b"MVXT"


@pytest.mark.parametrize("make, error", [
    # Version 1, as written last round: still read, with and without its checksum.
    (lambda c, k, s: _v1_stream(c, k), None),
    (lambda c, k, s: _v1_stream(c, k, checksum=False), None),
    # Its section set is closed: a damaged checksum id no longer turns verification off.
    (lambda c, k, s: _v1_stream(c, k)[:-22] + b"\x03" + _v1_stream(c, k)[-21:],
     "corrupt trailer: section 3 in a version-1 trailer"),
    (lambda c, k, s: _v1_stream(c, k, extra=[section(0x11, b"x")]), "corrupt trailer: section 17 in a version-1 trailer"),
    (lambda c, k, s: _v1_stream(c, k, checksum=False, extra=[section(0x81, bytes(5))]), "unsupported trailer section 129"),
    (lambda c, k, s: _footer(_v1_stream(c, k), 1, 1), "corrupt trailer: reserved footer bytes are not zero"),
    # Version 2: the footer records the checksum section, which is critical.
    (lambda c, k, s: _footer(s, 2, 0), "corrupt trailer: a checksum section the footer does not record"),
    (lambda c, k, s: _footer(with_trailer(c, [section(i, p) for i, p in k.items()], checksum=False), 2, 1),
     "corrupt trailer: the footer records a checksum section, and there is none"),
    (lambda c, k, s: s[:-22] + b"\x01" + s[-21:], "corrupt trailer: section 1 in a version-2 trailer"),
    (lambda c, k, s: s[:-22] + b"\x91" + s[-21:], "corrupt trailer: the footer records a checksum section, and there is none"),
    (lambda c, k, s: _footer(s, 2, 3), "corrupt trailer: reserved footer bytes are not zero"),
    (lambda c, k, s: _footer(s, 3, 1), "unsupported trailer version 3"),
])
def test_trailer_versions_and_the_recorded_checksum(small_streams, make, error):
    stream, a = small_streams[0]
    container, sections = split_trailer(stream)
    kept = {i: p for i, p in sections if i != 0x81}
    s = make(container, kept, stream)
    if error is None:
        np.testing.assert_array_equal(_chunks.decode(s), a)
        assert _chunks.info(s)["trailer_version"] == 1
    else:
        for verify in (True, False):
            with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
                _chunks.decode(s, verify=verify)


def test_corrupt_sections_are_refused(small_streams):
    stream, a = small_streams[0]
    container, sections = split_trailer(stream)
    kept = {i: p for i, p in sections if i != 0x81}
    layout = bytearray(kept[0x83])
    layout[2:10] = struct.pack("<Q", 7)      # a shape that does not fold into the coded array
    cases = [
        ({0x82: bytes([5]), 0x83: kept[0x83]}, None),  # int16 samples recorded as int32: the wider type decodes
        ({0x82: bytes([7]), 0x83: kept[0x83]}, "corrupt stream: a lossless stream cannot hold float32 samples"),
        ({0x82: bytes([0]), 0x83: kept[0x83]}, "corrupt sample-type section"),
        ({0x82: kept[0x82], 0x83: bytes(layout)}, r"corrupt stream: the layout of shape \(7, 10\) does not match"),
        ({0x82: kept[0x82], 0x83: kept[0x83][:-1]}, "corrupt layout section: too short"),
        ({0x82: kept[0x82], 0x83: kept[0x83], 0x84: b"\x01\0\0\xc0\x7f\x01\0\x01\x01"},
         "corrupt stream: missing values recorded for integer samples"),
    ]
    for secs, error in cases:
        s = with_trailer(container, [section(i, p) for i, p in secs.items()])
        if error is None:
            assert _chunks.decode(s).dtype == np.int32
        else:
            with pytest.raises(ValueError, match=error):
                _chunks.decode(s)


@pytest.mark.parametrize("code, error", [
    (2, "decoded value 300 does not fit uint8"),
    (6, "decoded value -5 does not fit uint32"),  # uint32 coded without the offset: 0 to 2**31 - 1 only
    (9, None),                                    # with the offset every int32 value is a uint32
])
def test_decoded_values_out_of_the_type_range_are_a_corrupt_stream(code, error):
    wide = np.array([[0, 300, -5]], dtype=np.int32)
    container, _ = split_trailer(_chunks.encode(wide, checksum=False))
    s = with_trailer(container, [section(0x82, bytes([code])), section(0x83, bytes([0, 2]) + struct.pack("<QQ", 1, 3))])
    if error is None:
        np.testing.assert_array_equal(_chunks.decode(s), (wide.astype(np.int64) + 2**31).astype(np.uint32))
    else:
        with pytest.raises(ValueError, match=f"^corrupt stream: {error}$"):
            _chunks.decode(s)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.uint32, np.float32])
@pytest.mark.parametrize("view", [lambda a: a, lambda a: a[::-1, ::3]], ids=["contiguous", "strided"])
def test_chunks_read_in_place_code_the_values_of_their_wide_copy(dtype, view):
    # The block coders widen and narrow these types themselves, block by block (uint32 is read
    # and written as int32 once its values are known to fit).
    if dtype == np.float32:
        base, step, wide = (RNG.normal(size=(150, 300)) * 1e4).astype(np.float32), 0.25, np.float64
    else:
        base, step, wide = edge_array(dtype, (150, 300)), None, np.int32
        if dtype == np.uint32:  # values that fit int32: read in place (larger ones take the offset)
            base = np.minimum(base, 2**31 - 1)
    a = view(base)
    s = _chunks.encode(a, step=step, blocksize=(32, 48))
    n = _chunks.info(s)["container_size"]
    assert s[:n] == _chunks.encode(a.astype(wide), step=step, blocksize=(32, 48))[:n]
    if step:  # the float64 copy's values, rounded to float32
        a = _chunks.decode(_chunks.encode(a.astype(wide), step=step)).astype(dtype)
    out = np.full(a.shape, 7, dtype)
    np.testing.assert_array_equal(_chunks.decode(s, out=out), a)
    np.testing.assert_array_equal(out, a)
    np.testing.assert_array_equal(_chunks.decode(s), a)


def test_a_value_out_of_range_in_a_later_block_is_a_corrupt_stream():
    wide = np.zeros((4, 6), np.int32)
    wide[3, 4], wide[3, 5] = -5, 300  # in the last of four 2 x 3 blocks
    container, _ = split_trailer(_chunks.encode(wide, blocksize=(2, 3), checksum=False))
    s = with_trailer(container, [section(0x82, bytes([2])), section(0x83, bytes([0, 2]) + struct.pack("<QQ", 4, 6))])
    for decode in (lambda: _chunks.decode(s), lambda: _chunks.decode(s, out=np.empty((4, 6), np.uint8))):
        with pytest.raises(ValueError, match="^corrupt stream: decoded value -5 does not fit uint8$"):
            decode()


@pytest.mark.parametrize("values, step, code, error", [
    ([[0, 3, -5]], None, 6, "^corrupt stream: decoded value -5 does not fit uint32$"),
    ([[0.0, 2e39, 1e30]], 1e30, 7, r"^corrupt stream: decoded value 2\.0\d*e\+39 does not fit float32$"),
])
def test_values_that_the_type_cannot_hold_are_a_corrupt_stream(values, step, code, error):
    wide = np.array(values, dtype=np.float64 if step else np.int32)
    container, _ = split_trailer(_chunks.encode(wide, step=step, checksum=False))
    s = with_trailer(container, [section(0x82, bytes([code])), section(0x83, bytes([0, 2]) + struct.pack("<QQ", 1, 3))])
    dtype = np.uint32 if code == 6 else np.float32
    for decode in (lambda: _chunks.decode(s), lambda: _chunks.decode(s, out=np.empty((1, 3), dtype))):
        with pytest.raises(ValueError, match=error):
            decode()


def huge_stream():
    """A trailer-less stream whose header declares a 2^31 x 2^31 int32 array in 1 block."""
    from streams import Params, Stream, join_section
    return Stream(Params(65535, 65535).record(), 2, b"", 2**31, 2**31, join_section([b""])).bytes()


@pytest.mark.parametrize("kwargs, match", [
    ({"shape": (10, 10)}, r"^the stream holds an array of shape \(2147483648, 2147483648\), expected \(10, 10\)$"),
    ({"dtype": np.uint16}, r"^the stream holds int32 samples, expected uint16$"),
    ({"out": np.zeros((10, 10), np.int32)}, r"expected \(10, 10\)$"),
    ({"max_samples": 10**6}, r"^the stream declares 4611686018427387904 samples, more than the limit of 1000000 "
                             r"\(max_samples, --max-samples: raise it, or lift it with 0\)$"),
    ({"max_work": 10**6}, r"^decoding the stream costs 9223372036854775808 sample steps \(2147483648 x 2147483648 "
                          r"samples x \(order 1 \+ 1\)\), more than the limit of 1000000 \(max_work, "),
])
def test_expectations_are_checked_before_anything_is_allocated(kwargs, match):
    with pytest.raises(ValueError, match=match):
        _chunks.decode(huge_stream(), legacy=True, **kwargs)


def test_a_coded_array_more_than_twice_the_chunk_is_refused_without_any_expectation():
    # A 1-D chunk of 1000 samples "folded" to 2^31 columns: no writer makes one (a fold's padding
    # never doubles a chunk), and decoding it would allocate 8 GiB for 1000 samples.
    from streams import Params, Stream, join_section
    wide = Stream(Params(1, 65535).record(), 2, b"", 1, 2**31, join_section([b""])).bytes()
    s = with_trailer(wide, [section(0x82, bytes([1])), section(0x83, bytes([1, 1]) + struct.pack("<QQ", 1000, 2**31))])
    for call in (_chunks.info, _chunks.decode):
        with pytest.raises(ValueError, match=r"^corrupt stream: a coded array of 2147483648 samples for a chunk of 1000$"):
            call(s)


def test_expectation_refusal_allocates_nothing_under_a_memory_limit():
    code = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        from morvex import _chunks
        from test_chunks import huge_stream
        s = huge_stream()
        limit = 1 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for kw in ({"shape": (10, 10)}, {"dtype": np.int16}, {"max_samples": 100}, {"max_work": 100}):
            try:
                _chunks.decode(s, legacy=True, **kw)
            except ValueError:
                pass
        print("ok")
    """)
    tests = __import__("pathlib").Path(__file__).parent
    run = subprocess.run([sys.executable, "-c", code, str(tests)], capture_output=True, text=True, timeout=120)
    if "AddressSanitizer" in run.stderr or "MORVEX_SANITIZE" in __import__("os").environ:
        pytest.skip("an address-space limit does not fit the sanitizer's shadow memory")
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr


def test_decode_into_out_and_its_checks():
    a = (RNG.normal(size=(3, 5000)) * 100).astype(np.int16)
    s = _chunks.encode(a)
    out = np.empty_like(a)
    assert _chunks.decode(s, out=out) is out
    np.testing.assert_array_equal(out, a)
    np.testing.assert_array_equal(_chunks.decode(bytearray(s), dtype="int16", shape=[3, 5000]), a)
    np.testing.assert_array_equal(_chunks.decode(memoryview(s), max_samples=a.size + 10**5), a)
    for bad, match in [(np.empty((5000, 3), np.int16).T, "C-contiguous"), (np.empty((3, 5000), np.int32), "int16 samples, expected int32")]:
        with pytest.raises(ValueError, match=match):
            _chunks.decode(s, out=bad)
    with pytest.raises(ValueError, match="out has dtype int16, but dtype uint16 was asked for"):
        _chunks.decode(s, out=out, dtype=np.uint16)
    with pytest.raises(ValueError, match="^Format error: bad magic$"):
        _chunks.decode(b"abcdefgh")
    with pytest.raises(ValueError, match="^Format error: stream ends early"):
        _chunks.decode(s[:20])


def smooth_trace(n, seed=3):
    """An oversampled trace (noise through a 41-tap low-pass): good order-2 taps lie near (2, -1)."""
    k = np.hanning(41)
    return np.round(np.convolve(np.random.default_rng(seed).normal(0, 2e4, n), k / k.sum(), "same")).astype(np.int32)


@pytest.mark.parametrize("coef_range", [(-1.5, 1.5), (-2.5, 2.5), (-4, 4), (-1.5, 2.5), (0.1, 0.3)])
def test_any_coefficient_range_is_recorded_and_decodes_exactly(coef_range):
    recorded = tuple(float(np.float32(c)) for c in coef_range)  # the stream stores f32 (0.1 is not one)
    trace = smooth_trace(20000)
    plain = np.ascontiguousarray(trace[:19200].reshape(96, 200))
    floats = trace[:6000].reshape(2, 3000) / 8.0  # multiples of the step: the quantizer keeps them
    for a, step in ((trace, None), (plain, None), (floats, 0.125)):
        s = _chunks.encode(a, step=step, levels=0, order=3, coef_range=coef_range)
        assert _chunks.info(s)["coef_range"] == recorded
        np.testing.assert_array_equal(_chunks.decode(s), a)
    # MorvexCoder reads the recorded range: the plain 2-D chunk is its own coded layout.
    np.testing.assert_array_equal(MorvexCoder().decode(_chunks.encode(plain, order=3, coef_range=coef_range)), plain)
    # Streams at the default range are the ones written before the range could be chosen.
    assert _chunks.encode(trace, order=2, coef_range=(-1.5, 1.5)) == _chunks.encode(trace, order=2)


def test_a_wide_range_codes_a_smooth_trace_smaller_at_order_2():
    trace = smooth_trace(50000)
    narrow, wide = (len(_chunks.encode(trace, levels=0, order=2, coef_range=r)) for r in ((-1.5, 1.5), (-2.5, 2.5)))
    assert wide < 0.9 * narrow


def test_info_reads_header_and_trailer_without_decoding():
    f = np.cumsum(RNG.normal(size=(3, 30000)), axis=1).astype(np.float32)
    f[:, -100:] = np.nan
    s = _chunks.encode(f, step=0.125, levels=2, order=3)
    info = _chunks.info(s)
    assert {k: info[k] for k in ("kind", "step", "dtype", "shape", "layout", "levels", "order", "missing")} == {
        "kind": "uniform", "step": 0.125, "dtype": "float32", "shape": (3, 30000), "layout": "fold",
        "levels": 2, "order": 3, "missing": 300,
    }
    assert info["sections"] == [0x82, 0x83, 0x84] and info["checksum_algorithm"] == "crc32c"
    assert info["stream_size"] == len(s) and info["trailer_size"] == len(s) - info["container_size"]
    assert info["checksum_covers"] == len(s) - 22  # the checksum section (10 bytes) and the footer follow


def test_crc32c_continues_over_pieces():
    data = RNG.integers(0, 256, 5 << 20, dtype=np.uint8).tobytes()  # long enough to run on the pool
    whole = _chunks.crc32c(data)
    assert _chunks.crc32c(data[3:], _chunks.crc32c(data[:3])) == whole
    assert _chunks.crc32c(data[-5000:], _chunks.crc32c(data[:-5000], threads=0)) == whole
    assert _chunks.crc32c(b"123456789") == 0xE3069283 == crc32c(b"123456789")
    assert _chunks.crc32c(b"", 77) == 77 and _chunks.crc32c(bytearray(b"xy"), 5) == crc32c(b"xy", 5)
    with pytest.raises(ValueError, match="value must be a CRC32C"):
        _chunks.crc32c(b"x", 2**32)
