"""libmorvex, the C library: installed with `cmake --install` into a temporary prefix and used the
way C and C++ programs use it (find_package(Morvex), pkg-config morvex with its run-time path),
streams handed between C and Python through files (tests/clib/morvex_io.c), and loaded with
ctypes to hold its decodes and its errors against the chunk layer's, sample for sample and text
for text."""

import ctypes
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import cmake_build
import test_hostile as hostile
from morvex import _chunks, cli
from morvex.codecs import Morvex
from streams import Params, Stream, join_section

CLIB = cmake_build.ROOT / "tests" / "clib"
STATUS = {0: "OK", 1: "ARGUMENT", 2: "FORMAT", 3: "CORRUPT", 4: "LIMIT", 5: "MISMATCH", 6: "BUFFER", 7: "CANCELLED",
          8: "MEMORY", 9: "INTERNAL"}
TYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"]


def libdir(prefix):
    return next(p.parent for p in prefix.rglob("libmorvex.so"))


@pytest.fixture(scope="session")
def lib(clib_prefix):
    lib = ctypes.CDLL(str(libdir(clib_prefix) / "libmorvex.so"))
    lib.morvex_last_error.restype = ctypes.c_char_p
    lib.morvex_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p,
                                  ctypes.c_size_t]
    return lib


def test_only_morvex_symbols_are_exported(clib_prefix):
    nm = subprocess.run(["nm", "-D", "--defined-only", str(libdir(clib_prefix) / "libmorvex.so")],
                        check=True, capture_output=True, text=True).stdout
    # Version nodes are absolute symbols (type A), not code or data.
    exported = {line.split()[-1].split("@")[0] for line in nm.splitlines() if line.split()[1] != "A"}
    header = (clib_prefix / "include" / "morvex.h").read_text()
    declared = set(re.findall(r"MORVEX_API [^;]*?\b(morvex_\w+)\(", header))
    assert exported == declared
    assert {f"morvex_{verb}_{t}" for verb in ("encode", "decode") for t in TYPES} <= declared


def run_program(exe):
    # A context with threads = 0 reads MORVEX_THREADS; an invalid value must not make the library print.
    env = dict(os.environ, MORVEX_THREADS="abc")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300, env=env)
    assert (run.returncode, run.stdout, run.stderr) == (0, "ok\n", "")


def test_programs_built_with_cmake(clib_programs):
    run_program(clib_programs / "check_c")
    run_program(clib_programs / "check_cpp")


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config is not installed")
@pytest.mark.parametrize("source, compiler, flags", [
    ("check_c.c", "cc", "-std=c99 -lpthread -lm"),
    ("check_cpp.cpp", "c++", "-std=c++11"),
])
def test_programs_built_with_pkg_config_and_the_run_time_path(clib_prefix, tmp_path, source, compiler, flags):
    # The build of the C guide: without the run-time path a program of a prefix outside the
    # loader's directories does not start; with it, it runs without LD_LIBRARY_PATH.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["PKG_CONFIG_PATH"] = str(libdir(clib_prefix) / "pkgconfig")
    build = (f'{compiler} -Wall -Wextra -pedantic -Werror {CLIB / source} -o {{exe}} '
             f'$(pkg-config --cflags --libs morvex) {{rpath}} {flags}')
    rpath = '-Wl,-rpath,"$(pkg-config --variable=libdir morvex)"'
    for exe, extra in (("bare", ""), ("app", rpath)):
        made = subprocess.run(["bash", "-c", build.format(exe=exe, rpath=extra)], cwd=tmp_path, env=env,
                              capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
    bare = subprocess.run([str(tmp_path / "bare")], capture_output=True, text=True, env=env)
    assert bare.returncode != 0 and "libmorvex.so.0: cannot open shared object file" in bare.stderr
    run_program(tmp_path / "app")


# ---- streams between C and Python ----------------------------------------------------------------

def wave(dtype, shape):
    n = int(np.prod(shape))
    x = np.sin(np.arange(n) / 23.0).reshape(shape) + ((np.arange(n) * 7919) % 13).reshape(shape) / 40
    t = np.dtype(dtype)
    if t.kind == "f":
        return (300 * x).astype(t)
    info = np.iinfo(t)
    return np.clip(np.rint((info.min + info.max) / 2 + (info.max - info.min) / 5 * x), info.min, info.max).astype(t)


NAN32 = wave("float32", (50, 40))
NAN32[3, :7] = np.nan
NAN32[10, 10] = -np.inf

# Arrays, the settings both sides code them with, and C's spelling of the settings.
CASES = [
    pytest.param(wave("int16", (2, 3000)), {}, [], id="int16-trace"),
    pytest.param(wave("uint8", (3, 40, 50)), {"blocksize": (64, 32), "levels": 2, "order": 3},
                 ["block_rows=64", "block_cols=32", "levels=2", "order=3"], id="uint8-3d"),
    pytest.param(NAN32, {"step": 0.01}, ["step=0.01"], id="float32-missing"),
    pytest.param(wave("float64", (700, 3)), {"step": 0.5, "layout": "plain", "checksum": False},
                 ["step=0.5", "layout=0", "checksum=0"], id="float64-plain-no-checksum"),
    pytest.param(wave("int32", (80, 90)), {"coef_range": (-2.5, 2.5), "order": 2},
                 ["coef_min=-2.5", "coef_max=2.5", "order=2", "order=F"], id="int32-fortran"),
    pytest.param(wave("uint16", (5000,)), {"layout": "transpose"}, ["layout=2"], id="uint16-1d-transpose"),
    pytest.param(wave("int16", (6, 700)), {"format": 2}, ["format_version=2"], id="int16-channels-format-2"),
    pytest.param(wave("float32", (900, 4)), {"format": 2, "step": 0.05}, ["format_version=2", "step=0.05"],
                 id="float32-format-2"),
]


@pytest.mark.parametrize("a, kw, c_settings", CASES)
def test_c_writes_the_streams_python_writes(morvex_io, tmp_path, capsys, a, kw, c_settings):
    raw = np.asfortranarray(a) if "order=F" in c_settings else a
    (tmp_path / "a.raw").write_bytes(raw.tobytes(order="A"))
    shape = ",".join(map(str, a.shape))
    assert morvex_io("encode", a.dtype, tmp_path / "a.raw", tmp_path / "c.mvx", shape, *c_settings) == (0, "MORVEX_OK")
    stream = (tmp_path / "c.mvx").read_bytes()
    assert stream == _chunks.encode(a, **kw)
    for decoded in (_chunks.decode(stream), Morvex(step=kw.get("step")).decode(stream)):
        assert decoded.dtype == a.dtype and decoded.shape == a.shape
        assert np.array_equal(decoded, _chunks.decode(_chunks.encode(a, **kw)), equal_nan=True)
    # The command line reads the type and shape the C program recorded.
    assert cli.main(["info", "--json", str(tmp_path / "c.mvx")]) == 0
    shown = json.loads(capsys.readouterr().out)
    assert (shown["dtype"], tuple(shown["shape"]), shown["type_recorded"]) == (a.dtype.name, a.shape, True)
    assert shown["checksum_algorithm"] == ("crc32c" if kw.get("checksum", True) else None)


@pytest.mark.parametrize("a, kw, c_settings", CASES)
def test_c_reads_and_verifies_what_python_writes(morvex_io, tmp_path, a, kw, c_settings):
    stream = _chunks.encode(a, **kw)
    (tmp_path / "p.mvx").write_bytes(stream)
    assert morvex_io("verify", tmp_path / "p.mvx") == (0, "verified" if kw.get("checksum", True) else "not verified")
    assert morvex_io("info", tmp_path / "p.mvx") == (0, f"{a.dtype} {a.shape} checksum {int(kw.get('checksum', True))}")
    assert morvex_io("decode", a.dtype, tmp_path / "p.mvx", tmp_path / "b.raw") == (0, "MORVEX_OK")
    back = np.frombuffer((tmp_path / "b.raw").read_bytes(), a.dtype).reshape(a.shape)
    assert np.array_equal(back.view(f"u{a.itemsize}"), _chunks.decode(stream).view(f"u{a.itemsize}"))
    if kw.get("checksum", True):
        # A flipped bit in the blocks: refused by C with the chunk layer's text.
        damaged = bytearray(stream)
        damaged[len(stream) // 3] ^= 0x04
        (tmp_path / "d.mvx").write_bytes(damaged)
        with pytest.raises(ValueError) as python:
            _chunks.decode(bytes(damaged))
        want = f"MORVEX_ERROR_CORRUPT: {python.value}"
        assert str(python.value) == "checksum mismatch"
        assert morvex_io("verify", tmp_path / "d.mvx") == (1, want)
        assert morvex_io("decode", a.dtype, tmp_path / "d.mvx", tmp_path / "b.raw") == (1, want)
    # Into another type: refused from the header.
    other = "float64" if a.dtype != np.float64 else "int32"
    status, text = morvex_io("decode", other, tmp_path / "p.mvx", tmp_path / "b.raw")
    assert (status, text) == (1, f"MORVEX_ERROR_MISMATCH: the stream holds {a.dtype} samples, expected {other}")


def huge_stream():
    """A trailer-less stream whose header declares a 2^31 x 2^31 int32 array in 1 block."""
    return Stream(Params(65535, 65535).record(), 2, b"", 2**31, 2**31, join_section([b""])).bytes()


def test_limits_refuse_a_hostile_header_with_the_python_texts(morvex_io, tmp_path):
    (tmp_path / "h.mvx").write_bytes(huge_stream())
    with pytest.raises(ValueError) as samples:
        _chunks.decode(huge_stream(), max_samples=10**6)
    assert morvex_io("decode", "int32", tmp_path / "h.mvx", tmp_path / "o.raw", "max_samples=1000000") == (
        1, f"MORVEX_ERROR_LIMIT: {samples.value}")
    with pytest.raises(ValueError) as work:
        _chunks.decode(huge_stream(), max_work=10**9)
    assert morvex_io("decode", "int32", tmp_path / "h.mvx", tmp_path / "o.raw", "max_work=1000000000") == (
        1, f"MORVEX_ERROR_LIMIT: {work.value}")
    # Without a limit the caller's buffer is what bounds it (read as the legacy stream it is).
    status, text = morvex_io("decode", "int32", tmp_path / "h.mvx", tmp_path / "o.raw", "legacy=1")
    assert status == 1 and text.startswith("MORVEX_ERROR_BUFFER: destination of 0 samples")


def test_a_stream_cut_at_the_end_of_its_block_section_is_refused_unless_legacy(morvex_io, tmp_path):
    s = _chunks.encode(np.arange(6000, dtype=np.int16).reshape(2, 3000))
    (tmp_path / "cut.mvx").write_bytes(s[: _chunks.info(s)["container_size"]])
    with pytest.raises(ValueError) as python:
        _chunks.decode(s[: _chunks.info(s)["container_size"]])
    assert morvex_io("decode", "int16", tmp_path / "cut.mvx", tmp_path / "o.raw") == (
        1, f"MORVEX_ERROR_FORMAT: {python.value}")
    assert morvex_io("decode", "int32", tmp_path / "cut.mvx", tmp_path / "o.raw", "legacy=1") == (0, "MORVEX_OK")
    assert np.fromfile(tmp_path / "o.raw", np.int32).size == 48 * 128  # the coded (folded) array


def test_settings_outside_their_range_are_refused(morvex_io, tmp_path):
    (tmp_path / "a.raw").write_bytes(bytes(8))
    assert morvex_io("encode", "int16", tmp_path / "a.raw", tmp_path / "o.mvx", "4", "format_version=3") == (
        1, "MORVEX_ERROR_ARGUMENT: MORVEX_PARAM_FORMAT_VERSION must be 1 to 2, got 3")
    assert morvex_io("encode", "int16", tmp_path / "a.raw", tmp_path / "o.mvx", "4", "order=256") == (
        1, "MORVEX_ERROR_ARGUMENT: Integer conversion error: out of range integral type conversion attempted")


# ---- damaged and hostile streams: the same outcome as the chunk layer ----------------------------

def python_outcome(stream):
    try:
        return "array", _chunks.decode(stream)
    except ValueError as e:
        assert type(e) is ValueError
        return "ValueError", str(e)


def c_outcome(lib, stream):
    try:
        info = _chunks.info(stream)
        dtype, count = np.dtype(info["dtype"]), info["samples"]
    except ValueError:
        dtype, count = np.dtype(np.int32), 0  # a header the chunk layer refuses: C must refuse it too
    if count > 1 << 22:
        count = 0  # a caller would not offer this much memory: the library refuses before decoding
    out = np.zeros(count, dtype)
    status = STATUS[lib.morvex_decode(None, stream, len(stream), TYPES.index(dtype.name) + 1,
                                      out.ctypes.data if count else None, count)]
    if status == "OK":
        return "array", out
    return status, lib.morvex_last_error().decode()


def same_outcome(py, c):
    if c[0] == "BUFFER":  # a declared shape above what the caller offered: Python cannot decode it either
        return py[0] != "array"
    if py[0] == "array":
        return c[0] == "array" and py[1].dtype == c[1].dtype and np.array_equal(py[1].reshape(-1), c[1], equal_nan=True)
    return c[0] in ("FORMAT", "CORRUPT") and py[1] == c[1]


def test_damaged_streams_as_in_python(lib):
    # Every cut and single-byte patch of small chunk-layer streams (an int16 one, a float32 one with
    # missing values, a uint32 one coded with the offset, a format-2 one), and every patched stream
    # of the hostile-stream suite, decode in C to what they decode to in Python, or fail with its text.
    u32 = np.array([[0, 7, 2**32 - 1], [2**31, 5, 1]], np.uint32)
    small = [_chunks.encode(wave("int16", (3, 11)), blocksize=(2, 8), order=2),
             _chunks.encode(NAN32[:4, :9], step=0.25), _chunks.encode(u32),
             _chunks.encode(wave("int16", (3, 40)), format=2)]
    cases = [build(hostile.ONE_) for _, build, _, _ in hostile.CASES]
    for stream in small:
        cases += [stream[:n] for n in range(len(stream))]
        cases += [stream[:i] + bytes([v]) + stream[i + 1:] for i in range(len(stream))
                  for v in {0x00, 0xFF, stream[i] ^ 0x01, stream[i] ^ 0x80}]
    seen = set()
    for stream in cases:
        py, c = python_outcome(stream), c_outcome(lib, stream)
        assert same_outcome(py, c), (stream.hex(), py, c)
        seen.add(c[0])
    assert {"array", "FORMAT", "CORRUPT"} <= seen


def test_library_closed_under_its_worker_threads(clib_prefix, tmp_path):
    # The pool's workers sleep in the library's code until the process ends: a dlclose must leave the
    # library mapped, or the first signal that wakes a worker crashes the program.
    cc = cmake_build.compiler_or_skip("c")
    exe = tmp_path / "unload"
    made = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-pthread", str(CLIB / "unload.c"),
                           f"-I{clib_prefix / 'include'}", "-o", str(exe), "-ldl"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    run = subprocess.run([str(exe), str(libdir(clib_prefix) / "libmorvex.so")], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
