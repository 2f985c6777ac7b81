"""The `morvex` command: compress .npy files into Morvex streams, decompress them, show headers.

    morvex compress IN.npy OUT [options]          one file
    morvex compress A.npy B.npy ... -o DIR        several files: DIR/A.mvx, DIR/B.mvx, ...
    morvex decompress IN OUT.npy                  one file
    morvex decompress A.mvx B.mvx ... -o DIR      several files: DIR/A.npy, DIR/B.npy, ...
    morvex info IN [IN ...] [--json]

With several inputs a line per file reports progress on standard error. A file that fails is
reported in one line on standard error and the others still run; the exit status is then 1.
Usage errors exit with 2. Outputs are written to a temporary file beside the target and renamed
into place, so a failed run leaves no partial file; an existing output is kept unless --force.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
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
from morvex.streaminfo import StreamInfo, read_stream_info

PROG = "morvex"
STREAM_SUFFIX = ".mvx"


class CliError(Exception):
    """A problem with one input, reported as one line."""


# ---- reading and writing files ------------------------------------------------------------------


def load_npy(path: Path) -> npt.NDArray[Any]:
    """Reads a .npy file holding a 2-D int32 or float64 array (either byte order), refusing
    anything else from its header before the data is read, and a header that declares more data
    than the file holds before anything is allocated for it."""
    with open(path, "rb") as f:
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
        if len(shape) != 2:
            raise CliError(f"expected a 2-D array, found shape {shape}")
        if min(shape) < 0:
            raise CliError(f"broken .npy header (shape {shape})")
        if dtype.hasobject or dtype.newbyteorder("=") not in (np.dtype(np.int32), np.dtype(np.float64)):
            raise CliError(f"unsupported dtype {dtype}: expected int32 (lossless) or float64 (with --step)")
        count = math.prod(shape)
        need = count * dtype.itemsize
        have = os.fstat(f.fileno()).st_size - f.tell()
        if have < need:
            raise CliError(f"truncated .npy file: the header declares {need} data bytes, {have} present")
        data = np.fromfile(f, dtype=dtype, count=count)
    a = data.reshape(shape[::-1]).T if fortran else data.reshape(shape)
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    return a


def write_atomic(path: Path, write: Callable[[BinaryIO], object], force: bool) -> None:
    """Writes through a temporary file in the target's directory, renamed over the target once
    complete; the temporary file is removed if anything fails."""
    if not force and (path.exists() or path.is_symlink()):
        raise CliError(f"{path} exists (use --force to overwrite)")
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


# ---- commands -----------------------------------------------------------------------------------


@dataclass
class Job:
    src: Path
    dst: Path | None


def _jobs(paths: list[Path], out_dir: Path | None, suffix: str) -> list[Job]:
    """Pairs inputs with outputs: IN OUT for one file, or DIR/<stem><suffix> for each input with
    -o DIR."""
    if out_dir is None:
        if len(paths) != 2:
            raise CliError("give IN OUT, or several inputs with -o DIR")
        return [Job(paths[0], paths[1])]
    jobs = [Job(p, out_dir / ((p.stem if p.suffix in (".npy", STREAM_SUFFIX) else p.name) + suffix)) for p in paths]
    seen: dict[Path, Path] = {}
    for j in jobs:
        assert j.dst is not None
        if j.dst in seen:
            raise CliError(f"{seen[j.dst]} and {j.src} would both be written to {j.dst}")
        seen[j.dst] = j.src
    return jobs


def _params(args: argparse.Namespace) -> CodingParams:
    try:
        return CodingParams.checked(args.step, tuple(args.blocksize), args.levels, args.order, args.threads)
    except (TypeError, ValueError) as exc:
        raise CliError(str(exc)) from None


def _compress_one(job: Job, args: argparse.Namespace, params: CodingParams) -> str:
    a = load_npy(job.src)
    if a.dtype == np.float64 and params.step is None:
        raise CliError("float64 data needs --step (the uniform quantizer's step); int32 is coded losslessly")
    if a.dtype == np.int32 and params.step is not None:
        raise CliError("--step applies to float64 data; this file is int32 and is coded losslessly without it")
    if a.size == 0:
        raise CliError(f"the array is empty (shape {a.shape})")
    stream = params.encode(a)
    assert job.dst is not None
    write_atomic(job.dst, lambda f: f.write(stream), args.force)
    return f"{a.shape[0]} x {a.shape[1]} {a.dtype}, {_size(a.nbytes)} -> {_size(len(stream))} (ratio {a.nbytes / len(stream):.2f})"


def _decompress_one(job: Job, args: argparse.Namespace, params: CodingParams) -> str:
    data = job.src.read_bytes()
    info = read_stream_info(data)  # a clear message for a broken frame before decoding
    a = decode_stream(data, params.threads)
    assert job.dst is not None
    write_atomic(job.dst, lambda f: np.lib.format.write_array(f, a, allow_pickle=False), args.force)
    return f"{info.rows} x {info.cols} {info.dtype}, {_size(len(data))} -> {_size(a.nbytes)}"


def _run(jobs: list[Job], action: Callable[[Job], str], quiet: bool) -> int:
    failed = 0
    for i, job in enumerate(jobs, 1):
        label = f"{job.src} -> {job.dst}" if job.dst is not None else str(job.src)
        t0 = time.perf_counter()
        try:
            summary = action(job)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:  # the module's internal failure derives from BaseException
            if isinstance(exc, (SystemExit, GeneratorExit)):
                raise
            failed += 1
            _error(f"{job.src}: {_describe(exc)}")
            continue
        if len(jobs) > 1 and not quiet:
            print(f"[{i}/{len(jobs)}] {label}: {summary}, {time.perf_counter() - t0:.2f} s", file=sys.stderr)
    if failed and len(jobs) > 1:
        _error(f"{failed} of {len(jobs)} files failed")
    return 1 if failed else 0


def cmd_compress(args: argparse.Namespace) -> int:
    params = _params(args)
    jobs = _jobs(args.paths, args.out_dir, STREAM_SUFFIX)
    if args.out_dir is not None:
        args.out_dir.mkdir(parents=True, exist_ok=True)
    return _run(jobs, lambda j: _compress_one(j, args, params), args.quiet)


def cmd_decompress(args: argparse.Namespace) -> int:
    params = CodingParams(threads=args.threads)
    jobs = _jobs(args.paths, args.out_dir, ".npy")
    if args.out_dir is not None:
        args.out_dir.mkdir(parents=True, exist_ok=True)
    return _run(jobs, lambda j: _decompress_one(j, args, params), args.quiet)


def cmd_info(args: argparse.Namespace) -> int:
    many = len(args.inputs) > 1

    def show(job: Job) -> str:
        info = read_stream_info(job.src.read_bytes())
        if args.json:
            print(json.dumps({"file": str(job.src), **info.as_dict()}))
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
        med = statistics.median(sizes)
        payloads = f"min {min(sizes)}, median {med:g}, max {max(sizes)}"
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
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Compress 2-D int32 (lossless) and float64 (uniform step) .npy arrays into Morvex streams.",
        epilog="Threads: --threads 0 (the default) takes MORVEX_THREADS from the environment, else 1.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def io_args(p: argparse.ArgumentParser) -> None:
        p.add_argument("paths", nargs="+", type=Path, metavar="PATH", help="IN OUT, or the inputs with -o DIR")
        p.add_argument("-o", "--out-dir", type=Path, metavar="DIR", help="write every output into DIR")
        p.add_argument("-f", "--force", action="store_true", help="overwrite existing outputs")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
        p.add_argument("--threads", type=_ranged(0, 1024), default=0, metavar="N", help="worker threads of the pool (default 0: MORVEX_THREADS, else 1)")

    c = sub.add_parser(
        "compress",
        help="compress .npy files",
        description="Compress .npy files (2-D int32 losslessly, float64 with --step) into Morvex streams.",
        usage=f"{PROG} compress [options] IN.npy OUT | IN.npy ... -o DIR",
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
    )
    io_args(d)
    d.set_defaults(func=cmd_decompress)

    i = sub.add_parser("info", help="show stream headers", description="Show every header field of Morvex streams.")
    i.add_argument("inputs", nargs="+", type=Path, metavar="IN")
    i.add_argument("--json", action="store_true", help="one JSON object per stream")
    i.set_defaults(func=cmd_info)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        result: int = args.func(args)
        return result
    except CliError as exc:
        parser.exit(2, f"{PROG}: error: {exc}\n")
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    except OSError as exc:  # creating the output directory
        _error(_describe(exc))
        return 1
