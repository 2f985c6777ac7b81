"""What `morvex info` and `morvex verify` read of a stream in a regular file or a pipe.

In:  an open Input (a regular file or a pipe) and whether to verify the checksum.
Out: a StreamReport: the frame (morvex.streaminfo), the chunk layer's reading of the header and
     the trailer (sample type, shape and layout, missing values, checksum) or why the bytes after
     the block section are not a trailer it reads, and, when asked, whether the checksum holds.
     A frame that does not hold raises StreamFormatError.

Memory stays bounded whatever the stream's size: the frame reader reads the header fields and the
block lengths; the trailer of a regular file is read from its end (found by its footer), a pipe's
last TAIL_LIMIT bytes are kept as it is read through; the chunk layer reads a stand-in of the
header and the trailer (streaminfo.stand_in). The checksum is taken in pieces: of a pipe as it is
read through, of a regular file in one more pass of PIECE bytes at a time, so the stream is read
once.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from morvex._coding import chunk_crc32c, chunk_info
from morvex._files import Input
from morvex.streaminfo import StreamInfo, StreamReader, footer_declares, stand_in

TAIL_LIMIT = 4 << 20  # bytes after the block section kept from a pipe
PIECE = 16 << 20  # bytes of a regular file checksummed at once

CRC32C = "crc32c"


@dataclass(frozen=True)
class StreamReport:
    frame: StreamInfo
    chunk: dict[str, Any] | None  # morvex._chunks.info of the stand-in; None when `problem` says why not
    problem: str | None  # why the bytes after the block section are not a trailer the chunk layer reads
    checksum_ok: bool | None = None  # verified: whether the checksum holds; None: not asked, or none to check

    @property
    def dtype(self) -> np.dtype[Any]:
        """The type a decode gives: recorded in the trailer, else the quantizer kind's."""
        return np.dtype(self.chunk["dtype"] if self.chunk is not None else self.frame.dtype)

    @property
    def shape(self) -> tuple[int, ...]:
        return tuple(self.chunk["shape"]) if self.chunk is not None else (self.frame.rows, self.frame.cols)

    @property
    def raw_bytes(self) -> int:
        """Size of the decoded array, in its own type."""
        return math.prod(self.shape) * self.dtype.itemsize

    @property
    def stream_size(self) -> int:
        """The stream's bytes: with its trailer, without bytes after it that are none."""
        return self.frame.length if self.problem is None else self.frame.stream_bytes

    @property
    def ratio(self) -> float:
        return self.raw_bytes / self.stream_size

    @property
    def checksum_failure(self) -> str | None:
        """The message of a verification that failed."""
        if self.checksum_ok is not False:
            return None
        assert self.chunk is not None
        algorithm = self.chunk["checksum_algorithm"]
        return "checksum mismatch" if algorithm == CRC32C else f"unsupported checksum algorithm {algorithm}"

    def as_dict(self) -> dict[str, Any]:
        """The frame's fields and the trailer's, as JSON values. dtype, raw_bytes and ratio are
        those of the decoded array (the user's type and shape); rows and cols the coded array's."""
        d = self.frame.as_dict()
        c = self.chunk or {}
        d.update(
            dtype=self.dtype.name,
            raw_bytes=self.raw_bytes,
            ratio=self.ratio,
            trailer=bool(c.get("trailer")),
            trailer_error=self.problem,
            trailer_sections=c.get("sections"),
            shape=list(self.shape) if self.chunk is not None else None,
            type_recorded=c.get("type_recorded"),
            layout=c.get("layout"),
            fold_width=c.get("fold_width"),
            layout_recorded=c.get("layout_recorded"),
            missing=c.get("missing"),
            checksum_algorithm=c.get("checksum_algorithm"),
            checksum=c.get("checksum"),
        )
        return d


def read_report(src: Input, verify: bool = False, threads: int = 0) -> StreamReport:
    """Reads the frame and the trailer of the stream in `src` (and checks its checksum with
    `verify`); see the module's docstring for what is read and held."""
    f = src.file
    pipe = src.size is None
    start = 0 if pipe else f.tell()
    crc = 0

    def digest(piece: bytes | memoryview) -> None:
        nonlocal crc
        crc = chunk_crc32c(piece, crc, threads)

    reader = StreamReader(f, src.size, digest=digest if verify and pipe else None)
    frame = reader.info(tail=TAIL_LIMIT)
    after = reader.tail
    if after is None:
        return StreamReport(frame, None, _unkept(frame.trailing_bytes, reader.tail_end))
    try:
        chunk = chunk_info(stand_in(frame, after))
    except ValueError as exc:
        return StreamReport(frame, None, " ".join(str(exc).split()))
    if not verify or chunk["checksum_algorithm"] is None:
        return StreamReport(frame, chunk, None)
    if chunk["checksum_algorithm"] != CRC32C:
        return StreamReport(frame, chunk, None, checksum_ok=False)
    if not pipe:  # the container, read once more from the start, in pieces into one buffer
        f.seek(start)
        left = frame.stream_bytes  # the container: up to the end of the block section
        buffer = memoryview(bytearray(min(left, PIECE)))
        while left:
            got = f.readinto(buffer[: min(left, PIECE)])  # type: ignore[attr-defined]
            if not got:
                raise OSError("the file became shorter while it was read")
            digest(buffer[:got].toreadonly())  # read in place: a writeable buffer would be copied
            left -= got
    covered = chunk["checksum_covers"] - chunk["container_size"]  # trailer bytes under the checksum
    digest(after[:covered])
    return StreamReport(frame, chunk, None, checksum_ok=crc == chunk["checksum"])


def _unkept(trailing: int, end: bytes) -> str:
    """Why bytes after the block section were not kept: a trailer too long to keep from a pipe,
    or (from a file or a pipe) bytes that do not end in a footer declaring them."""
    if footer_declares(end) == trailing:
        return (
            f"a trailer of {trailing} bytes, more than the {TAIL_LIMIT} bytes kept from a pipe; "
            "give the stream as a file"
        )
    return f"corrupt trailer: {trailing} bytes after the block section, and no footer that declares them"
