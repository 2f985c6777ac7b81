import os
import shutil

import pytest
from hypothesis import HealthCheck, settings

settings.register_profile("default", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", deadline=None, max_examples=200, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


@pytest.fixture(scope="session")
def cxx_compiler():
    """The C++ compiler that a build from source would use, or a skip: a wheel installs and runs
    without one, and its test run has none on the PATH."""
    candidates = [os.environ.get("CXX", ""), "c++", "g++", "clang++"]
    found = next((shutil.which(c.split()[0]) for c in candidates if c and shutil.which(c.split()[0])), None)
    if found is None:
        pytest.skip("no C++ compiler on the PATH (CXX, c++, g++, clang++): this test builds from source")
    return found
