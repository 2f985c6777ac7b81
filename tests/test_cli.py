"""The command line (morvex.cli, `morvex`, `python -m morvex`) and the stream frame reader behind
`morvex info` (morvex.streaminfo)."""

import json
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

from morvex import cli
from morvex.compute import MorvexCoder, Quantizer
from morvex.streaminfo import StreamFormatError, read_stream_info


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
    r, c = np.indices((300, 420))
    a = (1500 * np.sin(r / 9.0 + c / 23.0) + (r * 7919 + c * 104729) % 41).astype(np.int32)
    np.save("a.npy", a)
    np.save("f.npy", a / 4.0)
    np.save("big_endian.npy", np.asfortranarray(a[:50, :60]).astype(">i4"))
    return {"a": a, "f": a / 4.0}


def test_compress_decompress_lossless(files, run):
    status, out, err = run("compress", "a.npy", "a.mvx", "--blocksize", "100", "128", "--levels", "2", "--order", "3")
    assert (status, out, err) == (0, "", "")
    stream = open("a.mvx", "rb").read()
    assert stream == MorvexCoder().encode(files["a"], Quantizer.Lossless(), blocksize=(100, 128), levels=2, order=3)
    assert run("decompress", "a.mvx", "back.npy") == (0, "", "")
    back = np.load("back.npy")
    assert back.dtype == np.int32 and np.array_equal(back, files["a"])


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
    np.save("x16.npy", np.zeros((4, 4), np.int16))
    np.save("x3d.npy", np.zeros((2, 2, 2), np.int32))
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
        (["compress", "a.npy", "o.mvx", "--step", "0.5"], "a.npy: --step applies to float64 data"),
        (["compress", "x16.npy", "o.mvx"], "x16.npy: unsupported dtype int16: expected int32 (lossless) or float64"),
        (["compress", "x3d.npy", "o.mvx"], "x3d.npy: expected a 2-D array, found shape (2, 2, 2)"),
        (["compress", "empty.npy", "o.mvx"], "empty.npy: the array is empty (shape (0, 3))"),
        (["compress", "nan.npy", "o.mvx", "--step", "0.5"], "nan.npy: Morvex cannot code NaN or infinite samples"),
        (["compress", "obj.npy", "o.mvx"], "obj.npy: unsupported dtype object"),
        (["compress", "text.npy", "o.mvx"], "text.npy: not a .npy file"),
        (["compress", "cut.npy", "o.mvx"], "cut.npy: truncated .npy file: the header declares 504000 data bytes"),
        (["compress", "a.npy", "a.npy"], "a.npy exists (use --force to overwrite)"),
        (["compress", "a.npy", "nodir/o.mvx"], "a.npy: cannot write nodir/o.mvx: No such file or directory"),
        (["compress", "negative.npy", "o.mvx"], "negative.npy: broken .npy header (shape (-1, 4))"),
        (["decompress", "cut.mvx", "o.npy"], "cut.mvx: stream ends inside the block section: "),
        (["decompress", "magic.mvx", "o.npy"], "magic.mvx: bad magic b'XORV'"),
        (["decompress", "short.mvx", "o.npy"], "short.mvx: stream ends inside the parameter record length"),
        (["decompress", "garbage.mvx", "o.npy"], "garbage.mvx: "),
        (["decompress", "a.npy", "o.npy"], "a.npy: bad magic"),
        (["info", "cut.mvx"], "cut.mvx: stream ends inside the block section"),
        (["info", "a.npy"], "a.npy: bad magic"),
    ],
)
def test_bad_input_gives_one_line_and_status_1(files, argv, message, run):
    _corrupt_files()
    status, out, err = run(*argv)
    assert status == 1
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("morvex: error: ") and message in err, err
    assert not os.path.exists("o.mvx") and not os.path.exists("o.npy")
    assert [f for f in os.listdir() if f.endswith(".tmp")] == []


def test_internal_failure_from_the_decoder_gives_one_line(files, monkeypatch, run):
    # Frames the Python reader accepts but the decoder refuses with its BaseException-derived
    # internal failure still end in one line and status 1.
    def failing(data, threads=0):
        return MorvexCoder().decode(b"MORV\x01")

    monkeypatch.setattr(cli, "decode_stream", failing)
    run("compress", "a.npy", "a.mvx")
    status, out, err = run("decompress", "a.mvx", "o.npy")
    assert status == 1 and err.startswith("morvex: error: a.mvx: corrupt Morvex stream: ") and err.count("\n") == 1


def test_one_bad_file_among_several_does_not_stop_the_others(files, run):
    _corrupt_files()
    status, _, err = run("compress", "a.npy", "x16.npy", "big_endian.npy", "-o", "out")
    assert status == 1
    lines = err.splitlines()
    assert lines[0].startswith("[1/3] a.npy")
    assert lines[1].startswith("morvex: error: x16.npy: unsupported dtype int16")
    assert lines[2].startswith("[3/3] big_endian.npy")
    assert lines[3] == "morvex: error: 1 of 3 files failed"
    assert sorted(os.listdir("out")) == ["a.mvx", "big_endian.mvx"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["compress", "a.npy"], "give IN OUT, or several inputs with -o DIR"),
        (["compress", "a.npy", "b.npy", "c.npy"], "give IN OUT, or several inputs with -o DIR"),
        (["compress", "a.npy", "x/a.npy", "-o", "out"], "a.npy and x/a.npy would both be written to out/a.mvx"),
        (["compress", "a.npy", "o", "--blocksize", "0", "5"], "must be between 1 and 65535, got 0"),
        (["compress", "a.npy", "o", "--levels", "256"], "must be between 0 and 255, got 256"),
        (["compress", "a.npy", "o", "--order", "x"], "not an integer: 'x'"),
        (["compress", "a.npy", "o", "--step", "abc"], "not a number: 'abc'"),
        (["compress", "f.npy", "o", "--step", "0"], "step must be a positive finite number"),
        (["compress", "f.npy", "o", "--step", "nan"], "step must be a positive finite number"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_usage_errors_exit_2(files, argv, message, run):
    status, out, err = run(*argv)
    assert status == 2 and message in err and "Traceback" not in err


def test_force_overwrites_atomically(files, run):
    assert run("compress", "a.npy", "o.mvx")[0] == 0
    assert run("compress", "a.npy", "o.mvx", "--levels", "3")[0] == 1
    assert run("compress", "a.npy", "o.mvx", "--levels", "3", "--force")[0] == 0
    assert read_stream_info(open("o.mvx", "rb").read()).levels == 3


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
    run("compress", "a.npy", "a.mvx", "--blocksize", "300", "210")
    with open("a.mvx", "ab") as f:
        f.write(b"tail")
    status, out, _ = run("info", "a.mvx")
    info = read_stream_info(open("a.mvx", "rb").read())
    assert status == 0
    assert f"payload bytes:    {info.payload_sizes[0]}, {info.payload_sizes[1]}\n" in out
    assert f"stream:           {info.stream_bytes} bytes + 4 trailing\n" in out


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
        ((4, b"\x02"), "unsupported version 2"),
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
    with pytest.raises(StreamFormatError, match=message):
        read_stream_info(bytes(s))


def test_reader_refuses_a_count_the_section_cannot_hold():
    # 1 x 100000 samples in 1 x 1 blocks would need 100000 records; the section has 4 bytes.
    head = b"MORV\x01" + struct.pack("<I", 17) + struct.pack("<HHBBBBffB", 1, 1, 1, 1, 1, 8, -1.5, 1.5, 1)
    s = head + b"\x02" + struct.pack("<I", 0) + struct.pack("<III", 1, 100000, 4) + struct.pack("<I", 100000)
    with pytest.raises(StreamFormatError, match="cannot hold 100000 blocks"):
        read_stream_info(s)
