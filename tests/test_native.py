"""Builds the native (C++) test executable of the core and codec layers with
CMake and runs it. Those layers have no Python surface of their own."""

import subprocess
import sys

import pytest

import cmake_build


@pytest.fixture(scope="session")
def native_tests():
    return cmake_build.build("morvex_native_tests") / "morvex_native_tests"


def test_native_suite(native_tests):
    run = subprocess.run([str(native_tests)], capture_output=True, text=True, timeout=600)
    sys.stdout.write(run.stdout)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-8000:]
