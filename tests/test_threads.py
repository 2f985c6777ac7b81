"""The worker pool's thread count: the `threads` argument, MORVEX_THREADS, the notices written to file
descriptor 2, and streams that do not depend on the pool size. The pool is built once per process, so
every case runs in a fresh interpreter; the size of its pool is the number of threads the process
gained at its first encode or decode."""

import json
import os
import textwrap

import pytest

from helpers import run_python

TIMEOUT = 120

PRELUDE = """
import io, json, os, sys
import numpy as np
from morvex.compute import MorvexCoder, Quantizer

def threads_now():
    return len(os.listdir("/proc/self/task"))

BASE = threads_now()
A = (np.arange(40 * 50).reshape(40, 50) % 97 - 40).astype(np.int32)

def encode(threads):
    return MorvexCoder(threads).encode(A, Quantizer.Lossless(), (16, 16))

def report(**kw):
    kw["workers"] = threads_now() - BASE
    print(json.dumps(kw))
"""


def warning(value):
    return f"Morvex: ignoring invalid MORVEX_THREADS='{value}' (must be a positive integer).\n"


def notice(n):
    return f"Morvex: global worker pool initialised with {n} thread(s).\n"


def run_child(body, env_value=None):
    run = run_python(PRELUDE + textwrap.dedent(body), env={"MORVEX_THREADS": env_value}, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.strip().splitlines()
    return (json.loads(lines[-1]) if lines else {}), run.stderr


@pytest.mark.parametrize(
    "value, threads",
    [(" 8 ", 8), ("+3", 3), ("007", 7), ("\t2\n", 2), ("\u20033\u3000", 3), ("1", 1),
     ("18446744073709551615", None)],  # 2^64 - 1 parses but no pool of that size can be built
)
def test_valid_values(value, threads):
    out, err = run_child("encode(0); report()", value)
    if threads is None:
        assert err.startswith("Morvex: ") and "skipped" in err and err.count("\n") == 1
        assert "ignoring" not in err
        return
    assert out["workers"] == threads
    assert err == (notice(threads) if threads >= 2 else "")


@pytest.mark.parametrize("value", ["-3", "0", "", "1_000", "3.0", "18446744073709551616", " 0 ", "abc", "+", "-",
                                   "1 2", "++3", "0x10", "\u0663"])
def test_invalid_values_warn_and_use_one_thread(value):
    out, err = run_child("encode(0); report()", value)
    assert out["workers"] == 1
    assert err == warning(value)


def test_value_that_is_not_utf8_is_ignored_silently():
    out, err = run_child("encode(0); report()", os.fsdecode(b"4\xff"))
    assert out["workers"] == 1 and err == ""


def test_warning_comes_with_every_call_that_reads_the_variable():
    body = """
    s = encode(0)
    encode(0)
    MorvexCoder(0).decode(s)
    report()
    """
    out, err = run_child(body, "abc")
    assert out["workers"] == 1 and err == warning("abc") * 3
    # Also once the pool exists, and only for the calls with threads = 0.
    body = """
    s = encode(4)
    encode(0)
    encode(2)
    MorvexCoder(0).decode(s)
    report()
    """
    out, err = run_child(body, " -1")
    assert out["workers"] == 4 and err == notice(4) + warning(" -1") * 2


def test_threads_argument_wins_over_the_variable():
    out, err = run_child("encode(4); report()", "abc")
    assert out["workers"] == 4 and err == notice(4)


def test_nothing_is_written_without_threads_and_variable():
    out, err = run_child("encode(0); MorvexCoder(0).decode(encode(0)); report()")
    assert out["workers"] == 1 and err == ""


def test_the_first_call_fixes_the_pool():
    body = """
    encode(2)
    first = threads_now() - BASE
    encode(8)
    MorvexCoder(8).decode(encode(8))
    report(first=first)
    """
    out, err = run_child(body, "6")
    assert out["first"] == 2 and out["workers"] == 2
    assert err == notice(2)
    # A decode as the first call builds it too.
    out, err = run_child("MorvexCoder(3).decode(MorvexCoder(3).encode(A, Quantizer.Lossless())); report()")
    assert out["workers"] == 3 and err == notice(3)


def test_notices_go_to_file_descriptor_2_not_sys_stderr():
    body = """
    captured = io.StringIO()
    sys.stderr = captured
    encode(0)
    encode(0)
    sys.stderr = sys.__stderr__
    report(captured=captured.getvalue())
    """
    out, err = run_child(body, "5x")
    assert out["captured"] == ""
    assert err == warning("5x") * 2
    out, err = run_child(body.replace("encode(0)\n    encode(0)", "encode(5)"))
    assert out["captured"] == "" and err == notice(5)


STREAMS = """
from helpers import wave_array
rng = np.random.default_rng(7)
a = wave_array(300, 700, 7, amplitude=2000, period=200 / (2 * np.pi), drift=-6 * np.pi / 200, noise=30, offsets=1)
f = a.astype(np.float64) * 0.37 + rng.normal(0, 0.1, a.shape)
coder = MorvexCoder(THREADS)
lossless = coder.encode(a, Quantizer.Lossless(), (64, 64), 2, 3)
uniform = coder.encode(f, Quantizer.Uniform(0.05), (50, 128))
assert np.array_equal(coder.decode(lossless), a)
assert np.abs(coder.decode(uniform) - f).max() <= 0.0251
import hashlib
report(lossless=hashlib.sha256(lossless).hexdigest(), uniform=hashlib.sha256(uniform).hexdigest())
"""


def test_streams_do_not_depend_on_the_pool_size():
    runs = [(1, None), (8, None), (0, None), (0, "11"), (3, None)]
    seen = []
    for threads, env in runs:
        out, _ = run_child(STREAMS.replace("THREADS", str(threads)), env)
        seen.append((out["lossless"], out["uniform"]))
        assert out["workers"] == {None: max(threads, 1)}.get(env, 11)
    assert len(set(seen)) == 1, seen


def test_a_pool_that_cannot_be_built_costs_one_notice_and_the_calls_go_on():
    body = """
    s = encode(5000)
    ok = bool(np.array_equal(MorvexCoder(5000).decode(s), A)) and s == encode(2)
    report(ok=ok)
    """
    out, err = run_child(body)
    assert out["ok"] and out["workers"] == 0
    assert err.startswith("Morvex: ") and "skipped" in err and err.endswith(").\n") and err.count("\n") == 1
