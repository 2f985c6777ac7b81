"""Interrupting long calls with a real signal. While a codec call runs, it runs the interpreter's
signal handlers about every 10 ms; a handler's exception (KeyboardInterrupt for SIGINT) stops the
call, which frees what it holds and raises that exception. Each case runs in a fresh interpreter on
work that takes tens of seconds uninterrupted: the parent sends SIGINT 0.3 s into the call, or the
child's own timer raises SIGALRM whose handler raises an exception of its own, both timed from
the call's start. Each handler records whether it ran inside the call (after a profile hook saw it
begin, before it returned), so the test needs no clock."""

import signal
import time

import pytest

from helpers import python_command, child_env
import subprocess

CHILD = """
import signal, sys, time
import numpy as np, streams
import morvex._chunks as chunks
from morvex.compute import MorvexCoder, Quantizer, compress_residuals

coder = MorvexCoder(2)
{setup}

class Alarm(Exception):
    pass

# Whether each handler ran while the call of interest was running: after the call began (its
# c_call event, from a profile hook) and before it returned (the line after it). The handlers are
# Python functions, so that SIGINT's runs as ours too.
started = False
inside = []

def on_alarm(signum, frame):
    inside.append(started)
    raise Alarm()

def on_interrupt(signum, frame):
    inside.append(started)
    raise KeyboardInterrupt()

signal.signal(signal.SIGALRM, on_alarm)
signal.signal(signal.SIGINT, on_interrupt)

# The 0.3 s before the signal start as the call begins: started earlier, a child that the machine
# stalls before the call could take the signal before it.
def profile(frame, event, arg):
    global started
    if event == "c_call" and not started and getattr(arg, "__name__", "") == NAME:
        if "{how}" == "alarm":
            signal.setitimer(signal.ITIMER_REAL, 0.3)
        else:
            print("calling", flush=True)
        started = True

if "{how}" == "alarm":
    print("calling", flush=True)
sys.setprofile(profile)
try:
    {call}
    started = False
except (KeyboardInterrupt, Alarm) as e:
    sys.setprofile(None)
    print(type(e).__name__, inside)
else:
    sys.setprofile(None)
    print("returned", inside)
# The process goes on working: the pool, the module and the signal handlers are as before.
a = np.arange(600, dtype=np.int32).reshape(20, 30)
assert (coder.decode(coder.encode(a, Quantizer.Lossless(), (8, 8), 1, 3)) == a).all()
print("works")
"""

CASES = {
    # Blocks of one sample at order 255: a million blocks on the pool.
    "encode of many blocks": ("a = np.arange(1_000_000, dtype=np.int32).reshape(1000, 1000) % 1013\nNAME = 'encode'",
                              "coder.encode(a, Quantizer.Lossless(), (1, 1), 0, 255)"),
    # One 4096 x 4096 block at order 255: it runs on the pool and stops between slices of its fits.
    "encode of one long block": ("a = (np.arange(4096 * 4096, dtype=np.int32).reshape(4096, 4096) * 7919) % 1999"
                                 "\nNAME = 'encode'",
                                 "coder.encode(a, Quantizer.Lossless(), (4096, 4096), 0, 255)"),
    # A 4.2 MB stream of one 8192 x 8192 block at order 255 and zero residuals: the most work a
    # stream of that size can ask for; the decode stops between slices of its prediction passes.
    "decode of a crafted block": ("s = streams.predicted_block_stream(8192, 8192, 255)\nNAME = 'decode'",
                                  "coder.decode(s)"),
    # The adapters' entry point codes with the interpreter lock released and takes it back to poll.
    "adapter decode of a crafted block": ("s = streams.predicted_block_stream(8192, 8192, 255)\nNAME = 'decode'",
                                          "chunks.decode(s, threads=2, legacy=True)"),
    # Stream format 2: 32 blocks of series, checked before each block and polled while waiting.
    "adapter encode in format 2": ("a = (np.arange(4000 * 8000, dtype=np.int64) * 7919 % 1999).astype(np.int32)"
                                   ".reshape(4000, 8000)\nNAME = 'encode'",
                                   "chunks.encode(a, format=2, threads=2)"),
}


def run_child(case, how):
    setup, call = CASES[case]
    code = CHILD.format(setup=setup, call=call, how=how)
    child = subprocess.Popen(python_command(code), env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             encoding="utf-8")
    try:
        assert child.stdout.readline() == "calling\n"
        if how == "sigint":
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=240)
    finally:
        child.kill()
        child.wait()
    return child.returncode, out, err


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("how, raised", [("sigint", "KeyboardInterrupt"), ("alarm", "Alarm")])
def test_a_signal_stops_a_long_call(case, how, raised):
    code, out, err = run_child(case, how)
    assert code == 0, err[-3000:]
    # The handler ran once, while the call was running, and the call ended with its exception.
    assert out.splitlines() == [f"{raised} [True]", "works"], out + err[-2000:]
