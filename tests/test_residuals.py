"""compress_residuals / decompress_residuals: the coded-array format, its
damaged-input errors and the Python call frame around it."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import morvex.compute as mc

IO = 'Io(IoError(UnexpectedEof, "failed to fill whole buffer"))'
OVERRUN = 'Corrupted("payload overrun")'


def u8(data):
    return np.frombuffer(bytes(data), dtype=np.uint8)


def i32(rows):
    return np.array(rows, dtype=np.int32)


def header(rows, cols):
    return (rows & 0xFFFFFFFF).to_bytes(4, "little") + (cols & 0xFFFFFFFF).to_bytes(4, "little")


def record(k, payload, length=None):
    n = len(payload) if length is None else length
    return bytes([k]) + n.to_bytes(3, "little") + bytes(payload)


def compress(x):
    return mc.compress_residuals(x, 0.5)


def failure(fn, *args):
    """Runs fn, expecting the internal-failure exception; returns its message."""
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), info.value
    return str(info.value)


# A plain, bit-by-bit model of the format, independent of the C++ coder.

def _rice_parameter(z):
    c, s, m = len(z), sum(z), max(z, default=0)
    k = 0 if c == 0 or s < c else min((s // c).bit_length() - 1, 32)
    while k <= 31 and (m >> k) > 4096:
        k += 1
    return k


def reference_encode(x):
    out = bytearray(header(x.shape[0], x.shape[1]))
    for row in x.tolist():
        z = [((v << 1) ^ (v >> 31)) & 0xFFFFFFFF for v in row]
        k = _rice_parameter(z)
        bits = []
        for v in z:
            bits += [0] * (v >> k) + [1] + [(v >> j) & 1 for j in range(k)]
        bits += [0] * (-len(bits) % 8)
        payload = bytes(sum(b << j for j, b in enumerate(bits[i:i + 8])) for i in range(0, len(bits), 8))
        out += record(k, payload)
    return bytes(out)


def reference_decode(data):
    """The decoded rows, or the debug form of the error."""
    if len(data) < 8:
        return IO
    rows, cols = (int.from_bytes(data[i:i + 4], "little", signed=True) for i in (0, 4))
    if rows < 0 or cols < 0:
        return 'Corrupted("negative array shape")'
    pos, records = 8, []
    for _ in range(rows):
        if pos >= len(data) or len(data) - pos - 1 < 3:
            return IO
        k, n = min(data[pos], 32), int.from_bytes(data[pos + 1:pos + 4], "little")
        if pos + 4 + n > len(data):
            return OVERRUN
        records.append((k, data[pos + 4:pos + 4 + n]))
        pos += 4 + n
    if rows * cols > max(1 << 20, 8 * len(data)):
        return 'Corrupted("array shape exceeds input")'
    out = []
    for k, payload in records:
        bits = [(b >> j) & 1 for b in payload for j in range(8)]
        i, row = 0, []
        while len(row) < cols and i < len(bits):
            q = 0
            while i < len(bits) and bits[i] == 0:
                q, i = q + 1, i + 1
            i += 1  # the 1 bit, when there is one
            r = sum(b << j for j, b in enumerate(bits[i:i + k]))
            i += k
            z = ((q << k) | r) & 0xFFFFFFFF
            row.append((z >> 1) ^ -(z & 1))
        out.append(row + [0] * (cols - len(row)))
    return out


# Stored bytes of known arrays.

GOLDEN = [
    ([[1, -1, 2, -2]], "01000000 04000000 01020000 9A0C"),
    ([[0, 0, 0, 0]], "01000000 04000000 00010000 0F"),
    ([[5, 6, 7, 8]], "01000000 04000000 03030000 4A6A02"),
    ([[2**31 - 1]], "01000000 01000000 1F050000 FAFFFFFF01"),
    ([[-2**31]], "01000000 01000000 1F050000 FEFFFFFF01"),
    (np.zeros((0, 3)), "00000000 03000000"),
    (np.zeros((2, 0)), "02000000 00000000 00000000 00000000"),
]


@pytest.mark.parametrize("rows, coded", GOLDEN)
def test_known_arrays_code_to_their_stored_bytes_and_back(rows, coded):
    x = i32(rows)
    out = compress(x)
    assert out.dtype == np.uint8 and out.ndim == 1 and out.flags.writeable
    assert out.tobytes() == bytes.fromhex(coded)
    back = mc.decompress_residuals(out)
    assert back.dtype == np.int32 and back.shape == x.shape and back.flags.c_contiguous
    assert np.array_equal(back, x)


@pytest.mark.parametrize("tail_cut", [0.5, 123, 0, True, np.float32(2.5), -1e300])
def test_tail_cut_has_no_effect(tail_cut):
    assert mc.compress_residuals(i32([[1, -1, 2, -2]]), tail_cut).tobytes() == bytes.fromhex(GOLDEN[0][1])


def test_maximum_rule_raises_k_above_the_mean_rule():
    # S = 2^30 over 10,000 samples gives k = 16; M >> 16 = 2^14 > 4096 raises it to 18.
    x = np.zeros((1, 10_000), dtype=np.int32)
    x[0, 1234] = 2**29
    out = compress(x)
    assert out[8] == 18
    assert out.tobytes() == reference_encode(x)
    assert np.array_equal(mc.decompress_residuals(out), x)


def test_quotient_runs_longer_than_one_accumulator():
    # Row 0: the mean gives k = 1, the maximum (z = 2^17) raises it to 5, where
    # the outlier's quotient is exactly 4096 zero bits. Row 1: k = 22 with
    # quotients of 1023 bits.
    x = np.zeros((2, 50_000), dtype=np.int32)
    x[0, 7] = 2**16
    x[1, ::997] = -2**31
    out = compress(x)
    assert out[8] == 5
    assert out.tobytes() == reference_encode(x)
    assert np.array_equal(mc.decompress_residuals(out), x)


# Short payloads and damaged framing.

PAYLOAD_5678 = bytes.fromhex("4A6A02")


@pytest.mark.parametrize("data, rows", [
    # Length cut to 1: the second sample's remainder ends at the payload end.
    (header(1, 4) + record(3, PAYLOAD_5678[:1]), [[5, 4, 0, 0]]),
    # No payload at all: every sample is 0.
    (header(1, 4) + record(3, b""), [[0, 0, 0, 0]]),
    # A unary run reaching the end keeps the zeros counted (q = 8, k = 0 -> z = 8).
    (header(1, 3) + record(0, b"\x00"), [[4, 0, 0]]),
    # Record k above 32 decodes with k' = 32: q = 1, low 32 bits of 1 << 32 are 0, r = 2^32 - 1.
    (header(1, 1) + record(200, bytes.fromhex("FEFFFFFF03")), [[-2**31]]),
    # Bytes after the last record are ignored.
    (header(1, 4) + record(3, PAYLOAD_5678) + b"\xde\xad\xbe\xef", [[5, 6, 7, 8]]),
    # C = 0: the records are still read, their payloads skipped.
    (header(2, 0) + record(9, b"\x01\x02") + record(0, b""), np.zeros((2, 0))),
])
def test_short_payloads_decode_with_zero_bits(data, rows):
    assert reference_decode(data) == np.asarray(rows).tolist()
    back = mc.decompress_residuals(u8(data))
    assert back.shape == np.shape(rows)
    assert back.tolist() == np.asarray(rows).tolist()


HUGE = 2**31 - 1

DAMAGED = [
    (b"", IO),
    (header(1, 4)[:7], IO),
    (header(1, 4), IO),                                    # no row record
    (header(1, 4) + b"\x03", IO),                          # only the k byte
    (header(1, 4) + b"\x03\x03\x00", IO),                  # length cut short
    (header(1, 4) + record(3, PAYLOAD_5678, length=4), OVERRUN),
    (header(2, 4) + record(3, PAYLOAD_5678), IO),          # second record missing
    (header(2, 0) + record(0, b""), IO),                   # C = 0 rows are validated too
    (header(2, 0) + record(0, b"", length=1), OVERRUN),
    (header(-1, 4), 'Corrupted("negative array shape")'),
    (header(1, -4) + record(3, PAYLOAD_5678), 'Corrupted("negative array shape")'),
    # Framing errors come first, then the size rule.
    (header(HUGE, HUGE), IO),
    (header(1, HUGE) + record(0, b""), 'Corrupted("array shape exceeds input")'),
    (header(2, 2**20) + record(0, b"") * 2, 'Corrupted("array shape exceeds input")'),
]


@pytest.mark.parametrize("data, error", DAMAGED)
def test_damaged_arrays_raise_the_decoder_error(data, error):
    assert reference_decode(data) == error
    assert failure(mc.decompress_residuals, u8(data)) == f"decompress_residuals failed: {error}"


def test_size_rule_admits_every_array_the_encoder_writes():
    # One bit per sample is the least the encoder spends: 8 samples per byte.
    x = np.zeros((3, 2**20 + 5), dtype=np.int32)
    out = compress(x)
    assert x.size <= 8 * out.size
    assert np.array_equal(mc.decompress_residuals(out), x)
    # Up to 2^20 samples decode whatever the input length.
    back = mc.decompress_residuals(u8(header(1, 2**20) + record(0, b"")))
    assert back.shape == (1, 2**20) and not back.any()


def test_row_payload_of_2_pow_24_bytes_is_too_large():
    # With k = 31, -2^31 costs 33 bits and 0 costs 32: 32 * C + a bits for a
    # samples of -2^31, chosen so the payload has 2^24 bytes, then 2^24 - 1.
    c = 4_100_000
    x = np.zeros((1, c), dtype=np.int32)
    x[0, :2**27 - 32 * c] = -2**31
    assert failure(mc.compress_residuals, x, 0) == "compress_residuals failed: RowTooLarge(16777216)"
    x[0, 2**27 - 32 * c - 8:] = 0
    out = compress(x)
    assert out.size == 8 + 4 + 2**24 - 1
    assert out[8] == 31 and out[9:12].tobytes() == b"\xff\xff\xff"
    assert np.array_equal(mc.decompress_residuals(out), x)


def test_too_large_row_after_good_rows_fails_whole_call():
    x = np.zeros((3, 4_100_000), dtype=np.int32)
    x[2, :2**27 - 32 * 4_100_000] = -2**31
    assert failure(mc.compress_residuals, x, 0) == "compress_residuals failed: RowTooLarge(16777216)"


# Round trips and agreement with the model.

@st.composite
def residual_arrays(draw):
    rows = draw(st.integers(0, 6))
    cols = draw(st.integers(0, 80))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    x = np.empty((rows, cols), dtype=np.int64)
    for i in range(rows):
        kind = draw(st.sampled_from(["laplace", "uniform", "extreme", "sparse"]))
        scale = 2.0 ** draw(st.integers(0, 31))
        if kind == "laplace":
            x[i] = np.round(rng.laplace(0, scale, cols))
        elif kind == "uniform":
            x[i] = rng.integers(-2**31, 2**31, cols)
        elif kind == "extreme":
            x[i] = rng.choice([-2**31, 2**31 - 1, -1, 0, 1], cols)
        else:
            x[i] = 0
            if cols:
                x[i, rng.integers(0, cols, 3)] = rng.integers(-2**31, 2**31, 3)
    return np.clip(x, -2**31, 2**31 - 1).astype(np.int32)


@settings(max_examples=150, deadline=None)
@given(residual_arrays())
def test_round_trip_matches_the_model(x):
    out = compress(x)
    assert out.tobytes() == reference_encode(x)
    back = mc.decompress_residuals(out)
    assert back.shape == x.shape and np.array_equal(back, x)


@settings(max_examples=200, deadline=None)
@given(residual_arrays(), st.data())
def test_cut_or_altered_arrays_decode_like_the_model(x, data):
    coded = bytearray(compress(x).tobytes())
    action = data.draw(st.sampled_from(["cut", "flip", "length"]))
    if action == "cut":
        coded = coded[:data.draw(st.integers(0, len(coded)))]
    elif action == "flip":
        for _ in range(data.draw(st.integers(1, 4))):
            coded[data.draw(st.integers(0, len(coded) - 1))] ^= 1 << data.draw(st.integers(0, 7))
    elif len(coded) > 8:
        # Shrink one record's length so its samples run out of bits.
        pos, rows = 8, x.shape[0]
        target = data.draw(st.integers(0, max(rows - 1, 0)))
        for _ in range(target):
            pos += 4 + int.from_bytes(coded[pos + 1:pos + 4], "little")
        n = int.from_bytes(coded[pos + 1:pos + 4], "little")
        cut = data.draw(st.integers(0, n))
        coded[pos + 1:pos + 4] = cut.to_bytes(3, "little")
        del coded[pos + 4 + cut:pos + 4 + n]
    expected = reference_decode(bytes(coded))
    if isinstance(expected, str):
        assert failure(mc.decompress_residuals, u8(coded)) == f"decompress_residuals failed: {expected}"
    else:
        assert mc.decompress_residuals(u8(coded)).tolist() == expected


# The Python call frame.

def test_registration_strings():
    assert mc.compress_residuals.__text_signature__ == "(x, _tail_cut)"
    assert mc.decompress_residuals.__text_signature__ == "(compressed)"
    assert mc.compress_residuals.__doc__ is None and mc.decompress_residuals.__doc__ is None
    assert mc.__all__[-2:] == ["compress_residuals", "decompress_residuals"]


def test_keywords_and_argument_errors():
    x = i32([[3, -3]])
    out = mc.compress_residuals(_tail_cut=1.0, x=x)
    assert np.array_equal(mc.decompress_residuals(compressed=out), x)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: '_tail_cut'"):
        mc.compress_residuals(x)
    with pytest.raises(TypeError, match=r"^argument '_tail_cut': "):
        mc.compress_residuals(x, "0.5")
    with pytest.raises(TypeError, match=r"^argument '_tail_cut': "):
        mc.compress_residuals(x, None)


@pytest.mark.parametrize("bad", [
    np.zeros((2, 3), dtype=np.int64),
    np.zeros(3, dtype=np.int32),
    np.zeros((1, 2, 3), dtype=np.int32),
    np.zeros((2, 3), dtype=np.int32).astype(">i4"),
    [[1, 2]],
])
def test_x_must_be_a_2d_native_int32_array(bad):
    with pytest.raises(TypeError, match=r"^argument 'x': '.*' object cannot be converted to"):
        mc.compress_residuals(bad, 0)


@pytest.mark.parametrize("bad", [
    compress(i32([[1, -1, 2, -2]])).view(np.int8),
    compress(i32([[1, -1, 2, -2]])).tobytes(),
    bytearray(compress(i32([[1, -1, 2, -2]])).tobytes()),
    compress(i32([[1, -1, 2, -2]])).reshape(2, 7),
])
def test_compressed_must_be_a_1d_uint8_array(bad):
    with pytest.raises(TypeError, match=r"^argument 'compressed': '.*' object cannot be converted to"):
        mc.decompress_residuals(bad)


def test_compressed_must_be_contiguous():
    coded = compress(i32([[1, -1, 2, -2]]))
    spread = np.zeros(2 * coded.size, dtype=np.uint8)
    spread[::2] = coded
    message = failure(mc.decompress_residuals, spread[::2])
    assert message == "decompress_residuals failed: the compressed array is not contiguous"
    # A contiguous slice of a larger array is fine.
    padded = np.concatenate([np.zeros(3, np.uint8), coded])
    assert np.array_equal(mc.decompress_residuals(padded[3:]), [[1, -1, 2, -2]])


@pytest.mark.parametrize("view", [
    lambda a: np.asfortranarray(a),
    lambda a: a.T.copy().T,
    lambda a: a[:, ::2],
    lambda a: a[:, ::-1],
    lambda a: np.broadcast_to(a[:, :1], a.shape),  # column stride 0
])
def test_rows_must_be_contiguous(view):
    a = np.arange(12, dtype=np.int32).reshape(3, 4)
    assert failure(mc.compress_residuals, view(a), 0) == "row view must be contiguous (C-order)"


def test_any_row_stride_and_one_column_any_strides():
    a = np.arange(-30, 30, dtype=np.int32).reshape(6, 10) * 977
    cases = [
        a[::-1],                          # negative row stride: rows coded in that order
        a[::2, 3:7],
        a[::-2, ::-1][:, :1],             # one column: any strides
        np.asfortranarray(a)[:, 4:5],
        np.asfortranarray(a)[2:3, :1],
        np.broadcast_to(a[:1, :1], (5, 1)),
        np.broadcast_to(a[:1], (4, 10)),  # row stride 0
        np.zeros((0, 5), dtype=np.int32, order="F"),
    ]
    for x in cases:
        out = compress(x)
        assert out.tobytes() == compress(np.ascontiguousarray(x)).tobytes()
        assert np.array_equal(mc.decompress_residuals(out), x)


def test_shape_beyond_31_bits_is_refused():
    x = np.empty((2**31, 0), dtype=np.int32)
    assert "exceeds 2^31 - 1" in failure(mc.compress_residuals, x, 0)


def test_arguments_are_left_unchanged_and_failures_do_not_stick():
    x = np.arange(-8, 8, dtype=np.int32).reshape(2, 8)
    before = x.copy()
    out = compress(x)
    coded = out.copy()
    mc.decompress_residuals(out)
    assert np.array_equal(x, before) and np.array_equal(out, coded)
    failure(mc.decompress_residuals, u8(b"\x01"))
    assert np.array_equal(mc.decompress_residuals(out), x)


def test_misaligned_views_keep_the_contiguity_rule():
    raw = np.zeros(4 * 6 * 4 + 1, dtype=np.uint8)
    base = raw[1:].view(np.int32).reshape(4, 6)  # data one byte off alignment
    assert not base.flags.aligned
    base[...] = np.arange(24).reshape(4, 6)
    assert np.array_equal(mc.decompress_residuals(mc.compress_residuals(base, 0)), base)
    with pytest.raises(BaseException, match="^row view must be contiguous \\(C-order\\)$"):
        mc.compress_residuals(base.T, 0)


@pytest.mark.parametrize("short_row", [0, 1])
def test_row_pair_with_one_used_up_row(short_row):
    # Rows are decoded in pairs; a row that runs out of bits is zero from
    # there on while its partner keeps decoding.
    x = (np.arange(2 * 50, dtype=np.int64).reshape(2, 50) * 37 % 201 - 100).astype(np.int32)
    coded = bytearray(compress(x).tobytes())
    pos = 8
    for _ in range(short_row):
        pos += 4 + int.from_bytes(coded[pos + 1:pos + 4], "little")
    n = int.from_bytes(coded[pos + 1:pos + 4], "little")
    coded[pos + 1:pos + 4] = (3).to_bytes(3, "little")
    del coded[pos + 4 + 3:pos + 4 + n]
    back = mc.decompress_residuals(u8(coded))
    assert back.tolist() == reference_decode(bytes(coded))
    assert back[1 - short_row].tolist() == x[1 - short_row].tolist()
    assert not back[short_row, 20:].any()
