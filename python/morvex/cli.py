"""The `morvex` command: compress .npy files into Morvex streams, decompress them, show headers.

    morvex compress IN.npy OUT [options]          one file ("-": standard input or output)
    morvex compress A.npy B.npy ... -o DIR        several files: DIR/A.mvx, DIR/B.mvx, ...
    morvex decompress IN OUT.npy [--max-samples N] [--max-work N]
    morvex decompress A.mvx B.mvx ... -o DIR      several files: DIR/A.npy, DIR/B.npy, ...
    morvex info IN [IN ...] [--json]

With several inputs a line per file reports progress on standard error. A file that fails is
reported in one line on standard error and the others still run; the exit status is then 1.
Usage errors exit with 2; SIGINT, SIGTERM and SIGHUP end a run with 128 + the signal's number.
Outputs are written as morvex._files describes: through a temporary file that is synced and
renamed into place, never over a link, a non-regular file, an input, or (without --force) an
existing file.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from morvex import __version__
from morvex._coding import (
    MAX_BLOCK,
    MAX_LEVELS,
    MAX_ORDER,
    CodingParams,
    check_step,
    decode_stream,
    is_internal_failure,
)
from morvex._files import (
    STDIO,
    CliError,
    Identity,
    Input,
    Outputs,
    Stopped,
    identity,
    label,
    open_input,
    read_exactly,
    signals_handled,
    write_chunks,
)
from morvex.streaminfo import StreamHeader, StreamInfo, StreamReader, read_stream_info

PROG = "morvex"
STREAM_SUFFIX = ".mvx"

__all__ = ["CliError", "build_parser", "format_info", "load_npy", "main"]


# ---- arrays in and out --------------------------------------------------------------------------

# The sample types a .npy input may hold (either byte order), and how each is coded; coding_input
# maps a loaded array onto the coding.
LOADABLE: dict[np.dtype[Any], str] = {np.dtype(np.int32): "lossless", np.dtype(np.float64): "with --step"}


def _check_npy_header(shape: tuple[int, ...], dtype: np.dtype[Any]) -> None:
    if len(shape) != 2:
        raise CliError(f"expected a 2-D array, found shape {shape}")
    if min(shape) < 0:
        raise CliError(f"broken .npy header (shape {shape})")
    if dtype.hasobject or dtype.newbyteorder("=") not in LOADABLE:
        expected = " or ".join(f"{t.name} ({how})" for t, how in LOADABLE.items())
        raise CliError(f"unsupported dtype {dtype}: expected {expected}")


def load_npy(src: Input) -> npt.NDArray[Any]:
    """Reads a .npy file or stream holding an array of a LOADABLE type, refusing anything else
    from its header before the data is read, and, for a regular file, a header that declares more
    data than the file holds before anything is allocated for it."""
    f = src.file
    try:
        version = np.lib.format.read_magic(f)
    except ValueError:
        raise CliError("not a .npy file") from None
    try:
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
        else:
            raise CliError(f"unsupported .npy format version {version[0]}.{version[1]}")
    except (ValueError, SyntaxError, EOFError, TypeError) as exc:
        raise CliError(f"broken .npy header ({_one_line(exc)})") from None
    _check_npy_header(shape, dtype)
    count = math.prod(shape)
    need = count * dtype.itemsize
    if src.size is not None:
        have = os.fstat(f.fileno()).st_size - f.tell()
        if have < need:
            raise CliError(f"truncated .npy file: the header declares {need} data bytes, {have} present")
    data = np.empty(count, dtype=dtype)
    have = read_exactly(f, data.view(np.uint8).data)
    if have < need:
        raise CliError(f"truncated .npy file: the header declares {need} data bytes, {have} present")
    a = data.reshape(shape[::-1]).T if fortran else data.reshape(shape)
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    return a


def coding_input(a: npt.NDArray[Any], params: CodingParams) -> npt.NDArray[Any]:
    """The one place where a loaded array meets the coding: the array that `params` encodes, or
    a CliError that says why this array and these options do not go together."""
    if a.dtype == np.float64 and params.step is None:
        raise CliError("float64 data needs --step (the uniform quantizer's step); int32 is coded losslessly")
    if a.dtype == np.int32 and params.step is not None:
        raise CliError("--step applies to float64 data; this file is int32 and is coded losslessly without it")
    if a.size == 0:
        raise CliError(f"the array is empty (shape {a.shape})")
    return a


def write_npy(f: BinaryIO, a: npt.NDArray[Any]) -> None:
    """The bytes np.save writes for `a` (in C order), in pieces (so that a signal is handled meanwhile)."""
    a = np.ascontiguousarray(a)
    np.lib.format.write_array_header_1_0(f, np.lib.format.header_data_from_array_1_0(a))
    write_chunks(f, a.data)


# ---- streams in -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Limits:
    """What a decode may cost at most, from the stream's header; None: no limit."""

    max_samples: int | None = None
    max_work: int | None = None

    def check(self, h: StreamHeader) -> None:
        if self.max_samples is not None and h.samples > self.max_samples:
            raise CliError(
                f"the stream declares {h.rows} x {h.cols} = {h.samples} samples, more than --max-samples {self.max_samples}"
            )
        if self.max_work is not None and h.work > self.max_work:
            raise CliError(
                f"decoding the stream costs {h.work} sample steps ({h.samples} samples x (order {h.order} + 1)), "
                f"more than --max-work {self.max_work}"
            )


def read_stream(src: Input, limits: Limits) -> tuple[bytes, StreamInfo]:
    """The bytes of a stream and its frame. The header is read and checked against `limits`
    first, so that a stream that declares too much is refused before the rest is read and long
    before its array is allocated."""
    f = src.file
    if src.size is not None:  # a regular file: read the header, then the whole stream
        start = f.tell()
        limits.check(StreamReader(f, src.size).header())
        f.seek(start)
        data = f.read()
    else:  # a pipe: what the header took is kept
        kept = bytearray()
        limits.check(StreamReader(f, None, keep=kept).header())
        data = bytes(kept) + f.read()
    return data, read_stream_info(data)


# ---- commands -----------------------------------------------------------------------------------


@dataclass
class Job:
    src: str
    dst: str | None


def _jobs(paths: list[str], out_dir: Path | None, suffix: str) -> list[Job]:
    """Pairs inputs with outputs: IN OUT for one file, or DIR/<stem><suffix> for each input with
    -o DIR."""
    if out_dir is None:
        if len(paths) != 2:
            raise CliError("give IN OUT, or several inputs with -o DIR")
        return [Job(paths[0], paths[1])]
    if str(out_dir) == STDIO:
        raise CliError("-o takes a directory; for standard output give IN -")
    if STDIO in paths:
        raise CliError("standard input (-) needs an output path: give - OUT")
    jobs = []
    for p in paths:
        path = Path(p)
        name = (path.stem if path.suffix in (".npy", STREAM_SUFFIX) else path.name) + suffix
        jobs.append(Job(p, str(out_dir / name)))
    seen: dict[str, str] = {}
    for j in jobs:
        assert j.dst is not None
        if j.dst in seen:
            raise CliError(f"{seen[j.dst]} and {j.src} would both be written to {j.dst}")
        seen[j.dst] = j.src
    return jobs


def _outputs(jobs: list[Job], force: bool) -> Outputs:
    inputs: dict[Identity, str] = {}
    for j in jobs:
        ident = identity(j.src)
        if ident is not None:
            inputs.setdefault(ident, label(j.src))
    return Outputs(force, inputs, notice=lambda text: print(f"{PROG}: {text}", file=sys.stderr))


def _params(args: argparse.Namespace) -> CodingParams:
    try:
        return CodingParams.checked(args.step, tuple(args.blocksize), args.levels, args.order, args.threads)
    except (TypeError, ValueError) as exc:
        raise CliError(str(exc)) from None


def _compress_one(job: Job, params: CodingParams, out: Outputs) -> str:
    assert job.dst is not None
    out.check(job.dst)
    with open_input(job.src) as src:
        a = coding_input(load_npy(src), params)
    stream = params.encode(a)
    out.write(job.dst, lambda f: write_chunks(f, stream))
    return f"{a.shape[0]} x {a.shape[1]} {a.dtype}, {_size(a.nbytes)} -> {_size(len(stream))} (ratio {a.nbytes / len(stream):.2f})"


def _decompress_one(job: Job, params: CodingParams, limits: Limits, out: Outputs) -> str:
    assert job.dst is not None
    out.check(job.dst)
    with open_input(job.src) as src:
        data, info = read_stream(src, limits)
    a = decode_stream(data, params.threads)
    out.write(job.dst, lambda f: write_npy(f, a))
    return f"{info.rows} x {info.cols} {info.dtype}, {_size(len(data))} -> {_size(a.nbytes)}"


def _run(jobs: list[Job], action: Callable[[Job], str], quiet: bool) -> int:
    failed = 0
    for i, job in enumerate(jobs, 1):
        progress = f"{job.src} -> {job.dst}" if job.dst is not None else job.src
        t0 = time.perf_counter()
        try:
            summary = action(job)
        except (KeyboardInterrupt, Stopped, SystemExit, GeneratorExit):
            raise
        except BaseException as exc:  # the module's internal failure derives from BaseException
            failed += 1
            _error(f"{label(job.src)}: {_describe(exc)}")
            continue
        if len(jobs) > 1 and not quiet:
            print(f"[{i}/{len(jobs)}] {progress}: {summary}, {time.perf_counter() - t0:.2f} s", file=sys.stderr)
    if failed and len(jobs) > 1:
        _error(f"{failed} of {len(jobs)} files failed")
    return 1 if failed else 0


def _prepare(args: argparse.Namespace, suffix: str) -> tuple[list[Job], Outputs]:
    jobs = _jobs(args.paths, args.out_dir, suffix)
    if sum(j.src == STDIO for j in jobs) > 1:
        raise CliError("standard input (-) can be read only once")
    if args.out_dir is not None:
        if args.out_dir.exists() and not args.out_dir.is_dir():
            raise CliError(f"{args.out_dir} is not a directory")
        args.out_dir.mkdir(parents=True, exist_ok=True)
    return jobs, _outputs(jobs, args.force)


def cmd_compress(args: argparse.Namespace) -> int:
    params = _params(args)
    jobs, out = _prepare(args, STREAM_SUFFIX)
    return _run(jobs, lambda j: _compress_one(j, params, out), args.quiet)


def cmd_decompress(args: argparse.Namespace) -> int:
    params = CodingParams(threads=args.threads)
    limits = Limits(args.max_samples, args.max_work)
    jobs, out = _prepare(args, ".npy")
    return _run(jobs, lambda j: _decompress_one(j, params, limits, out), args.quiet)


def cmd_info(args: argparse.Namespace) -> int:
    many = len(args.inputs) > 1
    if args.inputs.count(STDIO) > 1:
        raise CliError("standard input (-) can be read only once")

    def show(job: Job) -> str:
        with open_input(job.src) as src:
            info = StreamReader(src.file, src.size).info()
        if args.json:
            print(json.dumps({"file": job.src, **info.as_dict()}))
        else:
            if many:
                print(f"{job.src}:")
            print(format_info(info, indent="  " if many else ""))
        sys.stdout.flush()
        return ""

    return _run([Job(p, None) for p in args.inputs], show, quiet=True)


def format_info(info: StreamInfo, indent: str = "") -> str:
    sizes = info.payload_sizes
    if len(sizes) <= 8:
        payloads = ", ".join(str(n) for n in sizes) or "none"
    else:
        v = np.asarray(sizes)
        payloads = f"min {v.min()}, median {float(np.median(v)):g}, max {v.max()}"
    step = "-" if info.step is None else f"{info.step!r}"
    grid_r, grid_c = info.grid
    rows = [
        ("magic", info.magic.decode("ascii")),
        ("version", str(info.version)),
        ("kind", f"{info.kind} ({info.kind_name}, decodes to {info.dtype})"),
        ("step", step),
        ("shape", f"{info.rows} x {info.cols}"),
        ("block_rows", str(info.block_rows)),
        ("block_cols", str(info.block_cols)),
        ("levels", str(info.levels)),
        ("row_levels", str(info.row_levels)),
        ("order", str(info.order)),
        ("coef_bits", str(info.coef_bits)),
        ("coef_min", f"{info.coef_min!r}"),
        ("coef_max", f"{info.coef_max!r}"),
        ("remove_row_means", str(info.remove_row_means).lower()),
        ("parameter record", f"{info.param_record_length} bytes"),
        ("quantizer record", f"{info.quantizer_record_length} bytes"),
        ("blocks", f"{info.block_count} ({grid_r} x {grid_c} grid)"),
        ("payload bytes", payloads),
        ("block section", f"{info.section_length} bytes"),
        ("stream", f"{info.stream_bytes} bytes" + (f" + {info.trailing_bytes} trailing" if info.trailing_bytes else "")),
        ("decoded", f"{info.raw_bytes} bytes"),
        ("ratio", f"{info.ratio:.3f}"),
    ]
    width = max(len(k) for k, _ in rows) + 1
    return "\n".join(f"{indent}{k + ':':<{width}} {v}" for k, v in rows)


# ---- messages -----------------------------------------------------------------------------------


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def _describe(exc: BaseException) -> str:
    if isinstance(exc, CliError):
        return str(exc)
    if isinstance(exc, OSError):
        return exc.strerror or _one_line(exc)
    if is_internal_failure(exc):
        return f"corrupt Morvex stream: {_one_line(exc)}"
    if isinstance(exc, MemoryError):
        return "out of memory"
    return _one_line(exc)


def _error(message: str) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


def _size(n: int) -> str:
    return f"{n / 1e6:.1f} MB" if n >= 100_000 else f"{n} B"


# ---- argument parsing ---------------------------------------------------------------------------


def _count(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if v < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {v}")
    return v


def _ranged(lo: int, hi: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError(f"must be between {lo} and {hi}, got {v}")
        return v

    return parse


def _step(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    try:
        check_step(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return value


def build_parser() -> argparse.ArgumentParser:
    # allow_abbrev=False everywhere: a prefix of an option is an error, not that option
    # (--level 5 used to be taken as --levels 5).
    parser = argparse.ArgumentParser(
        prog=PROG,
        allow_abbrev=False,
        description="Compress 2-D int32 (lossless) and float64 (uniform step) .npy arrays into Morvex streams.",
        epilog="Threads: --threads 0 (the default) takes MORVEX_THREADS from the environment, else 1.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def io_args(p: argparse.ArgumentParser) -> None:
        p.add_argument("paths", nargs="+", metavar="PATH", help="IN OUT, or the inputs with -o DIR; - is standard input or output")
        p.add_argument("-o", "--out-dir", type=Path, metavar="DIR", help="write every output into DIR")
        p.add_argument("-f", "--force", action="store_true", help="replace existing outputs (regular files only)")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
        p.add_argument("--threads", type=_ranged(0, 1024), default=0, metavar="N", help="worker threads of the pool (default 0: MORVEX_THREADS, else 1)")

    c = sub.add_parser(
        "compress",
        help="compress .npy files",
        description="Compress .npy files (2-D int32 losslessly, float64 with --step) into Morvex streams.",
        usage=f"{PROG} compress [options] IN.npy OUT | IN.npy ... -o DIR",
        allow_abbrev=False,
    )
    io_args(c)
    c.add_argument("--step", type=_step, default=None, metavar="S", help="uniform quantizer step (float64 data)")
    c.add_argument(
        "--blocksize",
        type=_ranged(1, MAX_BLOCK),
        nargs=2,
        default=[1000, 1000],
        metavar=("R", "C"),
        help="rows and columns per block (default 1000 1000)",
    )
    c.add_argument("--levels", type=_ranged(0, MAX_LEVELS), default=1, metavar="L", help="wavelet levels (default 1)")
    c.add_argument("--order", type=_ranged(0, MAX_ORDER), default=1, metavar="P", help="prediction order (default 1)")
    c.set_defaults(func=cmd_compress)

    d = sub.add_parser(
        "decompress",
        help="decompress streams",
        description="Decompress Morvex streams into .npy files.",
        usage=f"{PROG} decompress [options] IN OUT.npy | IN ... -o DIR",
        epilog="A stream declares at most about 10,900 samples per byte, so a small stream can decode to a "
        "very large array; --max-samples and --max-work refuse such a stream from its header, before decoding.",
        allow_abbrev=False,
    )
    io_args(d)
    d.add_argument("--max-samples", type=_count, default=None, metavar="N", help="refuse streams of more than N samples")
    d.add_argument(
        "--max-work",
        type=_count,
        default=None,
        metavar="N",
        help="refuse streams whose decode costs more than N sample steps (samples x (order + 1))",
    )
    d.set_defaults(func=cmd_decompress)

    i = sub.add_parser(
        "info", help="show stream headers", description="Show every header field of Morvex streams.", allow_abbrev=False
    )
    i.add_argument("inputs", nargs="+", metavar="IN", help="streams; - is standard input")
    i.add_argument("--json", action="store_true", help="one JSON object per stream")
    i.set_defaults(func=cmd_info)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    with signals_handled():
        try:
            result: int = args.func(args)
            return result
        except CliError as exc:
            parser.exit(2, f"{PROG}: error: {exc}\n")
        except KeyboardInterrupt:
            _error("interrupted")
            return 128 + signal.SIGINT
        except Stopped as exc:
            _error(f"stopped by {exc}")
            return 128 + exc.signum
        except OSError as exc:  # creating the output directory
            _error(_describe(exc))
            return 1
