"""Builds the native (C++) test executable of the core and codec layers with
CMake and runs it. Those layers have no Python surface of their own."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# MORVEX_SANITIZE=1 builds the suite with AddressSanitizer and UBSan, in a
# build directory of its own (the sanitizer run of CI sets it).
SANITIZE = os.environ.get("MORVEX_SANITIZE", "") not in ("", "0")
BUILD = ROOT / "build" / ("native-tests-sanitize" if SANITIZE else "native-tests")


def _cmake():
    exe = shutil.which("cmake")
    if exe is None:
        try:
            import cmake  # the PyPI wheel of the test extras

            exe = str(Path(cmake.CMAKE_BIN_DIR) / "cmake")
        except ImportError:
            pytest.fail("cmake is needed for the native tests (pip install '.[test]')")
    return exe


@pytest.fixture(scope="session")
def native_tests(cxx_compiler):
    cmake = _cmake()
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(BUILD), *gen, "-DCMAKE_BUILD_TYPE=Release",
         "-DMORVEX_BUILD_PYTHON=OFF", "-DMORVEX_BUILD_TESTS=ON", f"-DMORVEX_SANITIZE={'ON' if SANITIZE else 'OFF'}"],
        check=True, capture_output=True, text=True,
    )
    jobs = str(os.cpu_count() or 2)
    build = subprocess.run([cmake, "--build", str(BUILD), "--target", "morvex_native_tests", "-j", jobs],
                           capture_output=True, text=True)
    if build.returncode != 0:
        pytest.fail("native test build failed:\n" + build.stdout[-4000:] + build.stderr[-4000:])
    return BUILD / "morvex_native_tests"


def test_native_suite(native_tests):
    run = subprocess.run([str(native_tests)], capture_output=True, text=True, timeout=600)
    sys.stdout.write(run.stdout)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-8000:]
