"""Type information: the stubs of morvex.compute and morvex._chunks match the compiled modules
(stubtest), and the package, its examples and a caller's view of the stub pass `mypy --strict`."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.slow


def mypy(*args):
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=ROOT, capture_output=True, text=True, timeout=600
    )


@pytest.mark.parametrize("module", ["morvex.compute", "morvex._chunks"])
def test_stub_matches_the_compiled_module(module):
    allow = ["--allowlist", "tests/stubtest_allowlist.txt"] if module == "morvex.compute" else []
    out = mypy("mypy.stubtest", module, *allow)
    assert out.returncode == 0, out.stdout + out.stderr


def test_package_and_examples_pass_mypy_strict():
    # Files and settings come from [tool.mypy] in pyproject.toml; tests/typing_usage.py checks
    # what callers of the stub see (assert_type), the rest is the package and examples/.
    out = mypy("mypy", "--strict", "python/morvex", "examples", "tests/typing_usage.py")
    assert out.returncode == 0, out.stdout + out.stderr
