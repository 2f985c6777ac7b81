"""libmorvex, the C library: installed with `cmake --install` into a temporary prefix and used the
way C and C++ programs use it (find_package(Morvex), pkg-config morvex), and loaded with ctypes to
hold its streams and its errors against the Python module's, byte for byte and text for text."""

import ctypes
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import cmake_build
import streams
import test_hostile as hostile
from morvex.compute import MorvexCoder, Quantizer

CLIB = cmake_build.ROOT / "tests" / "clib"
STATUS = {0: "OK", 1: "ARGUMENT", 2: "PARAMETER", 3: "DATA", 4: "FORMAT", 5: "CORRUPT", 6: "INTERNAL",
          7: "MISMATCH", 8: "BUFFER", 9: "MEMORY"}


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    return cmake_build.install_libmorvex(tmp_path_factory.mktemp("prefix"))


def libdir(prefix):
    return next(p.parent for p in prefix.rglob("libmorvex.so"))


@pytest.fixture(scope="session")
def lib(prefix):
    lib = ctypes.CDLL(str(libdir(prefix) / "libmorvex.so"))
    p, u64, sz = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t
    lib.morvex_last_error.restype = ctypes.c_char_p
    lib.morvex_encode_int32.argtypes = [p, u64, u64, ctypes.c_ssize_t, ctypes.c_ssize_t, p, p, sz, ctypes.POINTER(sz)]
    lib.morvex_encode_float64.argtypes = [p, u64, u64, ctypes.c_ssize_t, ctypes.c_ssize_t, ctypes.c_double, p, p, sz,
                                          ctypes.POINTER(sz)]
    lib.morvex_encode_bound.argtypes = [ctypes.c_int, u64, u64, p, ctypes.POINTER(sz)]
    lib.morvex_decode_int32.argtypes = [p, sz, p, sz, u64]
    lib.morvex_decode_float64.argtypes = [p, sz, p, sz, u64]
    return lib


class Params(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint64) for n in ("block_rows", "block_cols", "levels", "order", "threads")]


def c_encode(lib, a, step=None, blocksize=(1000, 1000), levels=1, order=1):
    p = Params(*blocksize, levels, order, 1)
    bound = ctypes.c_size_t()
    kind = 2 if step is None else 1
    assert lib.morvex_encode_bound(kind, a.shape[0], a.shape[1], ctypes.byref(p), ctypes.byref(bound)) == 0
    out = ctypes.create_string_buffer(bound.value)
    size = ctypes.c_size_t()
    rs, cs = (s // a.itemsize for s in a.strides)
    args = (a.ctypes.data, a.shape[0], a.shape[1], rs, cs)
    if step is None:
        status = lib.morvex_encode_int32(*args, ctypes.byref(p), out, bound.value, ctypes.byref(size))
    else:
        status = lib.morvex_encode_float64(*args, step, ctypes.byref(p), out, bound.value, ctypes.byref(size))
    assert status == 0, lib.morvex_last_error()
    assert size.value <= bound.value
    return out.raw[:size.value]


def c_decode(lib, stream: bytes):
    """What decoding `stream` with libmorvex gives, in the terms of test_hostile.outcome."""
    try:
        st = streams.parse(stream)
        rows, cols, uniform = st.rows, st.cols, st.kind == 1
    except Exception:  # noqa: BLE001 - a header the helper cannot parse fails in the library too
        rows, cols, uniform = 0, 0, False
    if rows * cols > 1 << 22:
        rows = cols = 0  # a caller would not offer this much memory: the library refuses before decoding
    out = np.zeros((rows, cols), np.float64 if uniform else np.int32)
    decode = lib.morvex_decode_float64 if uniform else lib.morvex_decode_int32
    status = STATUS[decode(stream, len(stream), out.ctypes.data if out.size else None, out.size, 1)]
    if status == "OK":
        return "array", out
    if status == "BUFFER":
        return "buffer", lib.morvex_last_error().decode()
    kind = {"FORMAT": "ValueError", "CORRUPT": "ValueError", "INTERNAL": "internal", "MEMORY": "MemoryError"}[status]
    return kind, lib.morvex_last_error().decode()


def same_outcome(py, c):
    if c[0] == "buffer":  # a declared shape above what the caller offered: Python cannot decode it either
        return py[0] != "array"
    if py[0] == "array":
        return c[0] == "array" and np.array_equal(py[1], c[1]) and py[1].dtype == c[1].dtype
    return py == c


def test_only_morvex_symbols_are_exported(prefix):
    nm = subprocess.run(["nm", "-D", "--defined-only", str(libdir(prefix) / "libmorvex.so")],
                        check=True, capture_output=True, text=True).stdout
    # Version nodes are absolute symbols (type A), not code or data.
    exported = {line.split()[-1].split("@")[0] for line in nm.splitlines() if line.split()[1] != "A"}
    declared = set(re.findall(r"MORVEX_API [^;]*?\b(morvex_\w+)\(", (prefix / "include" / "morvex.h").read_text()))
    assert exported == declared


def run_program(exe):
    # threads = 0 reads MORVEX_THREADS; an invalid value must not make the library print.
    env = dict(os.environ, MORVEX_THREADS="abc")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300, env=env)
    assert (run.returncode, run.stdout, run.stderr) == (0, "ok\n", "")


def test_programs_built_with_cmake(prefix, tmp_path):
    build = tmp_path / "build"
    subprocess.run([cmake_build.cmake(), "-S", str(CLIB), "-B", str(build), *cmake_build.generator(),
                    f"-DCMAKE_PREFIX_PATH={prefix}"], check=True, capture_output=True, text=True)
    made = subprocess.run([cmake_build.cmake(), "--build", str(build)], capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    run_program(build / "check_c")
    run_program(build / "check_cpp")


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config is not installed")
@pytest.mark.parametrize("source, compiler, flags", [
    ("check_c.c", "cc", ["-std=c99", "-lpthread", "-lm"]),
    ("check_cpp.cpp", "c++", ["-std=c++11"]),
])
def test_programs_built_with_pkg_config(prefix, tmp_path, source, compiler, flags):
    env = dict(os.environ, PKG_CONFIG_PATH=str(libdir(prefix) / "pkgconfig"))
    pc = subprocess.run(["pkg-config", "--cflags", "--libs", "morvex"], check=True, capture_output=True, text=True,
                        env=env).stdout.split()
    lib_dir = subprocess.run(["pkg-config", "--variable=libdir", "morvex"], check=True, capture_output=True,
                             text=True, env=env).stdout.strip()
    exe = tmp_path / "check"
    made = subprocess.run([compiler, "-Wall", "-Wextra", "-pedantic", "-Werror", str(CLIB / source), "-o", str(exe),
                           *pc, *flags, f"-Wl,-rpath,{lib_dir}"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    run_program(exe)


RNG = np.random.default_rng(3)
INT = RNG.integers(-5000, 5000, (150, 230)).astype(np.int32).cumsum(axis=1, dtype=np.int32)
FLOAT = np.sin(np.arange(97 * 61).reshape(97, 61) / 11.0) * 40.0


@pytest.mark.parametrize("data, kw", [
    (INT, {}),
    (np.asfortranarray(INT), {"blocksize": (64, 100), "levels": 3, "order": 4}),
    (INT[::-2, ::3], {"blocksize": (7, 13), "levels": 0}),
    (FLOAT, {"step": 0.01}),
    (FLOAT.T, {"step": 0.5, "blocksize": (16, 16), "levels": 2, "order": 2}),
], ids=["int32", "fortran", "strided", "float64", "float64 transposed"])
def test_streams_equal_the_python_module(lib, data, kw):
    step = kw.pop("step", None)
    quantizer = Quantizer.Lossless() if step is None else Quantizer.Uniform(step)
    python = MorvexCoder().encode(data, quantizer, **kw)
    assert c_encode(lib, data, step, **kw) == python
    outcome = c_decode(lib, python)
    assert same_outcome(("array", MorvexCoder().decode(python)), outcome)


def test_hostile_streams_as_in_python(lib):
    # Every patched stream of the hostile-stream suite, and every cut and single-byte patch of its
    # three streams, gives in C what it gives in Python: the same samples or the same error text.
    cases = [build(hostile.ONE_) for _, build, _, _ in hostile.CASES]
    for stream in (hostile.ONE, hostile.MULTI, hostile.UNI):
        cases += [stream[:n] for n in range(len(stream))]
        cases += [stream[:i] + bytes([v]) + stream[i + 1:] for i in range(len(stream))
                  for v in {0x00, 0xFF, stream[i] ^ 0x01, stream[i] ^ 0x80}]
    seen = set()
    for stream in cases:
        py, c = hostile.outcome(stream), c_decode(lib, stream)
        assert same_outcome(py, c), (stream.hex(), py, c)
        seen.add(py[0])
    assert seen == {"array", "ValueError", "internal"}



def test_library_closed_under_its_worker_threads(prefix, tmp_path):
    # The pool's workers sleep in the library's code until the process ends: a dlclose must leave the
    # library mapped, or the first signal that wakes a worker crashes the program.
    cc = cmake_build.compiler_or_skip("c")
    exe = tmp_path / "unload"
    made = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-pthread", str(CLIB / "unload.c"),
                           f"-I{prefix / 'include'}", "-o", str(exe), "-ldl"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    run = subprocess.run([str(exe), str(libdir(prefix) / "libmorvex.so")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
