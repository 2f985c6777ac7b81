import os
import subprocess

import pytest
from hypothesis import HealthCheck, settings

settings.register_profile("default", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", deadline=None, max_examples=200, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


# libmorvex installed into a temporary prefix, and the programs of tests/clib built against it as
# another CMake project would build them (tests/test_clib.py, the C front end of other suites).
@pytest.fixture(scope="session")
def clib_prefix(tmp_path_factory):
    import cmake_build

    return cmake_build.install_libmorvex(tmp_path_factory.mktemp("prefix"))


@pytest.fixture(scope="session")
def clib_programs(clib_prefix, tmp_path_factory):
    import cmake_build

    build = tmp_path_factory.mktemp("clib-build")
    subprocess.run([cmake_build.cmake(), "-S", str(cmake_build.ROOT / "tests" / "clib"), "-B", str(build),
                    *cmake_build.generator(), f"-DCMAKE_PREFIX_PATH={clib_prefix}"], check=True, capture_output=True,
                   text=True)
    made = subprocess.run([cmake_build.cmake(), "--build", str(build)], capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    return build


@pytest.fixture(scope="session")
def morvex_io(clib_programs):
    """Runs tests/clib/morvex_io.c with these arguments: (exit status, its one line of output)."""

    def run(*args):
        done = subprocess.run([str(clib_programs / "morvex_io"), *map(str, args)], capture_output=True, text=True,
                              timeout=120)
        assert done.stderr == "" and done.returncode in (0, 1), (done.returncode, done.stderr)
        return done.returncode, done.stdout.strip()

    return run
