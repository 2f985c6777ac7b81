"""The CMake build of the native targets that tests use (the native C++ suite, libmorvex): one
build directory configured once per session, each target built on demand. MORVEX_SANITIZE=1 (the
sanitizer run of CI) builds them with AddressSanitizer and UBSan in a directory of its own."""

import functools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SANITIZE = os.environ.get("MORVEX_SANITIZE", "") not in ("", "0")
BUILD = ROOT / "build" / ("native-tests-sanitize" if SANITIZE else "native-tests")


def _compiler_names(language: str) -> tuple[str, list[str]]:
    return ("CXX", ["c++", "g++", "clang++"]) if language == "c++" else ("CC", ["cc", "gcc", "clang"])


def find_compiler(language: str = "c++") -> str | None:
    """The compiler a build from source would use ($CC / $CXX, else the usual names), or None."""
    env, names = _compiler_names(language)
    for name in [os.environ.get(env, "").split(" ")[0], *names]:
        found = shutil.which(name) if name else None
        if found:
            return found
    return None


def compiler_or_skip(language: str = "c++") -> str:
    """The compiler a build from source would use, or a skip naming what is missing: a wheel
    installs and runs without one, and its test run (.ci/wheel.sh) has none on the PATH."""
    found = find_compiler(language)
    if found is None:
        env, names = _compiler_names(language)
        pytest.skip(f"no {language.upper()} compiler on the PATH ({env}, {', '.join(names)}): this test builds from source")
    return found


def cmake() -> str:
    exe = shutil.which("cmake")
    if exe is None:
        try:
            import cmake as cmake_wheel  # the PyPI wheel of the test extras

            exe = str(Path(cmake_wheel.CMAKE_BIN_DIR) / "cmake")
        except ImportError:
            pytest.fail("cmake is needed for the native tests (pip install '.[test]')")
    return exe


def generator() -> list[str]:
    return ["-G", "Ninja"] if shutil.which("ninja") else []


@functools.cache
def configured() -> Path:
    compiler_or_skip("c++")
    subprocess.run(
        [cmake(), "-S", str(ROOT), "-B", str(BUILD), *generator(), "-DCMAKE_BUILD_TYPE=Release",
         "-DMORVEX_BUILD_PYTHON=OFF", "-DMORVEX_BUILD_TESTS=ON", "-DMORVEX_BUILD_CLIB=ON",
         "-DMORVEX_BUILD_HDF5_PLUGIN=OFF",
         f"-DMORVEX_SANITIZE={'ON' if SANITIZE else 'OFF'}"],
        check=True, capture_output=True, text=True,
    )
    return BUILD


def build(*targets: str) -> Path:
    """Builds the targets and returns the build directory; a failed build fails the test."""
    build_dir = configured()
    jobs = str(os.cpu_count() or 2)
    run = subprocess.run([cmake(), "--build", str(build_dir), "--target", *targets, "-j", jobs],
                         capture_output=True, text=True)
    if run.returncode != 0:
        pytest.fail(f"build of {targets} failed:\n" + run.stdout[-4000:] + run.stderr[-4000:])
    return build_dir


def install_libmorvex(prefix: Path) -> Path:
    """Builds libmorvex and installs it (header, library, CMake package, morvex.pc) into `prefix`."""
    build_dir = build("morvex")
    subprocess.run([cmake(), "--install", str(build_dir), "--prefix", str(prefix)], check=True, capture_output=True,
                   text=True)
    return prefix
