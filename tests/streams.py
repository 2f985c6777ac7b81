"""Builds and takes apart Morvex streams byte by byte, so tests can reach
decoder paths that the encoder never writes and patch chosen fields."""

import struct
from dataclasses import dataclass, field, replace

import numpy as np


@dataclass
class Params:
    block_rows: int = 1000
    block_cols: int = 1000
    levels: int = 1
    row_levels: int = 1
    order: int = 1
    coef_bits: int = 8
    coef_min: float = -1.5
    coef_max: float = 1.5
    remove_row_means: int = 1

    def record(self) -> bytes:
        return struct.pack(
            "<HHBBBBffB", self.block_rows, self.block_cols, self.levels, self.row_levels, self.order,
            self.coef_bits, self.coef_min, self.coef_max, self.remove_row_means,
        )


@dataclass
class Stream:
    params: bytes
    kind: int
    qrecord: bytes
    rows: int
    cols: int
    section: bytes
    magic: bytes = b"MORV"
    version: int = 1
    trailer: bytes = b""

    def bytes(self) -> bytes:
        return (
            self.magic + bytes([self.version]) + struct.pack("<I", len(self.params)) + self.params
            + bytes([self.kind]) + struct.pack("<I", len(self.qrecord)) + self.qrecord
            + struct.pack("<III", self.rows, self.cols, len(self.section)) + self.section + self.trailer
        )

    def replace(self, **kw) -> "Stream":
        return replace(self, **kw)


def parse(stream: bytes) -> Stream:
    p_len = struct.unpack_from("<I", stream, 5)[0]
    params = stream[9 : 9 + p_len]
    k = 9 + p_len
    q_len = struct.unpack_from("<I", stream, k + 1)[0]
    qrecord = stream[k + 5 : k + 5 + q_len]
    r = k + 5 + q_len
    rows, cols, s_len = struct.unpack_from("<III", stream, r)
    section = stream[r + 12 : r + 12 + s_len]
    return Stream(params, stream[k], qrecord, rows, cols, section, stream[:4], stream[4], stream[r + 12 + s_len :])


def split_section(section: bytes) -> list[bytes]:
    """The payloads of a block section."""
    (count,) = struct.unpack_from("<I", section, 0)
    pos, out = 4, []
    for _ in range(count):
        (n,) = struct.unpack_from("<I", section, pos)
        out.append(section[pos + 4 : pos + 4 + n])
        pos += 4 + n
    return out


def join_section(payloads: list[bytes], count: int | None = None) -> bytes:
    out = struct.pack("<I", len(payloads) if count is None else count)
    for p in payloads:
        out += struct.pack("<I", len(p)) + p
    return out


@dataclass
class Payload:
    residual: bytes
    row_offsets: bytes
    row_coefs: bytes
    col_coefs: bytes
    trailer: bytes = b""

    def bytes(self) -> bytes:
        head = struct.pack("<IIII", len(self.residual), len(self.row_offsets), len(self.row_coefs), len(self.col_coefs))
        return head + self.residual + self.row_offsets + self.row_coefs + self.col_coefs + self.trailer


def parse_payload(p: bytes) -> Payload:
    s, m, r, c = struct.unpack_from("<IIII", p, 0)
    o = 16
    return Payload(p[o : o + s], p[o + s : o + s + m], p[o + s + m : o + s + m + r],
                   p[o + s + m + r : o + s + m + r + c], p[o + s + m + r + c :])


def parts(residual: bytes) -> list[bytes]:
    pos, out = 0, []
    while pos + 4 <= len(residual):
        (n,) = struct.unpack_from("<I", residual, pos)
        out.append(residual[pos + 4 : pos + 4 + n])
        pos += 4 + n
    return out


def join_parts(coded: list[bytes]) -> bytes:
    return b"".join(struct.pack("<I", len(c)) + c for c in coded)


def zigzag(x: int) -> int:
    x &= 0xFFFFFFFF
    return ((x << 1) & 0xFFFFFFFF) ^ (0xFFFFFFFF if x & 0x80000000 else 0)


def rice_k(z: list[int]) -> int:
    s = min(sum(z), 2**64 - 1)
    c = len(z)
    k = 0 if c == 0 or s < c else min((s // c).bit_length() - 1, 32)
    mx = max(z, default=0)
    while k <= 31 and (mx >> k) > 4096:
        k += 1
    return k


def coded_array(a) -> bytes:
    """The coded array of a 2-D int array, written from its definition."""
    a = np.asarray(a, dtype=np.int64)
    rows, cols = a.shape
    out = struct.pack("<ii", rows, cols)
    for row in a:
        z = [zigzag(int(v)) for v in row]
        k = rice_k(z)
        bits = []
        for v in z:
            bits += [0] * (v >> k) + [1] + [(v >> i) & 1 for i in range(k)]
        payload = bytearray((len(bits) + 7) // 8)
        for i, b in enumerate(bits):
            payload[i // 8] |= b << (i % 8)
        out += bytes([k]) + struct.pack("<I", len(payload))[:3] + bytes(payload)
    return out


@dataclass
class Coded:
    """A coded array taken apart: the header and its row records (k byte,
    payload), with the option to write a record length other than the
    payload's own."""
    rows: int
    cols: int
    records: list[tuple[int, bytes]]
    lengths: dict[int, int] = field(default_factory=dict)  # record index -> length field written
    trailer: bytes = b""

    def bytes(self) -> bytes:
        out = struct.pack("<ii", self.rows, self.cols)
        for i, (k, payload) in enumerate(self.records):
            out += bytes([k]) + struct.pack("<I", self.lengths.get(i, len(payload)))[:3] + payload
        return out + self.trailer

    def replace(self, **kw) -> "Coded":
        return replace(self, **kw)


def parse_coded(c: bytes) -> Coded:
    rows, cols = struct.unpack_from("<ii", c, 0)
    pos, records = 8, []
    for _ in range(rows):
        k = c[pos]
        n = int.from_bytes(c[pos + 1 : pos + 4], "little")
        records.append((k, c[pos + 4 : pos + 4 + n]))
        pos += 4 + n
    return Coded(rows, cols, records, trailer=c[pos:])


def minimal_block_stream(h: int, w: int, kind: int = 2, blocks: tuple[int, int] = (1, 1)) -> bytes:
    """The smallest well-formed stream of blocks[0] x blocks[1] blocks of h x w
    samples, all zero: levels 0 (one residual part), order 0, no row offsets,
    and row records without payload (missing bits decode as zeros)."""
    params = Params(block_rows=h, block_cols=w, levels=0, row_levels=0, order=0, remove_row_means=0).record()
    part = struct.pack("<ii", h, w) + bytes(4 * h)
    payload = Payload(struct.pack("<I", len(part)) + part, b"", bytes([128]) * h, bytes([128]) * w).bytes()
    count = blocks[0] * blocks[1]
    qrecord = struct.pack("<f", 1.0) if kind == 1 else b""
    return Stream(params, kind, qrecord, h * blocks[0], w * blocks[1], join_section([payload] * count)).bytes()


def predicted_block_stream(h: int, w: int, order: int, coef: int = 170) -> bytes:
    """A lossless stream of one h x w block that costs its decoder the most work a stream of that
    size can: levels 0 (both prediction passes over the whole block), `order` taps of coefficient
    byte `coef` on every row and column, and row records without payload (zero residuals)."""
    params = Params(block_rows=h, block_cols=w, levels=0, row_levels=0, order=order, remove_row_means=0).record()
    part = struct.pack("<ii", h, w) + bytes(4 * h)
    p1 = order + 1
    payload = Payload(struct.pack("<I", len(part)) + part, b"", bytes([coef]) * (h * p1), bytes([coef]) * (w * p1))
    return Stream(params, 2, b"", h, w, join_section([payload.bytes()])).bytes()


# The trailer after the block section: sections (u8 id, u32 length, payload), then the footer
# (u32 trailer length, u8 version, u8 flags, 2 zero bytes, "MVXT"); the checksum section (CRC32C of
# every byte before its id) comes last: id 0x81 in version 2, whose flags' bit 0 records it, 0x01 in
# version 1, whose flags byte is zero.

def _crc32c_table() -> list[int]:
    table = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    return table


_CRC32C = _crc32c_table()


def crc32c(data: bytes, crc: int = 0) -> int:
    c = crc ^ 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ _CRC32C[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def section(ident: int, payload: bytes) -> bytes:
    return bytes([ident]) + struct.pack("<I", len(payload)) + payload


CHECKSUM_ID = {1: 0x01, 2: 0x81}


def with_trailer(container: bytes, sections: list[bytes], checksum: bool = True, version: int = 2) -> bytes:
    """The container followed by a trailer of these sections (and a checksum over all before it)."""
    body = b"".join(sections)
    tail = b""
    if checksum:
        tail = section(CHECKSUM_ID[version], bytes([1]) + struct.pack("<I", crc32c(container + body)))
    length = len(body) + len(tail) + 12
    flags = int(checksum) if version == 2 else 0
    return container + body + tail + struct.pack("<IBB2x", length, version, flags) + b"MVXT"


def split_trailer(stream: bytes) -> tuple[bytes, list[tuple[int, bytes]]]:
    """The container and the trailer's sections (the checksum's included)."""
    s = parse(stream)
    container = stream[: len(stream) - len(s.trailer)]
    body, out, pos = s.trailer[:-12], [], 0
    while pos < len(body):
        ident, n = body[pos], struct.unpack_from("<I", body, pos + 1)[0]
        out.append((ident, body[pos + 5 : pos + 5 + n]))
        pos += 5 + n
    return container, out


def undetected_flips(stream: bytes, decode, original) -> int:
    """Decodes every single-bit flip of `stream` with `decode`, which must refuse it (ValueError)
    or give `original` again bit for bit, in its type and shape; returns how many it did not
    refuse."""
    bits = original.view(np.uint8)
    passed = 0
    for i in range(len(stream)):
        for b in range(8):
            s = bytearray(stream)
            s[i] ^= 1 << b
            try:
                out = decode(bytes(s))
            except ValueError:
                continue
            assert out.dtype == original.dtype and out.shape == original.shape, (i, b)
            assert np.array_equal(out.view(np.uint8), bits), (i, b)
            passed += 1
    return passed
