"""What several test modules share: the sample arrays they code, and a fresh interpreter to run
code in (for process-wide state: the pool, the environment, signals, memory limits). Importable by
the processes the tests start: they find this folder on PYTHONPATH."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parent
# Under AddressSanitizer (the sanitizer run of CI) the shadow memory needs the whole address
# space; its allocator refuses oversized requests itself.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def wave_array(rows, cols, seed=0, *, amplitude=2000.0, period=5.0, drift=0.3, noise=25.0, integer_noise=False,
               offsets=9000):
    """int32 samples like a sensor's: a sine wave along each row whose phase drifts from row to
    row, noise (normal with deviation `noise`, or integers in [-noise, noise)), and an offset per
    row in [-offsets, offsets)."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols)[None, :]
    wave = amplitude * np.sin(t / period + np.arange(rows)[:, None] * drift)
    jitter = rng.integers(-noise, noise, (rows, cols)) if integer_noise else rng.normal(0, noise, (rows, cols))
    return (wave + jitter + rng.integers(-offsets, offsets, (rows, 1))).astype(np.int32)


def child_env(changes=None):
    """The environment of a child: this one with tests/ on PYTHONPATH and `changes` applied (a
    value of None removes the variable)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS), env.get("PYTHONPATH", "")])
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def python_command(code, address_space=None):
    """The command that runs `code` (dedented) in a fresh interpreter, optionally under an
    address-space limit (not under ASan)."""
    prelude = ""
    if address_space is not None and not SANITIZED:
        prelude = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n" % (address_space, address_space)
    return [sys.executable, "-c", prelude + textwrap.dedent(code)]


def run_python(code, *, env=None, timeout=120, address_space=None, args=()):
    """Runs `code` in a fresh interpreter (see python_command and child_env) and returns the
    finished process with its output as text; a hang fails the test at `timeout` seconds."""
    return subprocess.run(python_command(code, address_space) + [str(a) for a in args], env=child_env(env),
                          capture_output=True, encoding="utf-8", errors="surrogateescape", timeout=timeout)
