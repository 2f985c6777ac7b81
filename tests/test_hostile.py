"""Decoding streams that nobody trusts: real streams cut and patched at every
field of every structure, and streams whose headers declare far more than
they carry. Every case ends in its documented outcome: the array, a
ValueError with its exact text, the internal-failure exception, or a
MemoryError for an allocation that cannot be served; never another class,
never a crash, never a hang."""

import struct

import numpy as np
import pytest

import streams
from helpers import SANITIZED, run_python, wave_array
from morvex.compute import MorvexCoder, Quantizer

CODER = MorvexCoder()


def test_rows_without_columns_cost_nothing():
    # 2^32 - 1 rows of no columns: a 51-byte stream that used to keep the
    # uniform decoder walking empty rows for seconds.
    child = run_python("""
        import numpy as np, streams
        from morvex.compute import MorvexCoder, Quantizer
        c = MorvexCoder()
        s = streams.parse(c.encode(np.ones((2, 2)), Quantizer.Uniform(0.5)))
        for kind, qrecord in [(1, s.qrecord), (2, b"")] * 3:
            out = c.decode(s.replace(rows=2**32 - 1, cols=0, section=bytes(4), kind=kind, qrecord=qrecord).bytes())
            assert out.shape == (2**32 - 1, 0) and out.dtype == (np.float64 if kind == 1 else np.int32)
        print("ok")
    """, timeout=20)
    assert child.returncode == 0 and child.stdout == "ok\n", child.stderr


@pytest.mark.parametrize("rows, cols", [(65535, 65537), (16384, 16384)])
def test_block_count_larger_than_the_section_allocates_nothing(rows, cols):
    # One block per sample: the count field says rows * cols records but the
    # section ends after it. The records' list used to be reserved from the
    # count first (68 GB for 2^32 - 1 records, MemoryError from 51 bytes).
    child = run_python(f"""
        import numpy as np, streams
        from morvex.compute import MorvexCoder, Quantizer
        c = MorvexCoder()
        s = streams.parse(c.encode(np.ones((2, 2), np.int32), Quantizer.Lossless()))
        p = streams.Params(block_rows=1, block_cols=1).record()
        try:
            c.decode(s.replace(params=p, rows={rows}, cols={cols}, section=({rows} * {cols}).to_bytes(4, "little")).bytes())
        except ValueError as e:
            print(e)
    """, address_space=1 << 30)
    assert child.stdout == "failed to fill whole buffer\n", child.stderr


# --- outcomes ------------------------------------------------------------------

def outcome(stream: bytes):
    """What decoding `stream` gives: ("array", a), ("ValueError", text),
    ("internal", text) or ("MemoryError", text). Any other exception class is
    a fault and propagates."""
    try:
        return "array", CODER.decode(stream)
    except ValueError as e:
        assert type(e) is ValueError
        return "ValueError", str(e)
    except MemoryError as e:
        return "MemoryError", str(e)
    except Exception:  # noqa: BLE001 - any other class is a fault
        raise
    except BaseException as e:
        if type(e).__bases__ != (BaseException,):
            raise
        return "internal", str(e)


def sample_array(rows, cols, seed=0):
    return wave_array(rows, cols, seed, amplitude=900, period=3.0, drift=1, noise=30, integer_noise=True, offsets=4000)


# One block of 9 x 7 samples, levels 1 (four residual parts), order 2, row
# offsets on: every structure of the format is present once.
A = sample_array(9, 7)
ONE = CODER.encode(A, Quantizer.Lossless(), (16, 16), 1, 2)
# 3 x 3 blocks, for the block section's own fields.
B = sample_array(20, 18, seed=1)
MULTI = CODER.encode(B, Quantizer.Lossless(), (8, 8), 1, 1)
X = sample_array(9, 7, seed=2) / 7.0
UNI = CODER.encode(X, Quantizer.Uniform(0.25), (16, 16), 1, 2)


class One:
    """The single-block stream taken apart, and rebuilt with one change."""

    def __init__(self):
        self.st = streams.parse(ONE)
        (self.payload,) = streams.split_section(self.st.section)
        self.pl = streams.parse_payload(self.payload)
        self.parts = streams.parts(self.pl.residual)
        self.coded = [streams.parse_coded(p) for p in self.parts]
        self.offsets = streams.parse_coded(self.pl.row_offsets)

    def with_payload(self, payload: bytes) -> bytes:
        return self.st.replace(section=streams.join_section([payload])).bytes()

    def with_parts(self, parts: list[bytes], **kw) -> bytes:
        pl = self.pl
        return self.with_payload(streams.Payload(streams.join_parts(parts), pl.row_offsets, pl.row_coefs, pl.col_coefs,
                                                 **kw).bytes())

    def with_part(self, i: int, coded: streams.Coded) -> bytes:
        parts = list(self.parts)
        parts[i] = coded.bytes()
        return self.with_parts(parts)

    def with_header(self, s=None, m=None, r=None, c=None) -> bytes:
        p = bytearray(self.payload)
        for at, v in ((0, s), (4, m), (8, r), (12, c)):
            if v is not None:
                struct.pack_into("<I", p, at, v)
        return self.with_payload(bytes(p))

    def with_params(self, **kw) -> bytes:
        fields = dict(block_rows=16, block_cols=16, levels=1, row_levels=1, order=2)
        fields.update(kw)
        return self.st.replace(params=streams.Params(**fields).record()).bytes()


ONE_ = One()
S, M, R, C = (len(ONE_.pl.residual), len(ONE_.pl.row_offsets), len(ONE_.pl.row_coefs), len(ONE_.pl.col_coefs))
N = len(ONE_.payload)


def bump_len(coded: streams.Coded, i: int, by: int) -> streams.Coded:
    return coded.replace(lengths={i: len(coded.records[i][1]) + by})


TRUNCATED = "Encoded block truncated: the {} section ends at byte {} of a payload of {} bytes"

# (name, stream builder, outcome kind, exact text or None; "same" is the array A)
CASES = [
    # container
    *[(f"magic byte {i}", lambda o, i=i: ONE[:i] + bytes([ONE[i] ^ 0x20]) + ONE[i + 1:], "ValueError",
       "Format error: bad magic") for i in range(4)],
    *[(f"version {v}", lambda o, v=v: o.st.replace(version=v).bytes(), "ValueError",
       "Format error: unsupported version") for v in (0, 2, 255)],
    *[(f"kind {k}", lambda o, k=k: o.st.replace(kind=k).bytes(), "ValueError",
       "Format error: unknown quantizer kind") for k in (0, 3, 255)],
    ("lossless record of 4 bytes", lambda o: o.st.replace(qrecord=b"\xff" * 4).bytes(), "array", "same"),
    ("parameter record of 20 bytes", lambda o: o.st.replace(params=o.st.params + b"abc").bytes(), "array", "same"),
    ("parameter length past the end", lambda o: ONE[:5] + struct.pack("<I", 2**32 - 1) + ONE[9:], "internal",
     f"read past the end: needed a range ending at {9 + 2**32 - 1}, length is {len(ONE)}"),
    ("quantizer length past the end", lambda o: ONE[:27] + struct.pack("<I", 2**32 - 1) + ONE[31:], "internal",
     f"read past the end: needed a range ending at {31 + 2**32 - 1}, length is {len(ONE)}"),
    ("section length past the end", lambda o: ONE[:39] + struct.pack("<I", len(ONE) - 43 + 1) + ONE[43:], "internal",
     f"read past the end: needed a range ending at {len(ONE) + 1}, length is {len(ONE)}"),
    ("section length short by one", lambda o: ONE[:39] + struct.pack("<I", len(ONE) - 44) + ONE[43:], "ValueError",
     "failed to fill whole buffer"),
    ("section length 0", lambda o: ONE[:39] + struct.pack("<I", 0) + ONE[43:], "ValueError",
     "failed to fill whole buffer"),
    ("trailing bytes", lambda o: ONE + b"\0" * 9, "array", "same"),
    # parameter record fields
    ("block_rows 0", lambda o: o.with_params(block_rows=0), "internal",
     "block grid: block_rows is 0 (the row step must be positive)"),
    ("block_cols 0", lambda o: o.with_params(block_cols=0), "internal",
     "block grid: block_cols is 0 (the column step must be positive)"),
    ("block_rows 4", lambda o: o.with_params(block_rows=4), "ValueError", "Block-count mismatch (stream 1, expected 3)"),
    ("block_cols 65535", lambda o: o.with_params(block_cols=65535), "array", "same"),
    ("levels 0", lambda o: o.with_params(levels=0), "ValueError", "residuals carry 12 samples, expected 9×7 = 63"),
    ("row_levels 0", lambda o: o.with_params(row_levels=0), "ValueError", "residuals carry 12 samples, expected 9×7 = 63"),
    ("levels 255", lambda o: o.with_params(levels=255, row_levels=255), "decodes", None),
    ("order 3", lambda o: o.with_params(order=3), "ValueError", "row_coefs decoded length 27 != rows(9) * (order+1)(4)"),
    ("order 255", lambda o: o.with_params(order=255), "ValueError",
     "row_coefs decoded length 27 != rows(9) * (order+1)(256)"),
    *[(f"coef_bits {b}", lambda o, b=b: o.st.replace(params=streams.Params(16, 16, 1, 1, 2, b).record()).bytes(),
       "decodes", None) for b in (0, 1, 9, 32, 255)],
    *[(f"coefficient range {lo}, {hi}", lambda o, lo=lo, hi=hi: o.st.replace(
        params=streams.Params(16, 16, 1, 1, 2, 8, lo, hi).record()).bytes(), "decodes", None)
      for lo, hi in ((float("nan"), 1.5), (-1.5, float("inf")), (2.0, -2.0), (-3e38, 3e38), (0.0, 0.0))],
    ("remove_row_means 0", lambda o: o.st.replace(params=streams.Params(16, 16, 1, 1, 2, remove_row_means=0).record())
     .bytes(), "decodes", None),
    ("remove_row_means 7", lambda o: o.st.replace(params=streams.Params(16, 16, 1, 1, 2, remove_row_means=7).record())
     .bytes(), "array", "same"),
    # shape
    ("rows 0", lambda o: o.st.replace(rows=0).bytes(), "internal",
     "Expected positive size, got 0. Perhaps the data array is empty?"),
    ("cols 0", lambda o: o.st.replace(cols=0).bytes(), "ValueError", "Block-count mismatch (stream 1, expected 0)"),
    ("rows 10", lambda o: o.st.replace(rows=10).bytes(), "ValueError", "residuals carry 63 samples, expected 10×7 = 70"),
    ("cols 6", lambda o: o.st.replace(cols=6).bytes(), "ValueError", "residuals carry 63 samples, expected 9×6 = 54"),
    ("rows 2^32 - 1", lambda o: o.st.replace(rows=2**32 - 1).bytes(), "ValueError",
     "Block-count mismatch (stream 1, expected 268435456)"),
    ("shape 2^32 - 1 by 2^32 - 1", lambda o: o.st.replace(rows=2**32 - 1, cols=2**32 - 1).bytes(), "ValueError",
     "Block-count mismatch (stream 1, expected 72057594037927936)"),
    # block section
    ("section count 0", lambda o: o.st.replace(section=struct.pack("<I", 0) + o.st.section[4:]).bytes(), "ValueError",
     "Block-count mismatch (stream 0, expected 1)"),
    ("section count 2", lambda o: o.st.replace(section=struct.pack("<I", 2) + o.st.section[4:]).bytes(), "ValueError",
     "Block-count mismatch (stream 2, expected 1)"),
    ("section of 3 bytes", lambda o: o.st.replace(section=b"\1\0\0").bytes(), "ValueError", "failed to fill whole buffer"),
    ("record length past the section", lambda o: o.st.replace(section=streams.join_section([o.payload])[:4]
     + struct.pack("<I", N + 1) + o.payload).bytes(), "ValueError", "failed to fill whole buffer"),
    ("record cut in its length", lambda o: o.st.replace(section=o.st.section[:6]).bytes(), "ValueError",
     "failed to fill whole buffer"),
    ("bytes after the last record", lambda o: o.st.replace(section=o.st.section + b"xyz").bytes(), "array", "same"),
    # payload header
    ("payload of 15 bytes", lambda o: o.with_payload(o.payload[:15]), "ValueError", "Encoded block too small"),
    ("payload of 16 zero bytes", lambda o: o.with_payload(bytes(16)), "ValueError", "failed to fill whole buffer"),
    ("S past the end", lambda o: o.with_header(s=2**32 - 1), "ValueError", TRUNCATED.format("residual", 16 + 2**32 - 1, N)),
    ("M past the end", lambda o: o.with_header(m=2**32 - 1), "ValueError",
     TRUNCATED.format("row-offset", 16 + S + 2**32 - 1, N)),
    ("R past the end", lambda o: o.with_header(r=2**32 - 1), "ValueError",
     TRUNCATED.format("row_coefs", 16 + S + M + 2**32 - 1, N)),
    ("C past the end", lambda o: o.with_header(c=C + 1), "ValueError", TRUNCATED.format("col_coefs", N + 1, N)),
    ("S one more", lambda o: o.with_header(s=S + 1), "ValueError", TRUNCATED.format("col_coefs", N + 1, N)),
    ("C one less", lambda o: o.with_header(c=C - 1), "ValueError", "col_coefs decoded length 20 != cols(7) * (order+1)(3)"),
    ("R one less", lambda o: o.with_header(r=R - 1), "ValueError", "row_coefs decoded length 26 != rows(9) * (order+1)(3)"),
    ("R one more, C one less", lambda o: o.with_header(r=R + 1, c=C - 1), "ValueError",
     "row_coefs decoded length 28 != rows(9) * (order+1)(3)"),
    ("S cuts the last part", lambda o: o.with_header(s=S - 1, m=M + 1), "ValueError", "failed to fill whole buffer"),
    ("M 0 (no row offsets)", lambda o: o.with_payload(streams.Payload(o.pl.residual, b"", o.pl.row_coefs,
                                                                      o.pl.col_coefs).bytes()), "decodes", None),
    ("bytes after col_coefs", lambda o: o.with_payload(o.payload + b"zz"), "array", "same"),
    # residual parts
    ("three parts", lambda o: o.with_parts(o.parts[:3]), "ValueError", "failed to fill whole buffer"),
    ("part cut in its length", lambda o: o.with_payload(streams.Payload(
        streams.join_parts(o.parts[:3]) + b"\1\0", o.pl.row_offsets, o.pl.row_coefs, o.pl.col_coefs).bytes()),
     "ValueError", "failed to fill whole buffer"),
    ("part length past the section", lambda o: o.with_payload(streams.Payload(
        streams.join_parts(o.parts[:3]) + struct.pack("<I", len(o.parts[3]) + 1) + o.parts[3], o.pl.row_offsets,
        o.pl.row_coefs, o.pl.col_coefs).bytes()), "ValueError", "failed to fill whole buffer"),
    ("empty part", lambda o: o.with_parts([b""] + o.parts[1:]), "ValueError", "I/O error: failed to fill whole buffer"),
    ("part of 7 bytes", lambda o: o.with_parts([o.parts[0][:7]] + o.parts[1:]), "ValueError",
     "I/O error: failed to fill whole buffer"),
    ("bytes after the last part", lambda o: o.with_payload(streams.Payload(
        o.pl.residual + b"\0\0\0", o.pl.row_offsets, o.pl.row_coefs, o.pl.col_coefs).bytes()), "array", "same"),
    # coded-array headers of the parts
    *[(f"part {i} rows negative", lambda o, i=i: o.with_part(i, o.coded[i].replace(rows=-1)), "ValueError",
       "Corrupted bit-stream: negative array shape") for i in range(4)],
    *[(f"part {i} cols negative", lambda o, i=i: o.with_part(i, o.coded[i].replace(cols=-(2**31))), "ValueError",
       "Corrupted bit-stream: negative array shape") for i in range(4)],
    *[(f"part {i} one row more", lambda o, i=i: o.with_part(i, o.coded[i].replace(rows=o.coded[i].rows + 1)),
       "ValueError", "I/O error: failed to fill whole buffer") for i in range(4)],
    ("part 0 one row less", lambda o: o.with_part(0, o.coded[0].replace(rows=3)), "ValueError",
     "residuals carry 56 samples, expected 9×7 = 63"),
    ("part 0 one column more", lambda o: o.with_part(0, o.coded[0].replace(cols=4)), "ValueError",
     "residuals carry 72 samples, expected 9×7 = 63"),
    ("part 1 one column less", lambda o: o.with_part(1, o.coded[1].replace(cols=3)), "ValueError",
     "residuals carry 54 samples, expected 9×7 = 63"),
    ("part 3 one column less", lambda o: o.with_part(3, o.coded[3].replace(cols=3)), "ValueError",
     "residual parts do not tile the block: 4×3, 4×4, 5×3, 5×3"),
    ("part 3 one row less", lambda o: o.with_part(3, o.coded[3].replace(rows=4)), "ValueError",
     "residual parts do not tile the block: 4×3, 4×4, 5×3, 4×4"),
    # row records
    ("row record length past the part", lambda o: o.with_part(0, bump_len(o.coded[0], 3, 1)), "ValueError",
     "Corrupted bit-stream: payload overrun"),
    ("row record length 2^24 - 1", lambda o: o.with_part(0, o.coded[0].replace(lengths={0: 2**24 - 1})), "ValueError",
     "Corrupted bit-stream: payload overrun"),
    ("row record cut after k", lambda o: o.with_parts(
        [o.coded[0].replace(records=o.coded[0].records[:3]).bytes() + b"\3\0"] + o.parts[1:]),
     "ValueError", "I/O error: failed to fill whole buffer"),
    ("row record one byte short (missing bits are zeros)", lambda o: o.with_part(0, bump_len(o.coded[0], 3, -1)),
     "decodes", None),
    ("row payloads emptied", lambda o: o.with_part(3, o.coded[3].replace(records=[(k, b"") for k, _ in
                                                                                 o.coded[3].records])), "decodes", None),
    *[(f"k byte {k}", lambda o, k=k: o.with_part(3, o.coded[3].replace(records=[(k, p) for _, p in
                                                                               o.coded[3].records])), "decodes", None)
      for k in (0, 31, 32, 33, 255)],
    # row offsets
    ("row offsets cut", lambda o: o.with_payload(streams.Payload(o.pl.residual, o.pl.row_offsets[:7], o.pl.row_coefs,
                                                                 o.pl.col_coefs).bytes()), "ValueError",
     "I/O error: failed to fill whole buffer"),
    ("row offsets rows negative", lambda o: o.with_payload(streams.Payload(
        o.pl.residual, o.offsets.replace(rows=-5).bytes(), o.pl.row_coefs, o.pl.col_coefs).bytes()), "ValueError",
     "Corrupted bit-stream: negative array shape"),
    ("row offsets overrun", lambda o: o.with_payload(streams.Payload(
        o.pl.residual, bump_len(o.offsets, 8, 1).bytes(), o.pl.row_coefs, o.pl.col_coefs).bytes()), "ValueError",
     "Corrupted bit-stream: payload overrun"),
    ("row offsets declare 2^31 - 1 columns", lambda o: o.with_payload(streams.Payload(
        o.pl.residual, o.offsets.replace(cols=2**31 - 1).bytes(), o.pl.row_coefs, o.pl.col_coefs).bytes()),
     "decodes", None),
    ("row offsets of 3 rows", lambda o: o.with_payload(streams.Payload(
        o.pl.residual, streams.coded_array([[1], [0], [-2]]), o.pl.row_coefs, o.pl.col_coefs).bytes()), "decodes", None),
    ("row offsets of 20 rows", lambda o: o.with_payload(streams.Payload(
        o.pl.residual, streams.coded_array(np.ones((20, 1))), o.pl.row_coefs, o.pl.col_coefs).bytes()), "decodes", None),
    # coefficient sections
    *[(f"coefficient bytes all {b}", lambda o, b=b: o.with_payload(streams.Payload(
        o.pl.residual, o.pl.row_offsets, bytes([b]) * R, bytes([b]) * C).bytes()), "decodes", None) for b in (0, 255)],
    # quantizer record of a uniform stream
    *[(f"uniform record of {n} bytes", lambda o, n=n: streams.parse(UNI).replace(qrecord=b"\0" * n).bytes(), "internal",
       f"UniformQuantizer::read: expected 4 bytes: the quantizer record holds {n} bytes") for n in (0, 3, 5)],
]


@pytest.mark.parametrize("name, build, kind, expected", CASES, ids=[c[0] for c in CASES])
def test_patched_stream(name, build, kind, expected):
    got, value = outcome(build(ONE_))
    if kind == "decodes":  # any samples, but the declared shape and dtype
        assert got == "array", value
        assert value.shape == A.shape and value.dtype == np.int32
    elif expected == "same":
        assert got == "array", value
        assert np.array_equal(value, A)
    else:
        assert (got, value) == (kind, expected)


# --- sweeps over every byte ----------------------------------------------------------

@pytest.mark.parametrize("stream", [ONE, MULTI, UNI], ids=["one block", "nine blocks", "uniform"])
def test_every_cut_is_an_internal_failure(stream):
    # A stream cut anywhere ends before what its own fields promise.
    for n in range(len(stream)):
        got, message = outcome(stream[:n])
        assert got == "internal" and "read past the end" in message, (n, got, message)


def test_every_payload_cut_names_the_first_section_that_does_not_fit():
    o = ONE_
    ends = [("residual", 16 + S), ("row-offset", 16 + S + M), ("row_coefs", 16 + S + M + R), ("col_coefs", N)]
    for n in range(N):
        got = outcome(o.with_payload(o.payload[:n]))
        if n < 16:
            assert got == ("ValueError", "Encoded block too small"), n
        else:
            section, end = next((name, e) for name, e in ends if e > n)
            assert got == ("ValueError", TRUNCATED.format(section, end, n)), n


@pytest.mark.parametrize("stream", [ONE, MULTI, UNI], ids=["one block", "nine blocks", "uniform"])
def test_every_byte_patched(stream):
    # Whatever a single byte becomes, decode returns an array of the declared
    # shape or raises one of the documented classes.
    kinds = set()
    for i in range(len(stream)):
        for v in {0x00, 0xFF, stream[i] ^ 0x01, stream[i] ^ 0x80}:
            patched = stream[:i] + bytes([v]) + stream[i + 1:]
            got, value = outcome(patched)
            kinds.add(got)
            if got == "array":
                st = streams.parse(patched)
                assert value.shape == (st.rows, st.cols)
                assert value.dtype == (np.float64 if st.kind == 1 else np.int32)
    assert kinds <= {"array", "ValueError", "internal", "MemoryError"}


# --- the block section of several blocks ---------------------------------------------

def multi_case(edit):
    st = streams.parse(MULTI)
    payloads = streams.split_section(st.section)
    return outcome(st.replace(section=edit(payloads)).bytes())


@pytest.mark.parametrize(
    "edit, expected",
    [
        (lambda p: streams.join_section(p, count=8), ("ValueError", "Block-count mismatch (stream 8, expected 9)")),
        (lambda p: streams.join_section(p, count=2**32 - 1),
         ("ValueError", "Block-count mismatch (stream 4294967295, expected 9)")),
        (lambda p: streams.join_section(p[:8], count=9), ("ValueError", "failed to fill whole buffer")),
        (lambda p: streams.join_section(p)[:-1], ("ValueError", "failed to fill whole buffer")),
        (lambda p: streams.join_section(p) + b"\0" * 5, ("array", None)),
        # The last block alone is damaged: its error is the call's.
        (lambda p: streams.join_section(p[:8] + [p[8][:15]]), ("ValueError", "Encoded block too small")),
        # Two blocks swapped: same sizes (both 8 x 8 interior blocks), other samples.
        (lambda p: streams.join_section([p[4], p[1], p[2], p[3], p[0], *p[5:]]), ("decodes", None)),
        # A 8 x 8 payload in the place of the 4 x 2 corner block.
        (lambda p: streams.join_section(p[:8] + [p[0]]), ("ValueError", "residuals carry 64 samples, expected 4×2 = 8")),
    ],
)
def test_block_section_fields(edit, expected):
    got, value = multi_case(edit)
    if expected[0] == "array":
        assert got == "array" and np.array_equal(value, B)
    elif expected[0] == "decodes":
        assert got == "array" and value.shape == B.shape and not np.array_equal(value, B)
    else:
        assert (got, value) == expected


def test_several_damaged_blocks_report_one_of_their_errors():
    st = streams.parse(MULTI)
    p = streams.split_section(st.section)
    damaged = st.replace(section=streams.join_section([p[0][:15], *p[1:4], p[4][:20], *p[5:]])).bytes()
    for _ in range(20):
        got, message = outcome(damaged)
        assert got == "ValueError"
        assert message == "Encoded block too small" or message.startswith("Encoded block truncated: the ")


# --- streams that declare far more than they carry ------------------------------------
#
# The largest legitimate expansion: a block of h x w samples needs at least
# 4 h bytes of row records (k and length, no payload: missing bits decode as
# zeros), 8 + 4 bytes of coded-array header and part length, h + w coefficient
# bytes (order 0), a 16-byte payload header and a 4-byte record length. With
# h = w = 65535 that is 393,242 bytes per block (plus 47 bytes of container):
# 65535^2 int32 samples, 17.2 GB, from 393 KB, 43,681 output bytes per stream
# byte (87,362 for a uniform stream's float64 result, which also holds the
# int32 array while it is dequantized). Such streams are well formed and are
# decoded; what memory cannot serve fails with MemoryError before any sample
# is written.

def test_expansion_bound_of_the_format():
    s = streams.minimal_block_stream(65535, 65535)
    assert len(s) == 393_289
    assert 65535 * 65535 * 4 // len(s) == 43_681
    two = streams.minimal_block_stream(65535, 65535, blocks=(1, 2))
    assert len(two) - len(s) == 393_242
    # Small versions of the same stream decode to zeros of the declared shape.
    for kind, dtype in ((2, np.int32), (1, np.float64)):
        out = CODER.decode(streams.minimal_block_stream(300, 200, kind, blocks=(2, 3)))
        assert out.shape == (600, 600) and out.dtype == dtype and not out.any()


@pytest.mark.parametrize("kind, bytes_per_sample", [(2, 4), (1, 12)], ids=["lossless", "uniform"])
def test_large_declared_shape_decodes_in_memory_proportional_to_it(kind, bytes_per_sample):
    # 4096 x 8192 samples from 57 KB: the peak resident memory of the decode
    # is the result (plus, for a uniform stream, the int32 array it came from).
    child = run_python(f"""
        import resource, numpy as np, streams
        from morvex.compute import MorvexCoder
        c = MorvexCoder()
        s = streams.minimal_block_stream(4096, 8192, {kind})
        c.decode(streams.minimal_block_stream(2, 2, {kind}))  # the pool and the module's first-use costs
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out = c.decode(s)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert out.shape == (4096, 8192) and not out.any()
        print(len(s), before * 1024, peak * 1024)
    """)
    assert child.returncode == 0, child.stderr
    size, before, peak = map(int, child.stdout.split())
    declared = 4096 * 8192 * bytes_per_sample
    assert size < 60_000
    assert peak - before <= declared * 1.1 + (32 << 20), (peak - before) / declared


@pytest.mark.skipif(SANITIZED, reason="needs an address-space limit, which ASan's shadow memory does not allow")
@pytest.mark.parametrize("kind", [2, 1], ids=["lossless", "uniform"])
def test_enormous_declared_shape_fails_cleanly_when_memory_cannot_serve_it(kind):
    # 17 GB of int32 declared by 393 KB under a 2 GB address-space limit:
    # MemoryError, and the module keeps working.
    child = run_python(f"""
        import numpy as np, streams
        from morvex.compute import MorvexCoder, Quantizer
        c = MorvexCoder()
        s = streams.minimal_block_stream(65535, 65535, {kind})
        try:
            c.decode(s)
        except MemoryError:
            print("MemoryError")
        a = np.arange(12, dtype=np.int32).reshape(3, 4)
        assert np.array_equal(c.decode(c.encode(a, Quantizer.Lossless())), a)
    """, address_space=2 << 30)
    assert child.returncode == 0 and child.stdout == "MemoryError\n", child.stderr
