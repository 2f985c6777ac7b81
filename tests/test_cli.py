"""The command line (morvex.cli, `morvex`, `python -m morvex`) and the stream frame reader behind
`morvex info` (morvex.streaminfo)."""

import errno
import fcntl
import io
import itertools
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import streams
from helpers import child_env, python_command, wave_array
from morvex import _chunks, _files, _streamfile, cli, tune
from morvex.compute import MorvexCoder, Quantizer
from morvex.streaminfo import StreamFormatError, StreamReader, read_stream_info, stand_in
from streams import undetected_flips


@pytest.fixture
def run(capsys):
    """Runs the command in-process; returns (status, stdout, stderr)."""

    def result(*argv):
        try:
            status = cli.main(list(argv))
        except SystemExit as e:  # argparse usage errors and --version
            status = e.code
        out, err = capsys.readouterr()
        return status, out, err

    return result


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = wave_array(300, 420, amplitude=1500, period=23.0, drift=1 / 9, noise=20, integer_noise=True, offsets=20)
    np.save("a.npy", a)
    np.save("f.npy", a / 4.0)
    np.save("big_endian.npy", np.asfortranarray(a[:50, :60]).astype(">i4"))
    return {"a": a, "f": a / 4.0}


def test_compress_decompress_lossless(files, run):
    status, out, err = run("compress", "a.npy", "a.mvx", "--blocksize", "100", "128", "--levels", "2", "--order", "3")
    assert (status, out, err) == (0, "", "")
    stream = open("a.mvx", "rb").read()
    # The coder's stream, then the chunk layer's trailer.
    coded = MorvexCoder().encode(files["a"], Quantizer.Lossless(), blocksize=(100, 128), levels=2, order=3)
    assert stream.startswith(coded) and _chunks.info(stream)["container_size"] == len(coded)
    assert run("decompress", "a.mvx", "back.npy") == (0, "", "")
    back = np.load("back.npy")
    assert back.dtype == np.int32 and np.array_equal(back, files["a"])


def test_compress_format_2_decompress_info_verify(files, run):
    assert run("compress", "a.npy", "a2.mvx", "--format", "2") == (0, "", "")
    stream = open("a2.mvx", "rb").read()
    assert stream[4] == 2 and stream == _chunks.encode(files["a"], format=2)
    assert run("decompress", "a2.mvx", "back.npy") == (0, "", "")
    assert np.array_equal(np.load("back.npy"), files["a"])
    status, out, _ = run("info", "a2.mvx", "--json")
    d = json.loads(out)
    assert status == 0 and d["version"] == 2 and d["order"] == _chunks.info(stream)["order"]
    assert run("verify", "a2.mvx")[0] == 0
    assert run("compress", "a.npy", "a3.mvx", "--format", "3")[0] == 2  # argparse refuses it


def test_compress_uniform_and_byte_swapped_fortran_input(files, run):
    assert run("compress", "f.npy", "f.mvx", "--step", "0.125")[0] == 0
    assert run("decompress", "f.mvx", "f2.npy")[0] == 0
    back = np.load("f2.npy")
    assert back.dtype == np.float64 and np.abs(back - files["f"]).max() <= 0.0625
    assert run("compress", "big_endian.npy", "b.mvx")[0] == 0
    assert run("decompress", "b.mvx", "b2.npy")[0] == 0
    assert np.array_equal(np.load("b2.npy"), files["a"][:50, :60])


def test_several_files_into_a_directory_report_progress(files, run):
    status, out, err = run("compress", "a.npy", "big_endian.npy", "-o", "out")
    assert status == 0 and out == ""
    lines = err.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("[1/2] a.npy -> out/a.mvx: 300 x 420 int32, 0.5 MB -> ")
    assert lines[1].startswith("[2/2] big_endian.npy -> out/big_endian.mvx: 50 x 60 int32")
    status, out, err = run("decompress", "out/a.mvx", "out/big_endian.mvx", "-o", "back", "-q")
    assert (status, out, err) == (0, "", "")
    assert np.array_equal(np.load("back/a.npy"), files["a"])
    assert sorted(os.listdir("back")) == ["a.npy", "big_endian.npy"]


def decoded(path):
    return _chunks.decode(open(path, "rb").read())


@pytest.mark.parametrize(
    "argv, written, removed",
    [
        (["a.npy"], ["a.npy.mvx"], []),
        (["-z", "-k", "a.npy"], ["a.npy.mvx"], []),
        (["a.npy", "--suffix", ".mv"], ["a.npy.mv"], []),
        (["a.npy", "-o", "x.bin"], ["x.bin"], []),
        (["a.npy", "big_endian.npy", "--output-dir", "d/e"], ["d/e/a.npy.mvx", "d/e/big_endian.npy.mvx"], []),
        (["a.npy", "--rm"], ["a.npy.mvx"], ["a.npy"]),
        (["f.npy", "--step", "0.25", "--levels", "2"], ["f.npy.mvx"], []),
        # The subcommand's forms: one input named as above, IN OUT, -o DIR with stems.
        (["compress", "a.npy"], ["a.npy.mvx"], []),
        (["compress", "a.npy", "o.mvx"], ["o.mvx"], []),
        (["compress", "a.npy", "big_endian.npy", "-o", "d"], ["d/a.mvx", "d/big_endian.mvx"], []),
        (["compress", "a.npy", "-o", "d", "--rm"], ["d/a.mvx"], ["a.npy"]),
    ],
)
def test_compression_outputs(files, run, argv, written, removed):
    arrays = {n: np.load(n) for n in ("a.npy", "big_endian.npy", "f.npy")}
    status, out, err = run(*argv)
    assert (status, out) == (0, ""), err
    for path in written:
        stem = os.path.basename(path).split(".")[0] + ".npy"
        source = stem if stem in arrays else next(a for a in argv if a.endswith(".npy"))
        got, want = decoded(path), arrays[source]
        assert got.dtype == want.dtype.newbyteorder("=") and got.shape == want.shape
        assert np.abs(got.astype(np.float64) - want).max() <= (0.125 if "--step" in argv else 0)
    assert {n for n in ("a.npy", "big_endian.npy", "f.npy") if not os.path.exists(n)} == set(removed)


@pytest.mark.parametrize(
    "argv, written, removed",
    [
        (["-d", "s.mvx"], "s.npy", False),
        (["--decompress", "t.npy.mvx"], "t.npy", False),
        (["-d", "s.mvx", "-o", "x.out"], "x.out", False),
        (["-d", "s.mvx", "--output-dir", "d"], "d/s.npy", False),
        (["-d", "s.mvx", "--rm"], "s.npy", True),
        (["-d", "s.mv", "--suffix", ".mv"], "s.npy", False),
        (["decompress", "s.mvx"], "s.npy", False),
        (["decompress", "s.mvx", "o.npy"], "o.npy", False),
        (["decompress", "s.mvx", "-o", "d"], "d/s.npy", False),
    ],
)
def test_decompression_outputs(files, run, argv, written, removed):
    stream = _chunks.encode(files["a"])
    for name in ("s.mvx", "t.npy.mvx", "s.mv"):
        open(name, "wb").write(stream)
    status, out, err = run(*argv)
    assert (status, out) == (0, ""), err
    assert np.array_equal(np.load(written), files["a"])
    assert os.path.exists(argv[1]) != removed


def test_standard_input_and_output_in_the_short_form(files):
    c = morvex("-q", input=open("a.npy", "rb").read())  # no FILE: standard input to standard output
    assert (c.returncode, c.stderr) == (0, b"") and c.stdout == _chunks.encode(files["a"])
    open("s.mvx", "wb").write(c.stdout)
    d = morvex("-d", "-c", "s.mvx")
    npy = io.BytesIO()
    np.save(npy, files["a"])
    assert d.returncode == 0 and d.stdout == npy.getvalue()
    assert re.fullmatch(r"s\.mvx -> standard output: 300 x 420 int32, [\d.]+ M?B -> 0\.5 MB \(ratio \d+\.\d\d\), "
                        r"\d+\.\d\d s\n", d.stderr.decode())


@pytest.mark.parametrize(
    "flags, line",
    [
        ([], r"a\.npy -> a\.npy\.mvx: 300 x 420 int32, 0\.5 MB -> [\d.]+ M?B \(ratio \d+\.\d\d\), \d+\.\d\d s$"),
        (["-v"], r"\(ratio \d+\.\d\d; settings: blocksize 1000 x 1000, levels 1, order 1, layout plain, "
                 r"checksum crc32c\), \d+\.\d\d s$"),
        (["-q"], None),
    ],
)
def test_a_line_per_file(files, run, flags, line):
    status, out, err = run("a.npy", *flags)
    assert (status, out) == (0, "")
    if line is None:
        assert err == ""
    else:
        assert len(err.splitlines()) == 1 and re.search(line, err), err


def test_test_and_list_are_verify_and_info(files, run):
    assert run("a.npy", "-q")[0] == 0
    status, out, _ = run("-t", "a.npy.mvx")
    assert status == 0 and re.fullmatch(r"a\.npy\.mvx: ok \(crc32c 0x[0-9a-f]{8}\)\n", out)
    assert run("--list", "a.npy.mvx")[1] == run("info", "a.npy.mvx")[1]
    assert json.loads(run("-l", "--json", "a.npy.mvx")[1])["shape"] == [300, 420]
    data = bytearray(open("a.npy.mvx", "rb").read())
    data[200] ^= 1
    open("bad.mvx", "wb").write(data)
    status, _, err = run("--test", "bad.mvx")
    assert status == 1 and "checksum mismatch" in err


@pytest.mark.parametrize(
    "argv, left",
    [
        (["x64.npy", "c64.npy", "--output-dir", "new/sub"], []),
        (["compress", "x64.npy", "-o", "new/sub"], []),
        (["x64.npy", "--output-dir", "old/sub"], []),  # "old" was there before: it stays
        (["x64.npy", "a.npy", "--output-dir", "new"], ["new"]),  # a file was written: kept
    ],
)
def test_an_output_directory_made_for_files_that_all_failed_is_removed(files, run, argv, left):
    _corrupt_files()
    os.mkdir("old")
    status, _, err = run(*argv)
    assert status == 1 and "unsupported dtype int64" in err
    assert sorted(n for n in ("new", "old") if os.path.exists(n)) == sorted(left + ["old"])
    assert not os.path.exists("old/sub")


@pytest.mark.parametrize("kind", ["fifo", "link"])
def test_rm_removes_regular_files_only(files, run, kind):
    if kind == "fifo":
        source("pipe", open("a.npy", "rb").read(), "in.npy")
    else:
        os.symlink("a.npy", "in.npy")
    status, _, err = run("in.npy", "--rm", "-o", "x.mvx")
    assert status == 0 and "in.npy kept (not a regular file)" in err
    assert os.path.lexists("in.npy") and os.path.exists("a.npy")
    assert np.array_equal(decoded("x.mvx"), files["a"])


def test_rm_keeps_an_input_whose_output_is_not_whole(files, run, monkeypatch):
    def short_write(f, data):
        f.write(bytes(memoryview(data)[:-1]))

    with monkeypatch.context() as m:
        m.setattr(cli, "write_chunks", short_write)
        status, _, err = run("a.npy", "--rm")
    assert status == 1 and "a.npy.mvx does not read back as written; the input is kept" in err
    assert os.path.exists("a.npy")
    assert run("a.npy", "--rm", "-q")[0] == 1  # the output exists now: refused, input kept
    assert os.path.exists("a.npy")


def test_python_dash_m_and_console_script(files, run):
    out = subprocess.run([sys.executable, "-m", "morvex", "compress", "a.npy", "m.mvx"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    script = shutil.which("morvex", path=os.path.dirname(sys.executable)) or shutil.which("morvex")
    assert script is not None, "the morvex console script is not installed"
    out = subprocess.run([script, "info", "m.mvx"], capture_output=True, text=True)
    assert out.returncode == 0 and "shape:            300 x 420" in out.stdout
    out = subprocess.run([script, "info", "missing.mvx"], capture_output=True, text=True)
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr == "morvex: error: missing.mvx: No such file or directory\n"


def _corrupt_files():
    np.save("x64.npy", np.zeros((4, 4), np.int64))
    np.save("c64.npy", np.zeros((2, 2, 2), np.complex64))
    np.save("empty.npy", np.zeros((0, 3), np.int32))
    np.save("nan.npy", np.array([[1.0, np.nan]]))
    np.save("obj.npy", np.array([[1, "a"]], dtype=object), allow_pickle=True)
    with open("text.npy", "w") as f:
        f.write("hello")
    header = "{'descr': '<i4', 'fortran_order': False, 'shape': (-1, 4), }".ljust(117) + "\n"
    with open("negative.npy", "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + bytes(64))
    full = open("a.npy", "rb").read()
    with open("cut.npy", "wb") as f:
        f.write(full[: len(full) // 2])
    stream = MorvexCoder().encode(np.load("a.npy"), Quantizer.Lossless(), blocksize=(100, 100))
    with open("cut.mvx", "wb") as f:
        f.write(stream[: len(stream) - 10])
    with open("magic.mvx", "wb") as f:
        f.write(b"XORV" + stream[4:])
    with open("short.mvx", "wb") as f:
        f.write(b"MORV\x01")  # raises the module's internal failure if decoded directly
    with open("tail.mvx", "wb") as f:
        f.write(stream + b"tail")  # bytes after the block section that are no trailer
    # A frame that is intact but whose block payload is garbage: only decoding finds out.
    info = read_stream_info(stream)
    body = bytearray(stream)
    start = info.length - info.section_length + 8
    body[start : start + 40] = b"\xff" * 40
    with open("garbage.mvx", "wb") as f:
        f.write(bytes(body))


@pytest.mark.parametrize(
    "argv, message",
    [
        (["compress", "missing.npy", "o.mvx"], "missing.npy: No such file or directory"),
        (["compress", "f.npy", "o.mvx"], "f.npy: float64 data needs --step"),
        (["compress", "a.npy", "o.mvx", "--step", "0.5"],
         "a.npy: --step applies to float64 and float32 data; this file is int32 and is coded losslessly"),
        (["compress", "x64.npy", "o.mvx"], "x64.npy: unsupported dtype int64: expected int8, uint8, int16, uint16, "
         "int32, uint32 (lossless), float32 or float64 (with --step)"),
        (["compress", "c64.npy", "o.mvx"], "c64.npy: unsupported dtype complex64"),
        (["compress", "empty.npy", "o.mvx"], "empty.npy: the array is empty (shape (0, 3))"),
        (["compress", "nan.npy", "o.mvx", "--step", "0.5", "--missing", "refuse"],
         "nan.npy: cannot code NaN or infinite samples (missing values are refused)"),
        (["compress", "obj.npy", "o.mvx"], "obj.npy: unsupported dtype object"),
        (["compress", "text.npy", "o.mvx"], "text.npy: not a .npy file"),
        (["compress", "cut.npy", "o.mvx"], "cut.npy: truncated .npy file: the header declares 504000 data bytes"),
        (["compress", "a.npy", "f.npy"], "f.npy exists (use --force to overwrite)"),
        (["compress", "a.npy", "nodir/o.mvx"], "a.npy: cannot write nodir/o.mvx: No such file or directory"),
        (["compress", "negative.npy", "o.mvx"], "negative.npy: broken .npy header (shape (-1, 4))"),
        (["decompress", "cut.mvx", "o.npy"], "cut.mvx: stream ends inside the block section: "),
        (["decompress", "magic.mvx", "o.npy"], "magic.mvx: bad magic b'XORV'"),
        (["decompress", "short.mvx", "o.npy"], "short.mvx: stream ends inside the parameter record length"),
        (["decompress", "garbage.mvx", "o.npy"], "garbage.mvx: "),
        (["decompress", "tail.mvx", "o.npy"], "tail.mvx: corrupt trailer: 4 bytes after the block section, too few"),
        (["verify", "tail.mvx"], "tail.mvx: corrupt trailer: 4 bytes after the block section, too few"),
        (["decompress", "a.npy", "o.npy"], "a.npy: bad magic"),
        (["info", "cut.mvx"], "cut.mvx: stream ends inside the block section"),
        (["info", "a.npy"], "a.npy: bad magic"),
        (["info", "."], ".: cannot read a directory (only regular files and pipes)"),
        (["decompress", ".", "o.npy"], ".: cannot read a directory"),
    ],
)
def test_bad_input_gives_one_line_and_status_1(files, argv, message, run):
    _corrupt_files()
    status, out, err = run(*argv)
    assert status == 1
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("morvex: error: ") and message in err, err
    assert not os.path.exists("o.mvx") and not os.path.exists("o.npy")
    assert [f for f in os.listdir() if "morvex-tmp" in f] == []


def test_internal_failure_from_the_decoder_gives_one_line(files, monkeypatch, run):
    # A decoder that fails with the BaseException-derived internal failure (a bug; the one class of
    # morvex.compute and the chunk layer) still ends in one line and status 1.
    failure = type("InternalFailure", (BaseException,), {"__module__": "morvex.compute"})

    def failing(data, **expect):
        raise failure("stream ends early")

    monkeypatch.setattr(cli, "decode_chunk", failing)
    run("compress", "a.npy", "a.mvx")
    status, out, err = run("decompress", "a.mvx", "o.npy")
    assert status == 1 and err.startswith("morvex: error: a.mvx: corrupt Morvex stream: ") and err.count("\n") == 1


def test_one_bad_file_among_several_does_not_stop_the_others(files, run):
    _corrupt_files()
    status, _, err = run("compress", "a.npy", "x64.npy", "big_endian.npy", "-o", "out")
    assert status == 1
    lines = err.splitlines()
    assert lines[0].startswith("[1/3] a.npy")
    assert lines[1].startswith("morvex: error: x64.npy: unsupported dtype int64")
    assert lines[2].startswith("[3/3] big_endian.npy")
    assert lines[3] == "morvex: error: 1 of 3 files failed"
    assert sorted(os.listdir("out")) == ["a.mvx", "big_endian.mvx"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["compress", "a.npy", "b.npy", "c.npy"], "give IN OUT, or several inputs with -o DIR"),
        (["compress", "a.npy", "x/a.npy", "-o", "out"], "a.npy and x/a.npy would both be written to out/a.mvx"),
        (["compress", "a.npy", "o", "--blocksize", "0", "5"], "must be between 1 and 65535, got 0"),
        (["compress", "a.npy", "o", "--levels", "256"], "must be between 0 and 255, got 256"),
        (["compress", "a.npy", "o", "--order", "x"], "not an integer: 'x'"),
        (["compress", "a.npy", "o", "--step", "abc"], "not a number: 'abc'"),
        (["compress", "f.npy", "o", "--step", "0"], "step must be a positive finite number"),
        (["compress", "f.npy", "o", "--step", "nan"], "step must be a positive finite number"),
        (["compress", "a.npy", "-d"], "unrecognized arguments: -d"),
        # The short form.
        (["a.npy", "f.npy", "-o", "x.mvx"], "-o FILE names the output of one input; give --output-dir DIR for several"),
        (["a.npy", "-o", "x.mvx", "--output-dir", "d"], "give -o FILE for one input or --output-dir DIR, not both"),
        (["a.npy", "-c", "-o", "x.mvx"], "-c writes to standard output; it does not go with -o or --output-dir"),
        (["a.npy", "f.npy", "-c"], "-c writes one input to standard output"),
        (["-", "--output-dir", "d"], "standard input (-) has no name to write into --output-dir"),
        (["a.npy", "--output-dir", "-"], "--output-dir takes a directory; for standard output give -c"),
        (["-d", "a.npy"], "a.npy does not end in .mvx; give -o FILE, or -c for standard output"),
        (["-d", "x.mvx", "--suffix", "mvx"], "--suffix takes a suffix such as .mvx, got 'mvx'"),
        (["a.npy", "--rm", "-c"], "--rm removes inputs after their output file is written"),
        (["a.npy", "--rm", "-k"], "not allowed with argument"),
        (["-d", "-t", "a.npy"], "not allowed with argument"),
        (["a.npy", "-v", "-q"], "not allowed with argument"),
        (["a.npy", "--level", "5"], "unrecognized arguments: --level 5"),
        # No option is taken for a longer one it abbreviates.
        (["compress", "a.npy", "o", "--level", "5"], "unrecognized arguments: --level 5"),
        (["compress", "a.npy", "o", "--forc"], "unrecognized arguments: --forc"),
        (["decompress", "a.mvx", "o.npy", "--max-sample", "9"], "unrecognized arguments: --max-sample 9"),
        (["info", "a.mvx", "--js"], "unrecognized arguments: --js"),
        (["decompress", "a.mvx", "o.npy", "--max-samples", "-1"], "must be 0 or more, got -1"),
        (["compress", "-", "b.npy", "-o", "out"], "standard input (-) needs an output path: give - OUT"),
        (["compress", "a.npy", "-o", "-"], "-o takes a directory; for standard output give IN -"),
        (["info", "-", "-"], "standard input (-) can be read only once"),
    ],
)
def test_usage_errors_exit_2(files, argv, message, run):
    status, out, err = run(*argv)
    assert status == 2 and message in err and "Traceback" not in err
    assert sorted(os.listdir()) == ["a.npy", "big_endian.npy", "f.npy"]


def test_force_overwrites_atomically(files, run):
    assert run("compress", "a.npy", "o.mvx")[0] == 0
    assert run("compress", "a.npy", "o.mvx", "--levels", "3")[0] == 1
    os.chmod("o.mvx", 0o600)
    assert run("compress", "a.npy", "o.mvx", "--levels", "3", "--force")[0] == 0
    assert read_stream_info(open("o.mvx", "rb").read()).levels == 3
    assert stat.S_IMODE(os.stat("o.mvx").st_mode) == 0o600  # the replaced file's permissions


def test_info_prints_every_header_field(files, run):
    run("compress", "f.npy", "f.mvx", "--step", "0.1", "--blocksize", "100", "200", "--levels", "2", "--order", "4")
    status, out, err = run("info", "f.mvx")
    assert status == 0 and err == ""
    fields = dict(line.split(":", 1) for line in out.splitlines())
    fields = {k: v.strip() for k, v in fields.items()}
    size = os.path.getsize("f.mvx")
    assert fields["magic"] == "MORV"
    assert fields["version"] == "1"
    assert fields["kind"] == "1 (Uniform, decodes to float64)"
    assert fields["step"] == "0.10000000149011612"
    assert fields["shape"] == "300 x 420"
    assert (fields["block_rows"], fields["block_cols"]) == ("100", "200")
    assert (fields["levels"], fields["row_levels"], fields["order"]) == ("2", "2", "4")
    assert (fields["coef_bits"], fields["coef_min"], fields["coef_max"]) == ("8", "-1.5", "1.5")
    assert fields["remove_row_means"] == "true"
    assert fields["blocks"] == "9 (3 x 3 grid)"
    assert fields["payload bytes"].startswith("min ") and ", median " in fields["payload bytes"]
    assert fields["stream"] == f"{size} bytes"
    assert fields["decoded"] == f"{300 * 420 * 8} bytes"
    assert fields["ratio"] == f"{300 * 420 * 8 / size:.3f}"

    status, out, _ = run("info", "f.mvx", "--json")
    d = json.loads(out)
    assert d["file"] == "f.mvx" and d["kind_name"] == "Uniform" and len(d["payload_sizes"]) == 9


def test_info_lists_payloads_of_few_blocks_and_trailing_bytes(files, run):
    stream = MorvexCoder().encode(files["a"], Quantizer.Lossless(), blocksize=(300, 210))
    open("a.mvx", "wb").write(stream + b"tail")
    status, out, _ = run("info", "a.mvx")
    info = read_stream_info(open("a.mvx", "rb").read())
    assert status == 0
    assert f"payload bytes:    {info.payload_sizes[0]}, {info.payload_sizes[1]}\n" in out
    assert f"stream:           {info.stream_bytes} bytes + 4 trailing\n" in out
    # info describes what a decode would refuse; verify refuses it.
    assert out.endswith("trailer:          corrupt trailer: 4 bytes after the block section, too few for a footer\n")


# ---- outputs that are never clobbered, inputs that are only read as far as needed ---------------


def temporaries(directory="."):
    return sorted(n for n in os.listdir(directory) if _files.TEMP_MARK in n)


def snapshot(path):
    """What a refused run must leave as it was: the kind of file, a link's target, the bytes."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return "link", os.readlink(path)
    if stat.S_ISREG(st.st_mode):
        return "file", open(path, "rb").read()
    return stat.S_IFMT(st.st_mode), None


def morvex(*args, **kw):
    """The command in a child process, its output as bytes."""
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([sys.executable, "-m", "morvex", *args], stderr=subprocess.PIPE, timeout=120, **kw)


class Feeder(threading.Thread):
    """Writes `chunks` into the FIFO at `path` once a reader has opened it, and stops when the
    reader closes it or at the deadline, so that a test cannot hang or fill the memory whatever
    the reader does. `written` counts the bytes the reader took."""

    def __init__(self, path, chunks, deadline=60.0):
        super().__init__(daemon=True)
        self.path, self.chunks, self.end = path, chunks, time.monotonic() + deadline
        self.written = 0
        self.start()

    def run(self):
        while True:
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:  # ENXIO: no reader yet
                if e.errno != errno.ENXIO or time.monotonic() > self.end:
                    return
                time.sleep(0.005)
        os.set_blocking(fd, True)
        try:
            for chunk in self.chunks:
                view = memoryview(chunk)
                while view and time.monotonic() < self.end:
                    n = os.write(fd, view)
                    self.written += n
                    view = view[n:]
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)


@pytest.fixture
def target(files):
    """Makes o.mvx one kind of file (and, for a link, what it points to)."""
    made = []

    def make(kind):
        if kind == "file":
            open("o.mvx", "wb").write(b"keep")
        elif kind == "link":
            open("target.mvx", "wb").write(b"keep")
            os.symlink("target.mvx", "o.mvx")
        elif kind == "dangling link":
            os.symlink("nowhere.mvx", "o.mvx")
        elif kind == "link to a directory":
            os.mkdir("d")
            os.symlink("d", "o.mvx")
        elif kind == "FIFO":
            os.mkfifo("o.mvx")
        elif kind == "directory":
            os.mkdir("o.mvx")
        elif kind == "socket":
            sock = socket.socket(socket.AF_UNIX)
            sock.bind("o.mvx")
            made.append(sock)

    yield make
    for sock in made:
        sock.close()


LINK = "o.mvx is a symbolic link; morvex does not write through links (name the file it points to)"


@pytest.mark.parametrize(
    "kind, force, message",
    [
        ("file", False, "o.mvx exists (use --force to overwrite)"),
        ("link", True, LINK),
        ("dangling link", True, LINK),
        ("link to a directory", True, LINK),
        ("FIFO", True, "o.mvx is a FIFO (named pipe), not a regular file; to write into it, give - as the output "
         "and redirect standard output to it"),
        ("directory", True, "o.mvx is a directory (use -o DIR to write into it)"),
        ("socket", True, "o.mvx is a socket, not a regular file; morvex replaces regular files only"),
    ],
)
@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_outputs_that_are_not_replaced(target, run, kind, force, message, command):
    src = "a.npy"
    if command == "decompress":
        run("compress", "a.npy", "a.mvx")
        src = "a.mvx"
    target(kind)
    before = {name: snapshot(name) for name in os.listdir()}
    status, out, err = run(command, src, "o.mvx", *(["--force"] if force else []))
    assert (status, out, err) == (1, "", f"morvex: error: {src}: {message}\n")
    assert {name: snapshot(name) for name in os.listdir()} == before  # the link, its target, nothing new


@pytest.mark.parametrize(
    "argv, setup, kept",
    [
        (["compress", "a.npy", "a.npy", "--force"], None, "a.npy"),
        (["compress", "in.npy", "a.npy", "--force"], lambda: os.symlink("a.npy", "in.npy"), "a.npy"),
        (["compress", "a.npy", "hard.npy", "--force"], lambda: os.link("a.npy", "hard.npy"), "a.npy"),
        (["compress", "a.npy", "here/a.npy", "--force"], lambda: os.symlink(".", "here"), "a.npy"),
        (["decompress", "a.mvx", "a.mvx", "--force"], None, "a.mvx"),
        (["decompress", "a.npy", "-o", ".", "--force"], None, "a.npy"),
    ],
    ids=["same name", "input through a link", "hard link", "output through a directory link", "decompress",
         "-o DIR"],
)
def test_an_input_is_never_written_over(files, run, argv, setup, kept):
    run("compress", "a.npy", "a.mvx")
    if setup:
        setup()
    before = open(kept, "rb").read()
    status, _, err = run(*argv)
    assert status == 1 and "is the same file as the input" in err, err
    assert open(kept, "rb").read() == before and temporaries() == []


def test_dash_is_standard_input_and_output(files):
    coded = MorvexCoder().encode(files["a"], Quantizer.Lossless(), blocksize=(100, 100))
    c = morvex("compress", "-", "-", "--blocksize", "100", "100", input=open("a.npy", "rb").read())
    stream = c.stdout
    assert (c.returncode, c.stderr) == (0, b"") and stream.startswith(coded)
    assert stream == _chunks.encode(files["a"], blocksize=(100, 100))
    b = morvex("compress", "-", "-", input=open("big_endian.npy", "rb").read())  # Fortran order, big-endian
    assert b.stdout == _chunks.encode(files["a"][:50, :60])

    npy = io.BytesIO()
    np.save(npy, files["a"])
    for given, legacy in ((stream, ()), (coded, ("--legacy",))):  # with the trailer, and a stream without one
        d = morvex("decompress", "-", "-", *legacy, input=given)
        assert (d.returncode, d.stderr, d.stdout) == (0, b"", npy.getvalue())

    i = morvex("info", "-", "--json", input=stream)
    info = json.loads(i.stdout)
    trailer = len(stream) - len(coded)
    assert (info["file"], info["rows"], info["trailing_bytes"], info["length"]) == ("-", 300, trailer, len(stream))
    frame = read_stream_info(stream).as_dict()
    del frame["ratio"]  # info's is that of the whole stream, trailer included
    assert {k: info[k] for k in frame} == frame


def test_dash_refusals(files):
    run_ = morvex("compress", "a.npy", "a.mvx")
    assert run_.returncode == 0
    try:
        master, slave = os.openpty()
    except OSError as e:
        pytest.skip(f"no pseudo-terminal here: {e.strerror}")
    try:
        tty_in = morvex("info", "-", stdin=slave)
        tty_out = morvex("decompress", "a.mvx", "-", stdout=slave)
    finally:
        os.close(master)
        os.close(slave)
    assert tty_in.stderr == b"morvex: error: standard input: cannot read a terminal (only regular files and pipes)\n"
    assert tty_out.stderr == b"morvex: error: a.mvx: standard output is a terminal; redirect it to a file or a pipe\n"
    before = open("a.mvx", "rb").read()
    with open("a.mvx", "ab") as appended:
        same = morvex("decompress", "a.mvx", "-", stdout=appended)
    assert same.stderr == b"morvex: error: a.mvx: standard output is the input a.mvx (the same file)\n"
    assert open("a.mvx", "rb").read() == before
    assert (tty_in.returncode, tty_out.returncode, same.returncode) == (1, 1, 1)

    # A reader that stops early: one line, no traceback from the interpreter's exit.
    p = subprocess.Popen([sys.executable, "-m", "morvex", "decompress", "a.mvx", "-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    assert p.stdout.read(10) == b"\x93NUMPY\x01\x00v\x00"
    p.stdout.close()
    assert p.stderr.read() == b"morvex: error: a.mvx: standard output was closed before the output was complete\n"
    assert p.wait(timeout=60) == 1


def test_a_device_is_not_read(files, run):
    try:
        os.mknod("null", stat.S_IFCHR | 0o600, os.makedev(1, 3))  # reads as empty: a read would show
    except OSError as e:
        pytest.skip(f"cannot make a device node here: {e.strerror}")
    for argv in (["info", "null"], ["compress", "null", "o.mvx"], ["decompress", "null", "o.npy"]):
        assert run(*argv) == (1, "", "morvex: error: null: cannot read a character device (only regular files and pipes)\n")


def test_info_of_a_file_reads_its_header_and_block_lengths_only(files, run):
    run("compress", "a.npy", "a.mvx", "--blocksize", "30", "42")
    size = os.path.getsize("a.mvx")
    trailer = size - _chunks.info(open("a.mvx", "rb").read())["container_size"]
    with open("a.mvx", "r+b") as f:
        f.truncate(size + (1 << 30))  # a gigabyte after the stream, sparse
    tracemalloc.start()
    status, out, err = run("info", "a.mvx")
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert (status, err) == (0, "")
    assert "blocks:           100 (10 x 10 grid)\n" in out and f"+ {trailer + (1 << 30)} trailing" in out
    assert "trailer:          corrupt trailer: " in out
    assert peak < 4 << 20, peak


def test_info_of_a_pipe_reads_it_in_bounded_memory(files, run):
    run("compress", "a.npy", "a.mvx")
    stream = open("a.mvx", "rb").read()
    os.mkfifo("pipe")
    tail = 64 << 20
    writer = Feeder("pipe", itertools.chain([stream], itertools.repeat(bytes(1 << 20), tail >> 20)))
    tracemalloc.start()
    status, out, err = run("info", "pipe", "--json")
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    writer.join(60)
    trailer = len(stream) - _chunks.info(stream)["container_size"]
    assert (status, err) == (0, "") and json.loads(out)["trailing_bytes"] == trailer + tail
    assert json.loads(out)["trailer_error"].startswith("corrupt trailer: ")
    assert peak < 8 << 20, peak


def test_info_of_an_endless_pipe_stops_at_the_header(files, run):
    os.mkfifo("zeros")
    writer = Feeder("zeros", itertools.repeat(bytes(1 << 16), 4096))  # 256 MB at the most
    status, out, err = run("info", "zeros")
    writer.join(60)
    assert (status, out) == (1, "") and err.startswith("morvex: error: zeros: bad magic b'\\x00\\x00\\x00\\x00'")
    assert writer.written < 16 << 20  # the reader closed the pipe long before the end


@pytest.mark.parametrize(
    "option, value, message",
    [
        ("--max-samples", 126000 - 1, "the stream declares 126000 samples, more than the limit of 125999 "
                                      "(max_samples, --max-samples: raise it, or lift it with 0)"),
        ("--max-samples", 126000, None),
        ("--max-samples", 0, None),
        ("--max-work", 5 * 126000 - 1,
         "decoding the stream costs 630000 sample steps (300 x 420 samples x (order 4 + 1)), more than the limit "
         "of 629999 (max_work, --max-work: raise it, or lift it with 0)"),
        ("--max-work", 5 * 126000, None),
    ],
)
def test_decompress_limits(files, run, option, value, message):
    run("compress", "a.npy", "a.mvx", "--order", "4")
    status, out, err = run("decompress", "a.mvx", "o.npy", option, str(value))
    if message is None:
        assert status == 0 and np.array_equal(np.load("o.npy"), files["a"])
    else:
        assert (status, out, err) == (1, "", f"morvex: error: a.mvx: {message}\n") and not os.path.exists("o.npy")


@pytest.mark.parametrize("source", ["file", "pipe"])
def test_a_small_stream_declaring_a_huge_array_is_refused_from_its_header(files, run, monkeypatch, source):
    # One block of 65535 x 65535 samples whose rows carry no bits: 17 GB of int32 from 393 KB, the
    # most samples a stream byte can declare (the worst case README.md gives).
    stream = streams.minimal_block_stream(65535, 65535)
    assert 10_900 < 65535**2 / len(stream) < 11_000
    if source == "file":
        open("huge.mvx", "wb").write(stream)
    else:
        os.mkfifo("huge.mvx")
        writer = Feeder("huge.mvx", [stream])
    # Refused without any flag, by the default limit, from its header (nothing is decoded).
    status, out, err = run("decompress", "huge.mvx", "o.npy", "--legacy")
    assert (status, out) == (1, "") and "declares 4294836225 samples, more than the limit of 2147483648" in err
    assert not os.path.exists("o.npy")
    if source == "pipe":
        writer.join(60)


def test_output_is_synced_before_it_is_renamed_and_its_directory_after(files, run, monkeypatch):
    events = []
    real = os.fsync, os.replace, os.link

    def fsync(fd):
        events.append("sync directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "sync file")
        real[0](fd)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", lambda a, b: (events.append("rename"), real[1](a, b)))
    monkeypatch.setattr(os, "link", lambda a, b: (events.append("link"), real[2](a, b)))
    assert run("compress", "a.npy", "o.mvx")[0] == 0
    assert events == ["sync file", "link", "sync directory"]  # a link: no name made meanwhile is replaced
    events.clear()
    assert run("compress", "a.npy", "o.mvx", "--force")[0] == 0
    assert events == ["sync file", "rename", "sync directory"]


@pytest.mark.parametrize("where", ["write", "fsync"])
def test_full_disk_in_process(files, run, monkeypatch, where):
    def full(*args):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    if where == "write":
        monkeypatch.setattr(cli, "write_chunks", lambda f, data: (f.write(data[:1000]), f.flush(), full()))
    else:
        monkeypatch.setattr(os, "fsync", full)
    open("o.mvx", "wb").write(b"old")
    status, out, err = run("compress", "a.npy", "o.mvx", "--force")
    assert (status, out, err) == (1, "", "morvex: error: a.npy: no space left on device while writing o.mvx\n")
    assert open("o.mvx", "rb").read() == b"old" and temporaries() == []


@pytest.mark.parametrize("command, src", [("compress", "noise.npy"), ("decompress", "zeros.mvx")])
def test_full_disk(files, tmp_path, command, src):
    # A 256 KB tmpfs, mounted in a mount namespace of the child's own (needs root and unshare).
    np.save("noise.npy", np.random.default_rng(0).integers(-2**30, 2**30, (400, 400), dtype=np.int32))
    open("zeros.mvx", "wb").write(_chunks.encode(np.zeros((1000, 1000), np.int32)))
    small = tmp_path / "small"
    small.mkdir()
    script = ('mount -t tmpfs -o size=256k morvex-test "$1" || exit 99; "$2" -m morvex "$3" "$4" "$1/out"; '
              'echo "status $?"; ls -A "$1"')
    if shutil.which("unshare") is None:
        pytest.skip("no unshare command")
    child = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(small),
                            sys.executable, command, src], capture_output=True, text=True, timeout=120)
    if child.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs in a private mount namespace here: {child.stderr.strip()}")
    assert child.stdout == "status 1\n"  # and nothing left on the small disk
    assert child.stderr == f"morvex: error: {src}: no space left on device while writing {small}/out\n"


# A child that runs the command and stalls in its first fsync, the output's own, after writing it.
STALLED = """
    import os, signal, sys, time
    from morvex import cli
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as in a terminal, whatever the parent ignores
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    real = os.fsync
    def stall(fd):
        os.fsync = real
        print("writing", flush=True)
        time.sleep(120)
    os.fsync = stall
    sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.fixture
def stalled():
    """Starts the command in a STALLED child; a child still running at the end is killed."""
    children = []

    def start(*argv):
        child = subprocess.Popen(python_command(STALLED) + list(argv), env=child_env(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        children.append(child)
        watchdog = threading.Timer(120, child.kill)
        watchdog.start()
        line = child.stdout.readline()
        watchdog.cancel()
        assert line == "writing\n", child.stderr.read() if child.poll() is not None else "no output"
        return child

    yield start
    for child in children:
        child.kill()
        child.communicate()


@pytest.mark.parametrize(
    "signum, status, message",
    [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "stopped by SIGTERM"),
     (signal.SIGHUP, 129, "stopped by SIGHUP")],
)
def test_a_signal_while_writing_removes_the_temporary_file(files, stalled, signum, status, message):
    child = stalled("compress", "a.npy", "o.mvx")
    assert len(temporaries()) == 1
    child.send_signal(signum)
    _, err = child.communicate(timeout=60)
    assert (child.returncode, err) == (status, f"morvex: error: {message}\n")
    assert temporaries() == [] and not os.path.exists("o.mvx")


def test_a_killed_run_leaves_a_temporary_file_that_the_next_run_removes(files, run, stalled):
    child = stalled("compress", "a.npy", "o.mvx")
    left = temporaries()
    assert len(left) == 1 and left[0].startswith(f".o.mvx.morvex-tmp-{child.pid}-")
    # While its writer lives, another run into the same directory leaves it alone.
    assert run("compress", "a.npy", "other.mvx") == (0, "", "") and temporaries() == left
    child.kill()
    child.communicate(timeout=60)
    assert temporaries() == left
    status, _, err = run("compress", "a.npy", "again.mvx")
    assert (status, err) == (0, f"morvex: removed ./{left[0]}, a temporary file left by an interrupted run\n")
    assert temporaries() == [] and not os.path.exists("o.mvx")


DEAD = 2**31 - 1  # above any pid_max


@pytest.mark.parametrize(
    "name, age, locked, removed",
    [
        (f".o.mvx.morvex-tmp-{DEAD}-0123abcd", 0, False, True),
        (f".o.mvx.morvex-tmp-{os.getpid()}-0123abcd", 0, False, False),
        (f".o.mvx.morvex-tmp-{os.getpid()}-0123abcd", 2 * 86400, False, True),  # the PID was reused
        (f".o.mvx.morvex-tmp-{DEAD}-0123abcd", 0, True, False),  # a writer in another PID namespace
        (f".o.mvx.{DEAD}.tmp", 0, False, False),  # not a name this command makes
    ],
    ids=["writer gone", "writer alive", "alive but untouched for two days", "locked", "another name"],
)
def test_which_temporary_files_are_stale(files, run, name, age, locked, removed):
    open(name, "wb").write(b"partial")
    if age:
        os.utime(name, (time.time() - age,) * 2)
    os.symlink("a.npy", f".x.morvex-tmp-{DEAD}-89abcdef")  # a link named like one is never touched
    with open(name, "rb") as holder:
        if locked:
            fcntl.flock(holder, fcntl.LOCK_EX)
        status, _, err = run("compress", "a.npy", "new.mvx")
    assert status == 0
    assert os.path.exists(name) != removed and ("removed" in err) == removed
    assert os.path.islink(f".x.morvex-tmp-{DEAD}-89abcdef") and os.path.exists("a.npy")



# ---- sample types, shapes, missing values and the trailer ---------------------------------------

TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"]
STEP = 0.01


def typed(dtype, shape):
    """Samples of `dtype` in `shape`, the type's extremes among them; floats are a wave of a few
    hundred steps."""
    t = np.dtype(dtype)
    n = int(np.prod(shape))
    if t.kind == "f":
        return (np.sin(np.arange(n) / 7.0) * 3).astype(t).reshape(shape)
    lo, hi = np.iinfo(t).min, np.iinfo(t).max
    return np.linspace(lo, hi, n).round().astype(t)[np.random.default_rng(n).permutation(n)].reshape(shape)


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("shape, order, layout", [
    ((6, 10), "<", "plain"), ((600,), "<", "fold"), ((3, 4, 50), ">F", "plain"), ((500, 3), "<", "transpose"),
    ((), "<", "plain"),
], ids=["2-D", "1-D", "3-D big-endian Fortran", "thin", "0-D"])
def test_every_type_round_trips(tmp_path, monkeypatch, run, dtype, shape, order, layout):
    monkeypatch.chdir(tmp_path)
    a = typed(dtype, shape)
    stored = a.astype(a.dtype.newbyteorder(">")) if ">" in order else a
    np.save("in.npy", np.asfortranarray(stored) if "F" in order else stored)
    step = ["--step", str(STEP)] if a.dtype.kind == "f" else []
    assert run("compress", "in.npy", "in.mvx", *step) == (0, "", "")
    assert run("decompress", "in.mvx", "out.npy") == (0, "", "")
    back = np.load("out.npy")
    assert back.dtype == a.dtype and back.shape == a.shape
    if a.dtype.kind == "f":
        assert np.abs(back.astype(float) - a).max() <= STEP / 2 * (1 + 1e-6) + np.finfo(a.dtype).eps * 4
    else:
        np.testing.assert_array_equal(back, a)
    info = _chunks.info(open("in.mvx", "rb").read())
    assert (info["dtype"], info["shape"], info["layout"], info["checksum_algorithm"]) == (dtype, shape, layout, "crc32c")


def missing_array(dtype):
    """A float wave with NaNs of several payloads (and signs) and infinities, at the edges and inside."""
    t = np.dtype(dtype)
    a = (np.cos(np.arange(4 * 700) / 11.0) * 5).astype(t).reshape(4, 700)
    bits = a.view(np.uint32 if t.itemsize == 4 else np.uint64)
    nan = np.array(np.nan, t).view(bits.dtype)
    sign = bits.dtype.type(1 << (8 * t.itemsize - 1))
    bits[0, :5] = nan
    bits[1, 100] = nan | 0x1234 | sign
    bits[2, 7:9] = nan | 1
    a[3, -1], a[3, 300] = np.inf, -np.inf
    return a


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_nan_payloads_and_infinities_come_back_bit_for_bit(tmp_path, monkeypatch, run, dtype):
    monkeypatch.chdir(tmp_path)
    a = missing_array(dtype)
    np.save("m.npy", a)
    assert run("compress", "m.npy", "m.mvx", "--step", "0.001")[0] == 0
    assert run("decompress", "m.mvx", "back.npy")[0] == 0
    back = np.load("back.npy")
    finite = np.isfinite(a)
    np.testing.assert_array_equal(back[~finite].view(np.uint8), a[~finite].view(np.uint8))
    assert np.abs(back[finite].astype(float) - a[finite]).max() <= 0.0005 * (1 + 1e-6) + np.finfo(a.dtype).eps * 8
    status, out, _ = run("info", "m.mvx")
    assert status == 0 and f"missing values:   {(~finite).sum()}\n" in out
    status, _, err = run("compress", "m.npy", "r.mvx", "--step", "0.001", "--missing", "refuse")
    assert status == 1 and "cannot code NaN or infinite samples (missing values are refused)" in err
    assert not os.path.exists("r.mvx")


def small_stream(tmp_path, *options):
    """A small float32 stream with missing values, from the command line with `options`."""
    np.save(tmp_path / "s.npy", missing_array("float32")[:2, :8])
    assert cli.main(["compress", str(tmp_path / "s.npy"), str(tmp_path / "s.mvx"), "--step", "0.01", "--force",
                     *options]) == 0
    return (tmp_path / "s.mvx").read_bytes()


def test_every_single_bit_flip_is_refused_by_verify_and_decompress_or_decodes_to_the_original(tmp_path, monkeypatch,
                                                                                               capsys):
    monkeypatch.chdir(tmp_path)
    stream = small_stream(tmp_path)
    # The commands as parsed once (parsing costs more than the rest of a run of this size).
    verify = cli.build_parser().parse_args(["verify", "x.mvx"])
    decompress = cli.build_parser().parse_args(["decompress", "x.mvx", "x.npy", "--force"])

    def decode(s):
        open("x.mvx", "wb").write(s)
        verified, decompressed = verify.func(verify), decompress.func(decompress)
        assert verified == decompressed, capsys.readouterr()  # never one refused without the other
        if decompressed:
            raise ValueError()
        return np.load("x.npy")

    # Only flips of the checksum section's id into an unknown skippable one pass (see test_chunks.py);
    # verify then finds no checksum.
    assert undetected_flips(stream, decode, decode(stream)) <= 7


def source(kind, data, path="stream.mvx"):
    """`data` given as a regular file or through a FIFO; returns the path to read."""
    if kind == "file":
        open(path, "wb").write(data)
    else:
        os.mkfifo(path)
        Feeder(path, [data])
    return path


@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_verify(tmp_path, monkeypatch, run, kind):
    monkeypatch.chdir(tmp_path)
    stream = small_stream(tmp_path)
    crc = _chunks.info(stream)["checksum"]
    damaged = bytearray(stream)
    damaged[_chunks.info(stream)["container_size"] - 2] ^= 0x20  # inside the last block payload
    bare = small_stream(tmp_path, "--no-checksum")
    coded = MorvexCoder().encode(files_array(), Quantizer.Lossless())  # no trailer at all
    cases = [
        (stream, 0, f"P: ok (crc32c 0x{crc:08x})\n", ""),
        (bytes(damaged), 1, "", "morvex: error: P: checksum mismatch\n"),
        (bare, 0, "P: no checksum (not verified)\n", ""),
        (coded, 1, "", f"morvex: error: P: {cli.NO_TRAILER}\n"),
        (coded, 0, "P: no checksum (not verified)\n", "", "--legacy"),
        (stream[:-1], 1, "", "morvex: error: P: corrupt trailer: no footer magic at the end\n"),
        (stream[: _chunks.info(stream)["container_size"]], 1, "", f"morvex: error: P: {cli.NO_TRAILER}\n"),  # trailer cut off
    ]
    for i, (data, status, out, err, *flags) in enumerate(cases):
        path = source(kind, data, f"{i}.mvx")
        assert run("verify", path, *flags) == (status, out.replace("P", path), err.replace("P", path)), i
    if kind == "file":  # several at once: each has its line, and one failure fails the run
        status, out, err = run("verify", "0.mvx", "1.mvx", "2.mvx")
        assert status == 1 and out.count("\n") == 2 and "1 of 3 files failed" in err


def files_array():
    return wave_array(20, 30, amplitude=100, noise=5, integer_noise=True)


@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_info_shows_the_trailer(tmp_path, monkeypatch, run, kind):
    monkeypatch.chdir(tmp_path)
    a = missing_array("float32").reshape(-1)  # 1-D: folded
    np.save("m.npy", a)
    assert run("compress", "m.npy", "m.mvx", "--step", "0.01")[0] == 0
    stream = open("m.mvx", "rb").read()
    want = _chunks.info(stream)
    trailer = len(stream) - want["container_size"]
    status, out, err = run("info", source(kind, stream))
    assert (status, err) == (0, "")
    assert out.endswith(
        f"trailer:          {trailer} bytes: sample type, layout, missing values, checksum\n"
        "sample type:      float32\n"
        f"array shape:      {a.size}\n"
        f"layout:           fold, width {want['fold_width']}\n"
        f"missing values:   {(~np.isfinite(a)).sum()}\n"
        f"checksum:         crc32c 0x{want['checksum']:08x}\n"
    )
    assert "kind:             1 (Uniform, decodes to float32)\n" in out and f"decoded:          {a.nbytes} bytes\n" in out
    os.remove("stream.mvx")
    status, out, _ = run("info", source(kind, stream), "--json", "--verify")
    d = json.loads(out)
    assert status == 0 and (d["dtype"], d["shape"], d["layout"], d["fold_width"], d["missing"]) == (
        "float32", [a.size], "fold", want["fold_width"], want["missing"])
    assert (d["trailer"], d["trailer_sections"], d["checksum"], d["checksum_ok"]) == (True, [0x82, 0x83, 0x84],
                                                                                      want["checksum"], True)
    assert d["raw_bytes"] == a.nbytes and d["ratio"] == a.nbytes / len(stream)


def test_info_verify_and_streams_without_a_trailer(files, run):
    run("compress", "a.npy", "a.mvx")
    damaged = bytearray(open("a.mvx", "rb").read())
    damaged[200] ^= 1
    open("bad.mvx", "wb").write(damaged)
    status, out, err = run("info", "bad.mvx", "--verify")
    assert status == 1 and err == "morvex: error: bad.mvx: checksum mismatch\n"
    assert out.endswith(f", checksum mismatch\n") and "checksum:         crc32c 0x" in out
    open("old.mvx", "wb").write(MorvexCoder().encode(files["a"], Quantizer.Lossless()))
    assert run("info", "old.mvx", "--verify")[::2] == (1, f"morvex: error: old.mvx: {cli.NO_TRAILER}\n")
    status, out, err = run("info", "old.mvx", "--verify", "--legacy")
    assert (status, err) == (0, "")
    assert out.endswith("trailer:          none\nsample type:      int32 (not recorded)\narray shape:      300 x 420\n"
                        "layout:           plain (not recorded)\nmissing values:   0\nchecksum:         none\n")
    # --no-checksum: the rest of the trailer stays, and the stream decodes the same.
    assert run("compress", "a.npy", "bare.mvx", "--no-checksum") == (0, "", "")
    trailer = os.path.getsize("bare.mvx") - _chunks.info(open("bare.mvx", "rb").read())["container_size"]
    status, out, _ = run("info", "bare.mvx", "--verify")
    assert status == 0 and f"trailer:          {trailer} bytes: sample type, layout\n" in out
    assert out.endswith("checksum:         none\n")
    assert run("decompress", "bare.mvx", "bare.npy") == (0, "", "")
    np.testing.assert_array_equal(np.load("bare.npy"), files["a"])


@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_a_trailer_longer_than_a_pipe_keeps(tmp_path, monkeypatch, run, kind):
    # A regular file's trailer is read whole, found from its footer; a pipe keeps a bounded tail.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(_streamfile, "TAIL_LIMIT", 40)
    stream = small_stream(tmp_path)
    trailer = len(stream) - _chunks.info(stream)["container_size"]
    assert trailer > 40
    status, out, err = run("verify", source(kind, stream))
    if kind == "file":
        assert (status, err) == (0, "") and out.startswith("stream.mvx: ok")
    else:
        assert (status, out) == (1, "") and err == (f"morvex: error: stream.mvx: a trailer of {trailer} bytes, more than "
                                                    "the 40 bytes kept from a pipe; give the stream as a file\n")


@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_verify_reads_in_bounded_memory(tmp_path, monkeypatch, run, kind):
    monkeypatch.chdir(tmp_path)
    noise = np.random.default_rng(3).integers(-2**30, 2**30, (2000, 4000), dtype=np.int32)  # a 32 MB stream
    stream = _chunks.encode(noise)
    path = source(kind, stream)
    tracemalloc.start()
    status, out, err = run("verify", path)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert (status, err) == (0, "") and out.startswith("stream.mvx: ok")
    assert peak < (_streamfile.PIECE if kind == "file" else 0) + (6 << 20), peak


@pytest.mark.parametrize("argv, levels, order, blocksize", [
    ([], 1, 1, (1000, 1000)),
    (["--auto"], "auto", "auto", "auto"),
    (["--levels", "auto"], "auto", 1, (1000, 1000)),
    (["--auto", "--order", "3", "--blocksize", "500", "500"], "auto", 3, (500, 500)),
])
def test_auto_settings_are_the_tuners(tmp_path, monkeypatch, run, argv, levels, order, blocksize):
    monkeypatch.chdir(tmp_path)
    a = wave_array(120, 2000, amplitude=300, period=40.0, noise=3)
    np.save("a.npy", a)
    np.save("b.npy", a[:, ::-1])
    status, _, err = run("compress", "a.npy", "b.npy", "-o", "out", *argv)
    assert status == 0
    want = tune(a, blocksize=blocksize, levels=levels, order=order)
    stream = open("out/a.mvx", "rb").read()
    info = _chunks.info(stream)
    assert (info["levels"], info["order"]) == (want.levels, want.order)
    assert stream == _chunks.encode(a, blocksize=want.blocksize, levels=want.levels, order=want.order,
                                    coef_range=want.coef_range)
    tuned = f"; tuned: blocksize {want.blocksize[0]} x {want.blocksize[1]}, levels {want.levels}, order {want.order}"
    if want.coef_range != (-1.5, 1.5):
        tuned += f", coefficients in [{want.coef_range[0]:g}, {want.coef_range[1]:g}]"
    tuned += ")"
    assert (tuned in err.splitlines()[0]) == bool(argv)


def test_a_tuned_coefficient_range_is_reported_and_recorded(tmp_path, monkeypatch, run):
    monkeypatch.chdir(tmp_path)
    k = np.hanning(41)  # an oversampled trace: the tuner widens the taps' range
    trace = np.round(np.convolve(np.random.default_rng(0).normal(0, 2e4, 50000), k / k.sum(), "same")).astype(np.int32)
    np.save("t.npy", trace)
    np.save("u.npy", trace[::-1])  # two inputs: a progress line each
    status, _, err = run("compress", "t.npy", "u.npy", "--auto", "-o", "out")
    assert status == 0 and ", coefficients in [-2.5, 2.5])" in err
    stream = open("out/t.mvx", "rb").read()
    assert _chunks.info(stream)["coef_range"] == (-2.5, 2.5)
    np.testing.assert_array_equal(_chunks.decode(stream), trace)


# ---- the frame reader ---------------------------------------------------------------------------


def lossless_stream(shape=(20, 30), blocksize=(8, 16)):
    a = np.arange(np.prod(shape), dtype=np.int32).reshape(shape) % 97
    return MorvexCoder().encode(a, Quantizer.Lossless(), blocksize=blocksize)


def test_reader_matches_the_encoder():
    s = lossless_stream()
    info = read_stream_info(s)
    assert (info.rows, info.cols, info.block_rows, info.block_cols) == (20, 30, 8, 16)
    assert info.kind == 2 and info.step is None and info.dtype == "int32"
    assert info.block_count == 6 and info.grid == (3, 2)
    assert info.length == len(s) and info.trailing_bytes == 0
    assert 4 + sum(4 + n for n in info.payload_sizes) == info.section_length


def test_reader_reads_longer_records_and_skips_lossless_record():
    s = lossless_stream()
    # Parameter record of 20 bytes (3 extra), and a 4-byte record for the Lossless quantizer.
    longer = s[:5] + struct.pack("<I", 20) + s[9:26] + b"xyz" + b"\x02" + struct.pack("<I", 4) + b"abcd" + s[31:]
    info = read_stream_info(longer)
    assert info.param_record_length == 20 and info.quantizer_record_length == 4
    assert info.payload_sizes == read_stream_info(s).payload_sizes
    assert np.array_equal(MorvexCoder().decode(longer), MorvexCoder().decode(s))


def test_reader_checks_every_cut():
    s = lossless_stream()
    for n in range(len(s)):
        with pytest.raises(StreamFormatError):
            read_stream_info(s[:n])


@pytest.mark.parametrize(
    "patch, message",
    [
        ((4, b"\x03"), "unsupported version 3"),
        ((26, b"\x03"), "unknown quantizer kind 3"),
        ((9, b"\x00\x00"), "declares a block size of 0 x 16"),
        ((31, b"\x00\x00\x00\x00"), "declares 0 rows"),
        ((43, b"\x07\x00\x00\x00"), r"block count 7 does not match the grid of 20 x 30 samples in 8 x 16 blocks \(6 blocks\)"),
        ((5, b"\xff\xff\xff\xff"), "stream ends inside the parameter record: 4294967295 bytes needed"),
        ((5, b"\x03\x00\x00\x00"), "parameter record ends inside block_cols"),
    ],
)
def test_reader_refuses_broken_frames(patch, message):
    off, data = patch
    s = bytearray(lossless_stream())
    s[off : off + len(data)] = data
    for source in SOURCES.values():
        with pytest.raises(StreamFormatError, match=message):
            source(bytes(s))


# The frame reader over a buffer, a regular file (its length known) and a pipe (read forward).
SOURCES = {
    "buffer": read_stream_info,
    "file": lambda b: StreamReader(io.BytesIO(b), len(b)).info(),
    "pipe": lambda b: StreamReader(io.BytesIO(b), None).info(),
}


@pytest.mark.parametrize("tail", [b"", b"trailing"])
def test_reader_gives_the_same_from_a_buffer_a_file_and_a_pipe(tail):
    s = lossless_stream() + tail

    def outcome(read, data):
        try:
            return read(data)
        except StreamFormatError as e:
            return str(e)

    for n in range(len(s) + 1):
        want = outcome(read_stream_info, s[:n])
        assert [outcome(read, s[:n]) for read in SOURCES.values()] == [want] * 3, n
    kept = bytearray()
    StreamReader(io.BytesIO(s), None, keep=kept).header()
    assert s.startswith(kept) and len(kept) == len(s) - read_stream_info(s).section_length - len(tail)


@pytest.mark.parametrize("stream", [
    _chunks.encode(np.arange(-300, 300, dtype=np.int16).reshape(20, 30), blocksize=(8, 16)),
    _chunks.encode(missing_array("float32").reshape(-1), step=0.5, blocksize=(64, 64)),
    _chunks.encode(np.arange(120, dtype=np.uint8).reshape(2, 3, 20), checksum=False),
    _chunks.encode(np.linspace(0, 1, 900).reshape(300, 3), step=0.01, layout="transpose"),
    MorvexCoder().encode(np.arange(60, dtype=np.float64).reshape(6, 10), Quantizer.Uniform(0.25)),
], ids=["int16", "float32 1-D with missing values", "uint8 3-D without checksum", "float64 transposed",
        "no trailer"])
def test_a_stand_in_reads_as_its_stream(stream):
    # The header fields and the trailer alone give the chunk layer's reading of the whole stream.
    reader = StreamReader(stream)
    part = _chunks.info(stand_in(reader.info(tail=1 << 20), reader.tail))
    full = _chunks.info(stream)
    left_out = full["container_size"] - part["container_size"]  # the block payloads
    for key in ("container_size", "stream_size") + (("checksum_covers",) if full["checksum"] is not None else ()):
        part[key] += left_out
    assert part == full


def test_reader_refuses_a_count_the_section_cannot_hold():
    # 1 x 100000 samples in 1 x 1 blocks would need 100000 records; the section has 4 bytes.
    head = b"MORV\x01" + struct.pack("<I", 17) + struct.pack("<HHBBBBffB", 1, 1, 1, 1, 1, 8, -1.5, 1.5, 1)
    s = head + b"\x02" + struct.pack("<I", 0) + struct.pack("<III", 1, 100000, 4) + struct.pack("<I", 100000)
    with pytest.raises(StreamFormatError, match="cannot hold 100000 blocks"):
        read_stream_info(s)
