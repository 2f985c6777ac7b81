"""Reads the frame of a Morvex stream without decoding it.

In:  the bytes of a stream (any buffer).
Out: a StreamInfo with every field of the container header, the parameter record, the quantizer
     and the block section's framing (block count, payload sizes), or a StreamFormatError that says
     which field does not fit or does not hold.

Every read is checked against the length first; the block count is checked against what the
section can hold before the per-block list is built. Block payloads themselves are not read.

Container (little-endian):  "MORV" | version u8 | P u32 | parameter record (P bytes) |
kind u8 | Q u32 | quantizer record (Q bytes) | rows u32 | cols u32 | L u32 | block section (L bytes).
Block section: B u32, then B records of N u32 and N payload bytes.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Any

__all__ = ["StreamFormatError", "StreamInfo", "read_stream_info"]

MAGIC = b"MORV"
VERSION = 1
KIND_UNIFORM = 1
KIND_LOSSLESS = 2
KIND_NAMES = {KIND_UNIFORM: "Uniform", KIND_LOSSLESS: "Lossless"}
PARAM_RECORD_LENGTH = 17  # what the encoder writes; longer records are read and their tail skipped


class StreamFormatError(ValueError):
    """The bytes are not a well-framed Morvex stream."""


@dataclass(frozen=True)
class StreamInfo:
    length: int  # bytes given, trailing bytes included
    magic: bytes
    version: int
    param_record_length: int
    block_rows: int
    block_cols: int
    levels: int
    row_levels: int
    order: int
    coef_bits: int
    coef_min: float
    coef_max: float
    remove_row_means: bool
    kind: int
    quantizer_record_length: int
    step: float | None  # Uniform only: the stored single-precision step, widened exactly
    rows: int
    cols: int
    section_length: int
    block_count: int
    payload_sizes: tuple[int, ...]  # one per block, in block order
    trailing_bytes: int  # after the block section; ignored by the decoder

    @property
    def kind_name(self) -> str:
        return KIND_NAMES[self.kind]

    @property
    def dtype(self) -> str:
        return "float64" if self.kind == KIND_UNIFORM else "int32"

    @property
    def raw_bytes(self) -> int:
        """Size of the decoded array."""
        return self.rows * self.cols * (8 if self.kind == KIND_UNIFORM else 4)

    @property
    def stream_bytes(self) -> int:
        return self.length - self.trailing_bytes

    @property
    def ratio(self) -> float:
        return self.raw_bytes / self.stream_bytes

    @property
    def grid(self) -> tuple[int, int]:
        """Block rows and block columns of the grid."""
        return (-(-self.rows // self.block_rows), -(-self.cols // self.block_cols))

    def as_dict(self) -> dict[str, Any]:
        d: dict[str, Any] = {k: getattr(self, k) for k in self.__dataclass_fields__}
        d["magic"] = self.magic.decode("ascii")
        d["payload_sizes"] = list(self.payload_sizes)
        d.update(kind_name=self.kind_name, dtype=self.dtype, raw_bytes=self.raw_bytes, ratio=self.ratio)
        return d


class _Cursor:
    """Reads fields in order; a field that does not fit is a StreamFormatError naming it."""

    def __init__(self, data: memoryview, start: int = 0, end: int | None = None, where: str = "stream") -> None:
        self.data = data
        self.pos = start
        self.end = len(data) if end is None else end
        self.where = where

    def take(self, n: int, field: str) -> memoryview:
        if self.end - self.pos < n:
            have = self.end - self.pos
            raise StreamFormatError(
                f"{self.where} ends inside {field}: {n} bytes needed at offset {self.pos}, {have} left"
            )
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def u8(self, field: str) -> int:
        return self.take(1, field)[0]

    def u16(self, field: str) -> int:
        v: int = struct.unpack("<H", self.take(2, field))[0]
        return v

    def u32(self, field: str) -> int:
        v: int = struct.unpack("<I", self.take(4, field))[0]
        return v

    def f32(self, field: str) -> float:
        v: float = struct.unpack("<f", self.take(4, field))[0]
        return v


def read_stream_info(buf: bytes | bytearray | memoryview) -> StreamInfo:
    """Parses the frame of the stream in `buf`; raises StreamFormatError where it is broken."""
    data = memoryview(buf).cast("B")
    cur = _Cursor(data)
    magic = bytes(cur.take(4, "the magic"))
    if magic != MAGIC:
        raise StreamFormatError(f"bad magic {magic!r} (expected {MAGIC!r}): not a Morvex stream")
    version = cur.u8("the version")
    if version != VERSION:
        raise StreamFormatError(f"unsupported version {version}")
    p_len = cur.u32("the parameter record length")
    rec = _Cursor(data, cur.pos, cur.pos + p_len, "parameter record")
    cur.take(p_len, "the parameter record")
    block_rows = rec.u16("block_rows")
    block_cols = rec.u16("block_cols")
    levels = rec.u8("levels")
    row_levels = rec.u8("row_levels")
    order = rec.u8("order")
    coef_bits = rec.u8("coef_bits")
    coef_min = rec.f32("coef_min")
    coef_max = rec.f32("coef_max")
    remove_row_means = rec.u8("remove_row_means") != 0
    kind = cur.u8("the quantizer kind")
    if kind not in KIND_NAMES:
        raise StreamFormatError(f"unknown quantizer kind {kind}")
    q_len = cur.u32("the quantizer record length")
    q_rec = cur.take(q_len, "the quantizer record")
    step: float | None = None
    if kind == KIND_UNIFORM:
        if q_len != 4:
            raise StreamFormatError(f"the Uniform quantizer record has {q_len} bytes, expected 4")
        step = struct.unpack("<f", q_rec)[0]
    rows = cur.u32("rows")
    cols = cur.u32("cols")
    section_length = cur.u32("the block section length")
    section_start = cur.pos
    cur.take(section_length, "the block section")
    trailing = len(data) - cur.pos

    if rows == 0:
        raise StreamFormatError("the stream declares 0 rows; it cannot be decoded")
    if block_rows == 0 or block_cols == 0:
        raise StreamFormatError(f"the stream declares a block size of {block_rows} x {block_cols}")
    expected = -(-rows // block_rows) * -(-cols // block_cols)
    sec = _Cursor(data, section_start, section_start + section_length, "block section")
    count = sec.u32("the block count")
    if count != expected:
        raise StreamFormatError(
            f"block count {count} does not match the grid of {rows} x {cols} samples in "
            f"{block_rows} x {block_cols} blocks ({expected} blocks)"
        )
    # Every record has a 4-byte length: a count the section cannot hold fails before the loop.
    if count * 4 > sec.end - sec.pos:
        raise StreamFormatError(f"block section of {section_length} bytes cannot hold {count} blocks")
    sizes = []
    for i in range(count):
        n = sec.u32(f"the length of block {i}")
        sec.take(n, f"the payload of block {i}")
        sizes.append(n)

    return StreamInfo(
        length=len(data),
        magic=magic,
        version=version,
        param_record_length=p_len,
        block_rows=block_rows,
        block_cols=block_cols,
        levels=levels,
        row_levels=row_levels,
        order=order,
        coef_bits=coef_bits,
        coef_min=coef_min,
        coef_max=coef_max,
        remove_row_means=remove_row_means,
        kind=kind,
        quantizer_record_length=q_len,
        step=step,
        rows=rows,
        cols=cols,
        section_length=section_length,
        block_count=count,
        payload_sizes=tuple(sizes),
        trailing_bytes=trailing,
    )
