"""Reads the frame of a Morvex stream without decoding it.

In:  the bytes of a stream (any buffer), or a binary file read forward from its current position
     (a regular file or a pipe).
Out: a StreamHeader with every field of the container header, the parameter record and the
     quantizer; a StreamInfo that adds the block section's framing (block count, payload sizes) and
     the bytes after it; or a StreamFormatError that says which field does not fit or does not hold.

Every read is checked against the length first; the block count is checked against what the
section can hold before the per-block list is built. Block payloads themselves are not read: a
file is read only for its header fields and block lengths (a regular file is sought past the
payloads, a pipe is read through in bounded pieces), so memory stays small whatever the stream
declares or holds. Where the length of a file is known (a buffer, a regular file) a field that the
stream cannot hold is found before anything is read for it.

Container (little-endian):  "MORV" | version u8 | P u32 | parameter record (P bytes) |
kind u8 | Q u32 | quantizer record (Q bytes) | rows u32 | cols u32 | L u32 | block section (L bytes).
Block section: B u32, then B records of N u32 and N payload bytes.

The bytes after the block section are the trailer of the chunk layer (morvex._chunks reads its
sections): this reader keeps them for it, from a regular file by seeking to the end, from a pipe in
a window of bounded size, and makes a stand-in stream of the header fields and those bytes alone
(stand_in), which is all the chunk layer reads of a stream when it does not decode it.
"""

from __future__ import annotations

import array
import struct
from collections import deque
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, BinaryIO

__all__ = ["StreamFormatError", "StreamHeader", "StreamInfo", "StreamReader", "read_stream_info", "stand_in"]

MAGIC = b"MORV"
VERSION = 1
KIND_UNIFORM = 1
KIND_LOSSLESS = 2
KIND_NAMES = {KIND_UNIFORM: "Uniform", KIND_LOSSLESS: "Lossless"}
PARAM_RECORD_LENGTH = 17  # what the encoder writes; longer records are read and their tail skipped
CHUNK = 1 << 20  # the most read from a file at once
# The trailer ends in a footer: u32 trailer length (footer included) | u8 version | 3 zero bytes |
# "MVXT". Only its length is read here, to know how many bytes a file's trailer holds.
FOOTER_LENGTH = 12
FOOTER_MAGIC = b"MVXT"


class StreamFormatError(ValueError):
    """The bytes are not a well-framed Morvex stream."""


@dataclass(frozen=True)
class StreamHeader:
    """The fields before the block section: all that decides what a decode costs and returns."""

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
    # Format 2: the parameter record's 11 bytes (flags, sample type, block size, max order).
    record: bytes = field(default=b"", kw_only=True)

    @property
    def kind_name(self) -> str:
        """"Uniform" or "Lossless"."""
        return KIND_NAMES[self.kind]

    @property
    def dtype(self) -> str:
        """The type of the coded array, "int32" or "float64"; a stream of the chunk layer records
        the user's own type and shape in its trailer (morvex._chunks.info reads them)."""
        return "float64" if self.kind == KIND_UNIFORM else "int32"

    @property
    def samples(self) -> int:
        """Samples of the coded array, rows x cols."""
        return self.rows * self.cols

    @property
    def raw_bytes(self) -> int:
        """Bytes of the coded array as MorvexCoder decodes it (int32 or float64)."""
        return self.samples * (8 if self.kind == KIND_UNIFORM else 4)

    @property
    def work(self) -> int:
        """What a decode costs, in sample steps, known before any sample is decoded: every sample
        is read and predicted from `order` + 1 coefficients, so samples x (order + 1)."""
        return self.samples * (self.order + 1)

    @property
    def grid(self) -> tuple[int, int]:
        """Block rows and block columns of the grid."""
        return (-(-self.rows // self.block_rows), -(-self.cols // self.block_cols))


@dataclass(frozen=True)
class StreamInfo(StreamHeader):
    length: int  # bytes given, trailing bytes included
    block_count: int
    payload_sizes: Sequence[int]  # one per block, in block order (4 bytes each, however many)
    trailing_bytes: int  # after the block section; ignored by the decoder

    @property
    def stream_bytes(self) -> int:
        """Bytes up to the end of the block section (the trailer left out)."""
        return self.length - self.trailing_bytes

    @property
    def ratio(self) -> float:
        """raw_bytes over stream_bytes."""
        return self.raw_bytes / self.stream_bytes

    def as_dict(self) -> dict[str, Any]:
        d: dict[str, Any] = {"length": self.length}
        d.update((k, getattr(self, k)) for k in self.__dataclass_fields__ if k not in ("length", "record"))
        d["magic"] = self.magic.decode("ascii")
        d["payload_sizes"] = list(self.payload_sizes)
        d.update(kind_name=self.kind_name, dtype=self.dtype, raw_bytes=self.raw_bytes, ratio=self.ratio)
        return d


# ---- sources: where the bytes come from ---------------------------------------------------------


class _Buffer:
    """Bytes in memory, from absolute offset `base` on."""

    def __init__(self, data: memoryview, base: int = 0) -> None:
        self.data = data
        self.base = base
        self.pos = base

    def left(self) -> int | None:
        return self.base + len(self.data) - self.pos

    def read(self, n: int) -> bytes | memoryview:
        i = self.pos - self.base
        out = self.data[i : i + n]
        self.pos += len(out)
        return out

    def skip(self, n: int) -> int:
        k = min(n, self.base + len(self.data) - self.pos)
        self.pos += k
        return k

    def drain(self, keep: int | None) -> tuple[int, bytes | None, bytes]:
        """As _File.drain."""
        i = self.pos - self.base
        n = len(self.data) - i
        self.pos += n
        end = bytes(self.data[max(i, len(self.data) - FOOTER_LENGTH) :])
        kept = keep is not None and (n <= keep or footer_declares(end) == n)
        return n, bytes(self.data[i:]) if kept else None, end


class _File:
    """A binary file read forward. `size`: the bytes from the starting position to the end, where
    known (a regular file); then skips are seeks. A pipe is read through in pieces of at most
    CHUNK bytes, so that no declared length is ever allocated at once. With `keep`, every byte
    read or skipped is also appended to it; with `digest`, every byte up to the end of the block
    section is given to it in order (skips then read, also in a regular file)."""

    def __init__(
        self, f: BinaryIO, size: int | None, keep: bytearray | None, digest: Callable[[bytes], None] | None
    ) -> None:
        self.f = f
        self.size = size
        self.keep = keep
        self.digest = digest
        self.pos = 0

    def left(self) -> int | None:
        return None if self.size is None else self.size - self.pos

    def read(self, n: int) -> bytes | memoryview:
        parts = []
        got = 0
        while got < n:
            b = self.f.read(min(n - got, CHUNK))
            if not b:
                break
            parts.append(b)
            got += len(b)
        out = b"".join(parts)
        self.pos += got
        if self.keep is not None:
            self.keep += out
        if self.digest is not None:
            self.digest(out)
        return out

    def _seekable(self) -> bool:
        return self.size is not None and self.keep is None and self.digest is None

    def skip(self, n: int) -> int:
        if self._seekable():
            assert self.size is not None
            k = min(n, self.size - self.pos)
            self.f.seek(k, 1)
            self.pos += k
            return k
        skipped = 0
        while skipped < n:
            b = self.read(min(n - skipped, CHUNK))
            if not b:
                break
            skipped += len(b)
        return skipped

    def drain(self, keep: int | None) -> tuple[int, bytes | None, bytes]:
        """Goes to the end of the file. Returns the number of bytes that were left, those bytes
        when there are at most `keep` of them (else None, and always None when `keep` is None),
        and the last FOOTER_LENGTH of them. A regular file is sought through; its bytes are read
        whole also when there are more than `keep` of them if they end in a footer that declares
        exactly them (a long trailer). A pipe is read in pieces, of which only those that hold its
        last `keep` bytes are held at once."""
        self.digest = None  # the digest covers the container; its trailer is kept whole
        if self._seekable():
            assert self.size is not None
            n = self.size - self.pos
            here = self.f.tell()
            self.f.seek(here + n - min(n, FOOTER_LENGTH))
            end = self.f.read(FOOTER_LENGTH)
            kept = None
            if keep is not None and (n <= keep or footer_declares(end) == n):
                self.f.seek(here)
                kept = bytes(self.read(n))
            self.f.seek(here + n)
            self.pos = self.size
            return n, kept, end
        window: deque[bytes] = deque()
        held = n = 0
        hold = max(keep or 0, FOOTER_LENGTH)
        while True:
            b = self.f.read(CHUNK)
            if not b:
                break
            if self.keep is not None:
                self.keep += b
            n += len(b)
            window.append(b)
            held += len(b)
            while held - len(window[0]) >= hold:
                held -= len(window.popleft())
        self.pos += n
        end = b""
        for piece in reversed(window):
            end = piece[-(FOOTER_LENGTH - len(end)) :] + end
            if len(end) == FOOTER_LENGTH:
                break
        return n, b"".join(window) if keep is not None and n <= keep else None, end


def footer_declares(end: bytes) -> int | None:
    """The trailer length that a trailer footer at the end of `end` declares, or None where `end`
    does not end in one's magic. It only decides how many bytes are kept for the chunk layer,
    which checks the trailer itself."""
    if len(end) < FOOTER_LENGTH or end[-4:] != FOOTER_MAGIC:
        return None
    length: int = struct.unpack_from("<I", end, len(end) - FOOTER_LENGTH)[0]
    return length


_Source = _Buffer | _File


class _SourceEnded(Exception):
    """The source ended inside a field of a bounded cursor (a pipe whose end was not known)."""


class _Cursor:
    """Reads fields in order. A field that does not fit before `end` (the end of a record) or
    before the end of the source is a StreamFormatError naming it. Inside a record, a source that
    ends early raises _SourceEnded, for the record's owner to report."""

    def __init__(self, src: _Source, where: str = "stream", end: int | None = None) -> None:
        self.src = src
        self.where = where
        self.end = end

    @property
    def pos(self) -> int:
        return self.src.pos

    def _fail(self, n: int, field: str, have: int, at: int) -> StreamFormatError:
        return StreamFormatError(f"{self.where} ends inside {field}: {n} bytes needed at offset {at}, {have} left")

    def require(self, n: int, field: str) -> None:
        """Fails now if the field cannot fit; nothing is read."""
        limit = None if self.end is None else self.end - self.pos
        known = self.src.left()
        if known is not None and self.end is None:
            limit = known
        if limit is not None and limit < n:
            raise self._fail(n, field, limit, self.pos)

    def take(self, n: int, field: str, head: int | None = None) -> bytes | memoryview:
        """Advances over the n-byte field and returns its first `head` bytes (all by default)."""
        self.require(n, field)
        start = self.pos
        keep = n if head is None else min(head, n)
        out = self.src.read(keep)
        got = len(out)
        if got == keep and n > keep:
            got += self.src.skip(n - keep)
        if got < n:
            if self.end is not None:
                raise _SourceEnded()
            raise self._fail(n, field, got, start)
        return out

    def skip(self, n: int, field: str) -> None:
        self.take(n, field, head=0)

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


# ---- the frame ----------------------------------------------------------------------------------


class StreamReader:
    """Reads a frame from a buffer or a binary file: header() first (it stops at the block
    section), then info() for the section's framing and the bytes after it.

    `size`: for a file, the bytes from its position to its end, where known; None reads it like a
    pipe. `keep`: a bytearray that receives every byte read from the file, for a caller that
    decodes the stream after checking its header. `digest`: receives every byte of a file up to
    the end of the block section, in order, for a caller that checksums the stream as it is read.

    After info(), `tail` holds the bytes after the block section (the trailer, if any) when they
    were kept (see info), and `tail_end` their last FOOTER_LENGTH bytes in any case."""

    def __init__(
        self,
        source: bytes | bytearray | memoryview | BinaryIO,
        size: int | None = None,
        keep: bytearray | None = None,
        digest: Callable[[bytes], None] | None = None,
    ) -> None:
        if isinstance(source, (bytes, bytearray, memoryview)):
            self._src: _Source = _Buffer(memoryview(source).cast("B"))
        else:
            self._src = _File(source, size, keep, digest)
        self._cur = _Cursor(self._src)
        self._header: StreamHeader | None = None
        self.tail: bytes | None = None
        self.tail_end = b""

    def header(self) -> StreamHeader:
        """The fields before the block section, read once; nothing after them is read."""
        if self._header is None:
            self._header = self._read_header()
        return self._header

    def _read_header(self) -> StreamHeader:
        cur = self._cur
        magic = bytes(cur.take(4, "the magic"))
        if magic != MAGIC:
            raise StreamFormatError(f"bad magic {magic!r} (expected {MAGIC!r}): not a Morvex stream")
        version = cur.u8("the version")
        if version not in (VERSION, 2):
            raise StreamFormatError(f"unsupported version {version}")
        p_len = cur.u32("the parameter record length")
        p_start = cur.pos
        # Only the fields this reader knows are kept; the tail of a longer record is skipped.
        known = bytes(cur.take(p_len, "the parameter record", head=PARAM_RECORD_LENGTH if version == 1 else 11))
        rec = _Cursor(_Buffer(memoryview(known), p_start), "parameter record", p_start + len(known))
        if version == 2:
            # flags | sample type | u32 block rows | u32 block cols | max order; the chunk layer
            # checks the rest.
            record = known[:11]
            rec.u8("flags")
            rec.u8("sample type")
            block_rows = rec.u32("block_rows")
            block_cols = rec.u32("block_cols")
            levels = row_levels = coef_bits = 0
            order = rec.u8("max order")
            coef_min = coef_max = 0.0
            remove_row_means = False
        else:
            record = b""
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
        step: float | None = None
        if kind == KIND_UNIFORM and q_len == 4:
            step = struct.unpack("<f", cur.take(4, "the quantizer record"))[0]
        else:
            cur.skip(q_len, "the quantizer record")
            if kind == KIND_UNIFORM:
                raise StreamFormatError(f"the Uniform quantizer record has {q_len} bytes, expected 4")
        rows = cur.u32("rows")
        cols = cur.u32("cols")
        section_length = cur.u32("the block section length")
        cur.require(section_length, "the block section")

        if rows == 0:
            raise StreamFormatError("the stream declares 0 rows; it cannot be decoded")
        if block_rows == 0 or block_cols == 0:
            raise StreamFormatError(f"the stream declares a block size of {block_rows} x {block_cols}")
        return StreamHeader(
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
            record=record,
        )

    @staticmethod
    def _v2_lengths(sec: _Cursor, h: StreamHeader, count: int, end: int, sizes: array.array[int]) -> int:
        """Format 2: one LEB128 length per block of the grid, then the payloads."""
        if count * 2 > h.section_length:
            raise StreamFormatError(f"block section of {h.section_length} bytes cannot hold {count} blocks")
        for i in range(count):
            n = shift = 0
            while True:
                b = sec.u8(f"the length of block {i}")
                n |= (b & 0x7F) << shift
                shift += 7
                if b < 0x80:
                    break
                if shift >= 70:
                    raise StreamFormatError(f"the length of block {i} is not a LEB128 number")
            sizes.append(n)
        if sum(sizes) > h.section_length:
            raise StreamFormatError(f"blocks of {sum(sizes)} bytes in a block section of {h.section_length}")
        return count

    def info(self, tail: int | None = None) -> StreamInfo:
        """The whole frame; the source is read to its end. With `tail`, the bytes after the block
        section are kept in `self.tail` when there are at most `tail` of them, or (a regular file,
        a buffer) when they end in a footer that declares exactly them."""
        h = self.header()
        src = self._src
        start = src.pos
        end = start + h.section_length
        expected = h.grid[0] * h.grid[1]
        sec = _Cursor(src, "block section", end)
        sizes = array.array("I")
        try:
            if h.version == 2:
                count = self._v2_lengths(sec, h, expected, end, sizes)
            else:
                count = sec.u32("the block count")
                if count != expected:
                    raise StreamFormatError(
                        f"block count {count} does not match the grid of {h.rows} x {h.cols} samples in "
                        f"{h.block_rows} x {h.block_cols} blocks ({expected} blocks)"
                    )
                # Every record has a 4-byte length: a count the section cannot hold fails before the loop.
                if count * 4 > end - src.pos:
                    raise StreamFormatError(f"block section of {h.section_length} bytes cannot hold {count} blocks")
                for i in range(count):
                    n = sec.u32(f"the length of block {i}")
                    sec.skip(n, f"the payload of block {i}")
                    sizes.append(n)
            sec.skip(end - src.pos, "the rest of the block section")
        except _SourceEnded:
            # Only a source of unknown length gets here: a known one was checked by header().
            have = src.pos - start
            raise StreamFormatError(
                f"stream ends inside the block section: {h.section_length} bytes needed at offset {start}, {have} left"
            ) from None
        trailing, self.tail, self.tail_end = src.drain(tail)
        return StreamInfo(**h.__dict__, length=src.pos, block_count=count, payload_sizes=sizes, trailing_bytes=trailing)


def read_stream_info(buf: bytes | bytearray | memoryview) -> StreamInfo:
    """Parses the frame of the stream in `buf`; raises StreamFormatError where it is broken."""
    return StreamReader(buf).info()


def stand_in(info: StreamInfo, after: bytes) -> bytes:
    """A stream with the header fields of `info`, a block section of its block count alone, and
    `after`, the bytes that follow the real block section: all that the chunk layer reads of a
    stream without decoding it (morvex._chunks.info), in a few bytes whatever the real stream's
    size. Its offsets differ from the real stream's by the length of the block payloads left out;
    the parameter record holds the fields this reader knows, the lossless quantizer record none."""
    if info.version == 2:
        # A format-2 header needs a section that can hold its grid: a length of 1 and a byte for
        # each block (the real section passed the same check, so this is never longer than it).
        quantizer = struct.pack("<f", info.step) if info.step is not None else b""
        n = info.block_count
        return b"".join(
            [MAGIC, bytes([2]), struct.pack("<I", len(info.record)), info.record, bytes([info.kind]),
             struct.pack("<I", len(quantizer)), quantizer, struct.pack("<III", info.rows, info.cols, 2 * n),
             b"\x01" * n, bytes(n), after]
        )
    params = struct.pack(
        "<HHBBBBffB",
        info.block_rows,
        info.block_cols,
        info.levels,
        info.row_levels,
        info.order,
        info.coef_bits,
        info.coef_min,
        info.coef_max,
        info.remove_row_means,
    )
    quantizer = struct.pack("<f", info.step) if info.step is not None else b""
    return b"".join(
        [
            MAGIC,
            bytes([info.version]),
            struct.pack("<I", len(params)),
            params,
            bytes([info.kind]),
            struct.pack("<I", len(quantizer)),
            quantizer,
            struct.pack("<IIII", info.rows, info.cols, 4, info.block_count),
            after,
        ]
    )
