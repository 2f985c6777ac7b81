"""Packaging: the version, and the source distribution, which must build and install on its own
into a fresh virtual environment and run the demo there."""

import importlib.metadata
import os
import subprocess
import sys
import tarfile
import tomllib

import pytest

import cmake_build
import morvex

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_version_is_that_of_the_installed_distribution():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert morvex.__version__ == importlib.metadata.version("morvex") == declared


def run(cmd, cwd, timeout):
    out = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, f"{cmd} failed:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}"
    return out.stdout


@pytest.mark.slow
def test_sdist_installs_into_a_fresh_venv_and_runs_the_demo(tmp_path):
    pytest.importorskip("build")
    cmake_build.compiler_or_skip("c++")
    dist = tmp_path / "dist"
    run([sys.executable, "-m", "build", "--sdist", "--outdir", str(dist), ROOT], ROOT, 600)
    (sdist,) = dist.glob("morvex-*.tar.gz")

    with tarfile.open(sdist) as tar:
        members = {m.name.split("/", 1)[1]: m for m in tar.getmembers() if "/" in m.name}
    needed = [
        "pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "examples/demo.py",
        "python/morvex/__init__.py", "python/morvex/compute.pyi", "python/morvex/py.typed",
        "src/pybindings/module.cpp", "src/codec/stream/stream.cpp", "src/core/wavelet/wavelet.cpp",
    ]
    assert [n for n in needed if n not in members] == []
    heavy = [n for n in members if n.split("/")[0] in ("build", "dist", ".git") or n.endswith((".so", ".o", ".whl"))]
    assert heavy == []
    assert sdist.stat().st_size < 2_000_000

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)], tmp_path, 300)
    py = str(venv / "bin" / "python")
    run([py, "-m", "pip", "install", "--quiet", str(sdist)], tmp_path, 1500)

    # Run from outside the source tree, so that only the installed package can be imported.
    demo = run([py, os.path.join(ROOT, "examples", "demo.py")], tmp_path, 600)
    assert "lossless" in demo and "uniform max error" in demo
    shown = run([py, "-c", "import morvex, morvex.compute as c, os; print(morvex.__version__, os.path.dirname(c.__file__))"], tmp_path, 60)
    version, where = shown.split()
    assert version == morvex.__version__
    assert where.startswith(str(venv))
    assert os.path.isfile(os.path.join(where, "compute.pyi")) and os.path.isfile(os.path.join(where, "py.typed"))
    assert run([str(venv / "bin" / "morvex"), "--version"], tmp_path, 60).strip() == f"morvex {morvex.__version__}"
