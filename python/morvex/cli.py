"""The `morvex` command: compress .npy files into Morvex streams, decompress them, show headers
and trailers, verify checksums.

    morvex FILE ...                   each FILE to FILE.mvx (--suffix), inputs kept (--rm removes them)
    morvex -d FILE.mvx ...            each back to FILE (.npy added where FILE does not end in it)
    morvex FILE -o OUT | -c           one input to OUT, or to standard output
    morvex FILE ... --output-dir DIR  the outputs into DIR
    morvex -t FILE ... | -l FILE ...  verify | info
    morvex [...] < IN > OUT           no FILE (or -): standard input to standard output

The subcommands stay, each with its own form:

    morvex compress IN.npy OUT [options]          one file ("-": standard input or output)
    morvex compress IN.npy                        IN.npy.mvx
    morvex compress A.npy B.npy ... -o DIR        several files: DIR/A.mvx, DIR/B.mvx, ...
    morvex decompress IN OUT.npy [--max-samples N] [--max-work N] [--legacy]
    morvex decompress A.mvx B.mvx ... -o DIR      several files: DIR/A.npy, DIR/B.npy, ...
    morvex info IN [IN ...] [--json] [--verify]
    morvex verify IN [IN ...] [--legacy]

Arrays go through the chunk layer (morvex._chunks), as in the codec adapters: every sample type
they take, any number of dimensions, missing values, layouts and the checksummed trailer, with the
settings checked by the one definition they share (morvex._coding.ChunkParams).

A line per file on standard error tells the sizes, the ratio and the time (the short form, unless
-q; the subcommands with several files or -o DIR). An output directory the run created is removed
again when every file failed. A file that fails is
reported in one line on standard error and the others still run; the exit status is then 1.
Usage errors exit with 2; SIGINT, SIGTERM and SIGHUP end a run with 128 + the signal's number.
Outputs are written as morvex._files describes: through a temporary file that is synced and
renamed into place, never over a link, a non-regular file, an input, or (without --force) an
existing file.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import os
import signal
import stat
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from morvex import __version__
from morvex._coding import (
    AUTO,
    DEFAULT_BLOCKSIZE,
    DEFAULT_COEF_RANGE,
    DEFAULT_MAX_SAMPLES,
    DEFAULT_MAX_WORK,
    LAYOUT_CHOICES,
    MAX_BLOCK,
    MAX_LEVELS,
    MAX_ORDER,
    MISSING_CHOICES,
    SAMPLE_TYPES,
    ChunkParams,
    check_step,
    chunk_info,
    decode_chunk,
    is_internal_failure,
)
from morvex._files import (
    STDIO,
    WRITE_CHUNK,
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
from morvex._streamfile import StreamReport, read_report
from morvex.streaminfo import StreamReader, read_stream_info

PROG = "morvex"
STREAM_SUFFIX = ".mvx"

__all__ = ["CliError", "build_parser", "format_info", "load_npy", "main"]


# ---- arrays in and out --------------------------------------------------------------------------

# The sample types a .npy input may hold (either byte order): those of the chunk layer. Integers
# are coded losslessly, floats with --step; coding_input maps a loaded array onto the coding.
INTEGERS = ", ".join(t.name for t in SAMPLE_TYPES if t.kind != "f")
FLOATS = " or ".join(t.name for t in SAMPLE_TYPES if t.kind == "f")


def _check_npy_header(shape: tuple[int, ...], dtype: np.dtype[Any]) -> None:
    if any(n < 0 for n in shape):
        raise CliError(f"broken .npy header (shape {shape})")
    if dtype.hasobject or dtype.newbyteorder("=") not in SAMPLE_TYPES:
        raise CliError(f"unsupported dtype {dtype}: expected {INTEGERS} (lossless), {FLOATS} (with --step)")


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


def coding_input(a: npt.NDArray[Any], params: ChunkParams) -> npt.NDArray[Any]:
    """The one place where a loaded array meets the coding: the array that `params` encodes, or
    a CliError that says, in the command's own terms, why this array and these options do not go
    together (ChunkParams checks the same again, in the adapters' terms)."""
    floating = a.dtype.kind == "f"
    if floating and params.step is None:
        raise CliError(f"{a.dtype} data needs --step (the uniform quantizer's step); integers are coded losslessly")
    if not floating and params.step is not None:
        raise CliError(
            f"--step applies to float64 and float32 data; this file is {a.dtype} and is coded losslessly without it"
        )
    if a.size == 0:
        raise CliError(f"the array is empty (shape {a.shape})")
    return a


def write_npy(f: BinaryIO, a: npt.NDArray[Any]) -> None:
    """The bytes np.save writes for `a` (in C order), in pieces (so that a signal is handled meanwhile)."""
    if not a.flags.c_contiguous:
        a = a.copy(order="C")  # (np.ascontiguousarray would make a 0-D array 1-D)
    np.lib.format.write_array_header_1_0(f, np.lib.format.header_data_from_array_1_0(a))
    write_chunks(f, a.data)


# ---- streams in -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Limits:
    """What a decode may cost at most, checked by the chunk layer on the header before anything is
    allocated; 0: no limit. `legacy`: streams without a trailer are read too."""

    max_samples: int = DEFAULT_MAX_SAMPLES
    max_work: int = DEFAULT_MAX_WORK
    legacy: bool = False


NO_TRAILER = (
    "the stream has no trailer: it ends at its block section, as a stream cut there does; streams "
    "written without one (by MorvexCoder, or before the trailer existed) are read with --legacy"
)
LEGACY_HELP = "also read streams without a trailer (MorvexCoder's, or written before the trailer existed)"


def read_stream(src: Input) -> bytes:
    """The bytes of a stream, with its frame checked (a broken one is told field by field). The
    header is read and checked first, so that bytes that are no stream (an endless pipe among
    them) are refused before the rest is read."""
    f = src.file
    if src.size is not None:  # a regular file: read the header, then the whole stream
        start = f.tell()
        StreamReader(f, src.size).header()
        f.seek(start)
        data = f.read()
    else:  # a pipe: what the header took is kept
        kept = bytearray()
        StreamReader(f, None, keep=kept).header()
        data = bytes(kept) + f.read()
    read_stream_info(data)
    return data


# ---- commands -----------------------------------------------------------------------------------


@dataclass
class Job:
    src: str
    dst: str | None


def _distinct(jobs: list[Job]) -> list[Job]:
    seen: dict[str, str] = {}
    for j in jobs:
        if j.dst is None or j.dst == STDIO:
            continue
        if j.dst in seen:
            raise CliError(f"{seen[j.dst]} and {j.src} would both be written to {j.dst}")
        seen[j.dst] = j.src
    return jobs


def output_name(path: str, decompress: bool, suffix: str = STREAM_SUFFIX) -> str:
    """The output of an input given without one: FILE -> FILE.mvx on compression; FILE.mvx ->
    FILE, and .npy added where FILE does not end in it, on decompression. Standard input goes to
    standard output."""
    if path == STDIO:
        return STDIO
    if not decompress:
        if path.endswith(suffix):
            raise CliError(f"{path} already ends in {suffix}; give -o FILE to compress it again")
        return path + suffix
    if not path.endswith(suffix) or len(Path(path).name) == len(suffix):
        raise CliError(f"{path} does not end in {suffix}; give -o FILE, or -c for standard output")
    stem = path[: -len(suffix)]
    return stem if stem.endswith(".npy") else stem + ".npy"


def _pair_jobs(args: argparse.Namespace, decompress: bool) -> list[Job]:
    """The subcommands' forms: IN OUT; IN alone (its output named as output_name says); or the
    inputs with -o DIR, written as DIR/<stem>.mvx or DIR/<stem>.npy."""
    paths: list[str] = args.paths
    out_dir: Path | None = args.out_dir
    if out_dir is None:
        if len(paths) == 1:
            return [Job(paths[0], output_name(paths[0], decompress))]
        if len(paths) != 2:
            raise CliError("give IN OUT, or several inputs with -o DIR")
        return [Job(paths[0], paths[1])]
    if str(out_dir) == STDIO:
        raise CliError("-o takes a directory; for standard output give IN -")
    if STDIO in paths:
        raise CliError("standard input (-) needs an output path: give - OUT")
    suffix = ".npy" if decompress else STREAM_SUFFIX
    jobs = []
    for p in paths:
        path = Path(p)
        name = (path.stem if path.suffix in (".npy", STREAM_SUFFIX) else path.name) + suffix
        jobs.append(Job(p, str(out_dir / name)))
    return _distinct(jobs)


def _named_jobs(args: argparse.Namespace, decompress: bool) -> list[Job]:
    """The short form: each FILE to FILE.mvx (or back), -o FILE for one input, --output-dir DIR
    for several, -c for standard output; no FILE or - is standard input, to standard output."""
    paths: list[str] = args.paths or [STDIO]
    if args.stdout and (args.output is not None or args.out_dir is not None):
        raise CliError("-c writes to standard output; it does not go with -o or --output-dir")
    if args.output is not None and args.out_dir is not None:
        raise CliError("give -o FILE for one input or --output-dir DIR, not both")
    if args.out_dir is not None and str(args.out_dir) == STDIO:
        raise CliError("--output-dir takes a directory; for standard output give -c")
    if args.output is not None:
        if len(paths) != 1:
            raise CliError("-o FILE names the output of one input; give --output-dir DIR for several")
        return [Job(paths[0], args.output)]
    if args.stdout and len(paths) > 1:
        raise CliError("-c writes one input to standard output; give --output-dir DIR for several")
    jobs = []
    for p in paths:
        if args.stdout:
            jobs.append(Job(p, STDIO))
        elif args.out_dir is not None:
            if p == STDIO:
                raise CliError("standard input (-) has no name to write into --output-dir: give -o FILE or -c")
            jobs.append(Job(p, str(args.out_dir / Path(output_name(p, decompress, args.suffix)).name)))
        else:
            jobs.append(Job(p, output_name(p, decompress, args.suffix)))
    return _distinct(jobs)


def _outputs(jobs: list[Job], force: bool) -> Outputs:
    inputs: dict[Identity, str] = {}
    for j in jobs:
        ident = identity(j.src)
        if ident is not None:
            inputs.setdefault(ident, label(j.src))
    return Outputs(force, inputs, notice=lambda text: print(f"{PROG}: {text}", file=sys.stderr))


def _params(args: argparse.Namespace) -> ChunkParams:
    """The settings of compress, checked as the adapters check theirs. With --auto, each of
    --blocksize, --levels and --order that is not given is chosen by the tuner. Settings that cost
    far more than the data are told on standard error, and used."""
    fallback = AUTO if args.auto else None
    blocksize = tuple(args.blocksize) if args.blocksize is not None else fallback or DEFAULT_BLOCKSIZE
    levels = args.levels if args.levels is not None else fallback or 1
    order = args.order if args.order is not None else fallback or 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            params = ChunkParams.checked(
                step=args.step,
                blocksize=blocksize,
                levels=levels,
                order=order,
                threads=args.threads,
                checksum=not args.no_checksum,
                missing=args.missing,
                layout=args.layout,
                format=args.format,
            )
        except (TypeError, ValueError) as exc:
            raise CliError(str(exc)) from None
    for w in caught:
        print(f"{PROG}: warning: {w.message}", file=sys.stderr)
    return params


def _check_written(dst: str, expected: bytes | memoryview) -> None:
    """Reads a written output back and compares it with what was meant to be written (for --rm:
    an input is removed only once its output is known to be whole)."""
    view = memoryview(expected).cast("B")
    with open(dst, "rb") as f:
        pos = 0
        while pos < len(view):
            piece = f.read(WRITE_CHUNK)
            if not piece or piece != view[pos : pos + len(piece)]:
                raise CliError(f"{dst} does not read back as written; the input is kept")
            pos += len(piece)
        if f.read(1):
            raise CliError(f"{dst} does not read back as written; the input is kept")


def _compress_one(job: Job, params: ChunkParams, out: Outputs, verbose: bool = False, check: bool = False) -> str:
    assert job.dst is not None
    out.check(job.dst)
    with open_input(job.src) as src:
        a = coding_input(load_npy(src), params)
    stream, (blocksize, levels, order, coef_range) = params.encode_tuned(a)
    out.write(job.dst, lambda f: write_chunks(f, stream))
    if check and job.dst != STDIO:
        _check_written(job.dst, stream)
    tuned = ""
    if verbose or AUTO in (params.blocksize, params.levels, params.order):
        what = "settings" if AUTO not in (params.blocksize, params.levels, params.order) else "tuned"
        tuned = f"; {what}: blocksize {blocksize[0]} x {blocksize[1]}, levels {levels}, order {order}"
        if coef_range != DEFAULT_COEF_RANGE:
            tuned += f", coefficients in [{coef_range[0]:g}, {coef_range[1]:g}]"
    if verbose:
        info = chunk_info(stream)
        tuned += f", layout {info['layout']}, checksum {info['checksum_algorithm'] or 'none'}"
    return f"{_shape(a.shape)} {a.dtype}, {_size(a.nbytes)} -> {_size(len(stream))} (ratio {a.nbytes / len(stream):.2f}{tuned})"


def _decompress_one(job: Job, threads: int, limits: Limits, out: Outputs, check: bool = False) -> str:
    assert job.dst is not None
    out.check(job.dst)
    with open_input(job.src) as src:
        data = read_stream(src)
    a = decode_chunk(
        data, max_samples=limits.max_samples, max_work=limits.max_work, legacy=limits.legacy, threads=threads
    )
    out.write(job.dst, lambda f: write_npy(f, a))
    if check and job.dst != STDIO:
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(a))
        _check_written(job.dst, header.getvalue() + np.ascontiguousarray(a).tobytes())
    return f"{_shape(a.shape)} {a.dtype}, {_size(len(data))} -> {_size(a.nbytes)} (ratio {a.nbytes / len(data):.2f})"


def _removing_inputs(action: Callable[[Job], str]) -> Callable[[Job], str]:
    """--rm: the input is removed once its output was written and read back whole."""

    def run(job: Job) -> str:
        summary = action(job)
        # Only a regular file is removed: a named pipe or a link's target is not the data.
        if stat.S_ISREG(os.lstat(job.src).st_mode):
            os.unlink(job.src)
            return summary + f"; removed {job.src}"
        return summary + f"; {job.src} kept (not a regular file)"

    return run


def _run(jobs: list[Job], action: Callable[[Job], str], show: bool, all_failed: Callable[[], None] | None = None) -> int:
    """Runs `action` on each job; with `show`, a line per file on standard error: [i/n] (with
    several), the input and output, the action's summary and the time taken. When every job
    fails, `all_failed` is called (it removes the output directory the run created)."""
    failed = 0
    for i, job in enumerate(jobs, 1):
        progress = f"{label(job.src)} -> {'standard output' if job.dst == STDIO else job.dst}" if job.dst is not None else job.src
        t0 = time.perf_counter()
        try:
            summary = action(job)
        except (KeyboardInterrupt, Stopped, SystemExit, GeneratorExit):
            raise
        except BaseException as exc:  # the modules' internal failures derive from BaseException
            failed += 1
            _error(f"{label(job.src)}: {_describe(exc)}")
            continue
        if show:
            count = f"[{i}/{len(jobs)}] " if len(jobs) > 1 else ""
            print(f"{count}{progress}: {summary}, {time.perf_counter() - t0:.2f} s", file=sys.stderr)
    if failed and len(jobs) > 1:
        _error(f"{failed} of {len(jobs)} files failed")
    if failed and failed == len(jobs) and all_failed is not None:
        all_failed()
    return 1 if failed else 0


def _make_out_dir(out_dir: Path) -> Callable[[], None]:
    """Creates DIR (and its missing parents) for the outputs; returns what removes those it
    created again, when they are still empty (every file failed)."""
    if out_dir.exists() and not out_dir.is_dir():
        raise CliError(f"{out_dir} is not a directory")
    created = []
    d = out_dir
    while not d.exists():
        created.append(d)
        if d.parent == d:
            break
        d = d.parent
    out_dir.mkdir(parents=True, exist_ok=True)

    def remove() -> None:
        for made in created:  # deepest first
            try:
                made.rmdir()
            except OSError:
                break

    return remove


def _prepare(args: argparse.Namespace, decompress: bool) -> tuple[list[Job], Outputs, Callable[[], None] | None]:
    jobs: list[Job] = args.jobs(args, decompress)
    if sum(j.src == STDIO for j in jobs) > 1:
        raise CliError("standard input (-) can be read only once")
    if getattr(args, "rm", False) and any(j.src == STDIO or j.dst == STDIO for j in jobs):
        raise CliError("--rm removes inputs after their output file is written: not with standard input or output")
    remove_dir = None if args.out_dir is None else _make_out_dir(args.out_dir)
    return jobs, _outputs(jobs, args.force), remove_dir


def _show(args: argparse.Namespace, jobs: list[Job]) -> bool:
    """Whether a line per file is printed: by the short form unless -q; by the subcommands with
    -o DIR or several files, unless -q."""
    if args.quiet:
        return False
    return bool(getattr(args, "short", False)) or args.out_dir is not None or len(jobs) > 1


def cmd_compress(args: argparse.Namespace) -> int:
    params = _params(args)
    jobs, out, remove_dir = _prepare(args, decompress=False)
    rm, verbose = getattr(args, "rm", False), getattr(args, "verbose", False)
    action = lambda j: _compress_one(j, params, out, verbose, check=rm)  # noqa: E731
    return _run(jobs, _removing_inputs(action) if rm else action, _show(args, jobs), remove_dir)


def cmd_decompress(args: argparse.Namespace) -> int:
    limits = Limits(args.max_samples, args.max_work, args.legacy)
    jobs, out, remove_dir = _prepare(args, decompress=True)
    rm = getattr(args, "rm", False)
    action = lambda j: _decompress_one(j, args.threads, limits, out, check=rm)  # noqa: E731
    return _run(jobs, _removing_inputs(action) if rm else action, _show(args, jobs), remove_dir)


def _reports(args: argparse.Namespace, verify: bool, show: Callable[[Job, StreamReport], None]) -> int:
    """Reads each input's frame and trailer (checking its checksum with `verify`) and shows it;
    an input whose checksum or trailer fails verification counts as failed, after it is shown, and
    so does one without a trailer unless --legacy is given."""
    legacy = args.legacy
    if args.inputs.count(STDIO) > 1:
        raise CliError("standard input (-) can be read only once")

    def one(job: Job) -> str:
        with open_input(job.src) as src:
            report = read_report(src, verify=verify, threads=args.threads)
        show(job, report)
        sys.stdout.flush()
        failure = None
        if verify:
            missing = NO_TRAILER if report.chunk is not None and not report.chunk["trailer"] and not legacy else None
            failure = report.problem or missing or report.checksum_failure
        if failure is not None:
            raise CliError(failure)
        return ""

    return _run([Job(p, None) for p in args.inputs], one, show=False)


def cmd_info(args: argparse.Namespace) -> int:
    many = len(args.inputs) > 1

    def show(job: Job, report: StreamReport) -> None:
        if args.json:
            d = {"file": job.src, **report.as_dict()}
            if args.verify:
                d["checksum_ok"] = report.checksum_ok
            print(json.dumps(d))
            return
        if many:
            print(f"{job.src}:")
        print(format_info(report, indent="  " if many else "", verified=args.verify))

    return _reports(args, args.verify, show)


def cmd_verify(args: argparse.Namespace) -> int:
    def show(job: Job, report: StreamReport) -> None:
        if report.problem is not None or report.checksum_ok is False:
            return  # told as an error
        if report.chunk is not None and not report.chunk["trailer"] and not args.legacy:
            return  # told as an error
        if report.checksum_ok is None:
            print(f"{label(job.src)}: no checksum (not verified)")
        else:
            assert report.chunk is not None
            print(f"{label(job.src)}: ok ({report.chunk['checksum_algorithm']} 0x{report.chunk['checksum']:08x})")

    return _reports(args, True, show)


SECTION_NAMES = {0x82: "sample type", 0x83: "layout", 0x84: "missing values"}


def format_info(report: StreamReport, indent: str = "", verified: bool = False) -> str:
    info = report.frame
    sizes = info.payload_sizes
    if len(sizes) <= 8:
        payloads = ", ".join(str(n) for n in sizes) or "none"
    else:
        v = np.asarray(sizes)
        payloads = f"min {v.min()}, median {float(np.median(v)):g}, max {v.max()}"
    step = "-" if info.step is None else f"{info.step!r}"
    grid_r, grid_c = info.grid
    if report.problem is None:
        stream = f"{info.length} bytes"
    else:
        stream = f"{info.stream_bytes} bytes + {info.trailing_bytes} trailing"
    rows = [
        ("magic", info.magic.decode("ascii")),
        ("version", str(info.version)),
        ("kind", f"{info.kind} ({info.kind_name}, decodes to {report.dtype.name})"),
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
        ("stream", stream),
        ("decoded", f"{report.raw_bytes} bytes"),
        ("ratio", f"{report.ratio:.3f}"),
        *_trailer_rows(report, verified),
    ]
    width = max(len(k) for k, _ in rows) + 1
    return "\n".join(f"{indent}{k + ':':<{width}} {v}" for k, v in rows)


def _trailer_rows(report: StreamReport, verified: bool) -> list[tuple[str, str]]:
    c = report.chunk
    if c is None:
        assert report.problem is not None
        return [("trailer", report.problem)]
    if c["trailer"]:
        names = [SECTION_NAMES.get(i, f"section {i}") for i in c["sections"]]
        if c["checksum_algorithm"] is not None:
            names.append("checksum")
        trailer = f"{report.frame.trailing_bytes} bytes: {', '.join(names)}"
    else:
        trailer = "none"
    not_recorded = " (not recorded)"
    layout = c["layout"] if c["fold_width"] is None else f"{c['layout']}, width {c['fold_width']}"
    checksum = "none"
    if c["checksum_algorithm"] is not None:
        value = f" 0x{c['checksum']:08x}" if c["checksum"] is not None else ""
        checksum = f"{c['checksum_algorithm']}{value}"
        if verified:
            checksum += ", verified" if report.checksum_ok else f", {report.checksum_failure}"
    return [
        ("trailer", trailer),
        ("sample type", c["dtype"] + ("" if c["type_recorded"] else not_recorded)),
        ("array shape", _shape(report.shape)),
        ("layout", layout + ("" if c["layout_recorded"] else not_recorded)),
        ("missing values", str(c["missing"])),
        ("checksum", checksum),
    ]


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


def _shape(shape: tuple[int, ...]) -> str:
    return " x ".join(str(n) for n in shape) if shape else "scalar (0-D)"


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


def _ranged_or_auto(lo: int, hi: int) -> Callable[[str], int | str]:
    ranged = _ranged(lo, hi)

    def parse(text: str) -> int | str:
        return AUTO if text == AUTO else ranged(text)

    return parse


LIMITS_EPILOG = (
    "A stream declares at most about 10,900 samples per byte, so a small stream can decode to a "
    "very large array; --max-samples and --max-work refuse such a stream from its header, before decoding "
    "(on by default; 0 lifts a limit)."
)


def _coding_args(p: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    """The coding settings of compression (the subcommand and the short form)."""
    p.add_argument("--step", type=_step, default=None, metavar="S", help="uniform quantizer step (float data)")
    p.add_argument(
        "--blocksize",
        type=_ranged(1, MAX_BLOCK),
        nargs=2,
        default=None,
        metavar=("R", "C"),
        help="rows and columns per block of the coded array (default 1000 1000)",
    )
    p.add_argument("--levels", type=_ranged_or_auto(0, MAX_LEVELS), default=None, metavar="L", help="wavelet levels, or auto (default 1)")
    p.add_argument("--order", type=_ranged_or_auto(0, MAX_ORDER), default=None, metavar="P", help="prediction order, or auto (default 1)")
    p.add_argument("--auto", action="store_true", help="choose --blocksize, --levels and --order (those not given) for the data")
    p.add_argument(
        "--layout",
        choices=LAYOUT_CHOICES,
        default="auto",
        help="auto (default): 1-D and thin arrays are laid out so that prediction runs along their long axis; "
        "plain: rows = the leading dimensions, columns = the last; fold, transpose: those layouts forced",
    )
    p.add_argument(
        "--missing",
        choices=MISSING_CHOICES,
        default="record",
        help="float data: record NaN and infinities and restore them exactly (default), or refuse them",
    )
    p.add_argument("--no-checksum", action="store_true", help="write no CRC32C of the stream (written by default)")
    p.add_argument(
        "--format",
        type=int,
        choices=(1, 2),
        default=1,
        help="stream format: 1 (default) or 2 (series blocks; --blocksize, --levels and --order do not apply)",
    )


def _limit_args(p: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    """The limits of decompression (the subcommand and the short form)."""
    p.add_argument(
        "--max-samples",
        type=_count,
        default=DEFAULT_MAX_SAMPLES,
        metavar="N",
        help=f"refuse streams of more than N samples (default {DEFAULT_MAX_SAMPLES} = 2^31; 0: no limit)",
    )
    p.add_argument(
        "--max-work",
        type=_count,
        default=DEFAULT_MAX_WORK,
        metavar="N",
        help="refuse streams whose decode costs more than N sample steps (samples x (order + 1); "
        f"default {DEFAULT_MAX_WORK} = 2^34; 0: no limit)",
    )
    p.add_argument("--legacy", action="store_true", help=LEGACY_HELP)


def build_parser() -> argparse.ArgumentParser:
    # allow_abbrev=False everywhere: a prefix of an option is an error, not that option
    # (--level 5 used to be taken as --levels 5).
    parser = argparse.ArgumentParser(
        prog=PROG,
        allow_abbrev=False,
        description=f"Compress .npy arrays of {INTEGERS} samples (lossless) and {FLOATS} samples (uniform step), "
        "of any number of dimensions, into Morvex streams; decompress, inspect and verify them.",
        epilog="Threads: --threads 0 (the default) takes MORVEX_THREADS from the environment, else 1.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def threads_arg(p: argparse.ArgumentParser) -> None:
        p.add_argument("--threads", type=_ranged(0, 1024), default=0, metavar="N", help="worker threads of the pool (default 0: MORVEX_THREADS, else 1)")

    def io_args(p: argparse.ArgumentParser) -> None:
        p.add_argument("paths", nargs="+", metavar="PATH", help="IN OUT, or the inputs with -o DIR; - is standard input or output")
        p.add_argument("-o", "--out-dir", type=Path, metavar="DIR", help="write every output into DIR")
        p.add_argument("-f", "--force", action="store_true", help="replace existing outputs (regular files only)")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
        p.add_argument("-v", "--verbose", action="store_true", help="also the coding settings in each file's line")
        keep = p.add_mutually_exclusive_group()
        keep.add_argument("-k", "--keep", action="store_true", help="keep the inputs (the default)")
        keep.add_argument("--rm", action="store_true", help="remove each input once its output is written and read back")
        threads_arg(p)

    c = sub.add_parser(
        "compress",
        help="compress .npy files",
        description=f"Compress .npy files into Morvex streams: {INTEGERS} losslessly, {FLOATS} with --step; "
        "any number of dimensions, either byte order.",
        usage=f"{PROG} compress [options] IN.npy OUT | IN.npy | IN.npy ... -o DIR",
        allow_abbrev=False,
    )
    io_args(c)
    _coding_args(c)
    c.set_defaults(func=cmd_compress, jobs=_pair_jobs)

    d = sub.add_parser(
        "decompress",
        help="decompress streams",
        description="Decompress Morvex streams into .npy files of the type and shape that were compressed; "
        "a stream's checksum is verified when it has one.",
        usage=f"{PROG} decompress [options] IN OUT.npy | IN.mvx | IN ... -o DIR",
        epilog=LIMITS_EPILOG,
        allow_abbrev=False,
    )
    io_args(d)
    _limit_args(d)
    d.set_defaults(func=cmd_decompress, jobs=_pair_jobs)

    i = sub.add_parser(
        "info",
        help="show stream headers and trailers",
        description="Show every header field of Morvex streams and their trailers (sample type, shape, layout, "
        "missing values, checksum), reading the header, the block lengths and the trailer only.",
        allow_abbrev=False,
    )
    i.add_argument("inputs", nargs="+", metavar="IN", help="streams; - is standard input")
    i.add_argument("--json", action="store_true", help="one JSON object per stream")
    i.add_argument("--verify", action="store_true", help="also verify the checksum (exit status 1 on a mismatch)")
    i.add_argument("--legacy", action="store_true", help="with --verify: " + LEGACY_HELP)
    threads_arg(i)
    i.set_defaults(func=cmd_info)

    v = sub.add_parser(
        "verify",
        help="verify stream checksums",
        description="Verify the checksum of Morvex streams, reading each once: 'IN: ok' for a checksum that "
        "holds, 'IN: no checksum (not verified)' for a stream written without one (exit status 0); a mismatch, "
        "a broken stream or one without a trailer (unless --legacy) is an error (exit status 1).",
        allow_abbrev=False,
    )
    v.add_argument("inputs", nargs="+", metavar="IN", help="streams; - is standard input")
    v.add_argument("--legacy", action="store_true", help=LEGACY_HELP)
    threads_arg(v)
    v.set_defaults(func=cmd_verify)
    return parser


SUBCOMMANDS = ("compress", "decompress", "info", "verify")


def build_short_parser() -> argparse.ArgumentParser:
    """The command's short form, as other compressors' command lines have it: `morvex FILE...`
    compresses each FILE to FILE.mvx, -d decompresses, -t tests, -l lists."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        allow_abbrev=False,
        usage=f"{PROG} [-d|-t|-l] [options] [FILE ...]   |   {PROG} {{{','.join(SUBCOMMANDS)}}} ...",
        description=f"Compress .npy arrays of {INTEGERS} samples (lossless) and {FLOATS} samples (--step), of "
        "any number of dimensions: each FILE into FILE.mvx, kept beside it. With no FILE, or -, standard input "
        "is read and standard output written. The subcommands compress, decompress, info and verify "
        f"('{PROG} compress --help') do the same in their own forms.",
        epilog="Threads: --threads 0 (the default) takes MORVEX_THREADS from the environment, else 1. "
        + LIMITS_EPILOG,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("paths", nargs="*", metavar="FILE", help=".npy files to compress, or streams with -d, -t, -l")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("-z", "--compress", dest="mode", action="store_const", const="compress", help="compress (the default)")
    mode.add_argument("-d", "--decompress", dest="mode", action="store_const", const="decompress",
                      help="decompress FILE.mvx into FILE (.npy added where FILE does not end in it)")
    mode.add_argument("-t", "--test", dest="mode", action="store_const", const="verify",
                      help="verify the checksums of the streams (as the verify subcommand)")
    mode.add_argument("-l", "--list", dest="mode", action="store_const", const="info",
                      help="show the streams' headers and trailers (as the info subcommand)")
    out = parser.add_argument_group("outputs")
    out.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    out.add_argument("-o", dest="output", metavar="FILE", help="the output file of the one input")
    out.add_argument("--output-dir", dest="out_dir", type=Path, metavar="DIR", help="write every output into DIR")
    out.add_argument("--suffix", default=STREAM_SUFFIX, metavar="SUF", help=f"suffix of the streams (default {STREAM_SUFFIX})")
    out.add_argument("-f", "--force", action="store_true", help="replace existing outputs (regular files only)")
    keep = out.add_mutually_exclusive_group()
    keep.add_argument("-k", "--keep", action="store_true", help="keep the inputs (the default)")
    keep.add_argument("--rm", action="store_true", help="remove each input once its output is written and read back")
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-v", "--verbose", action="store_true", help="also the coding settings in each file's line")
    talk.add_argument("-q", "--quiet", action="store_true", help="no line per file")
    parser.add_argument("--json", action="store_true", help="with -l: one JSON object per stream")
    parser.add_argument("--threads", type=_ranged(0, 1024), default=0, metavar="N",
                        help="worker threads of the pool (default 0: MORVEX_THREADS, else 1)")
    _coding_args(parser.add_argument_group("compression"))
    _limit_args(parser.add_argument_group("decompression"))
    parser.set_defaults(mode="compress", func=cmd_short, jobs=_named_jobs, short=True)
    return parser


def cmd_short(args: argparse.Namespace) -> int:
    if args.mode in ("info", "verify"):
        args.inputs = args.paths or [STDIO]
        args.verify = False
        return cmd_info(args) if args.mode == "info" else cmd_verify(args)
    if not (args.suffix.startswith(".") and len(args.suffix) > 1 and "/" not in args.suffix):
        raise CliError(f"--suffix takes a suffix such as {STREAM_SUFFIX}, got {args.suffix!r}")
    return cmd_decompress(args) if args.mode == "decompress" else cmd_compress(args)


def parse(argv: Sequence[str] | None = None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    """The parser of `argv` (the subcommands' when it starts with one, else the short form's) and
    what it parsed."""
    args = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser() if args and args[0] in SUBCOMMANDS else build_short_parser()
    return parser, parser.parse_args(args)


def main(argv: Sequence[str] | None = None) -> int:
    parser, args = parse(argv)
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
