"""Input that another thread rewrites during a call. np.copyto releases the interpreter lock, so a
second Python thread can change an array while compress_residuals or an encode reads it. Whatever
that thread writes, the call either returns a result or fails with its documented exception: it
never writes outside its buffers (the sanitizer run of CI runs these too). Each case runs in a
fresh interpreter, so a crash fails the test instead of ending the test run."""

import pytest

from helpers import run_python

# A 1 x N array that a second thread fills alternately with 2^20 and 0 while the first thread codes
# it in a loop. `{call}` is the coding call; the child prints how many calls returned and how many
# failed, with the set of failure classes.
RACE = """
import sys, threading, time
import numpy as np
from morvex.compute import MorvexCoder, Quantizer, compress_residuals, decompress_residuals

a = np.zeros(({rows}, {cols}), dtype=np.int32)
high, low = np.full_like(a, 1 << 20), np.zeros_like(a)
stop = threading.Event()

def rewrite():
    while not stop.is_set():
        np.copyto(a, high)
        np.copyto(a, low)

coder = MorvexCoder(2)
writer = threading.Thread(target=rewrite)
writer.start()
done, failed = 0, set()
deadline = time.monotonic() + {seconds}
try:
    while time.monotonic() < deadline:
        try:
            out = {call}
        except BaseException as e:
            failed.add(type(e).__name__ + ": " + str(e).split(" of the array ")[-1])
        else:
            # What came out is a whole stream or coded array of some state of the input.
            back = coder.decode(out) if isinstance(out, bytes) else decompress_residuals(out)
            assert back.shape == a.shape and set(np.unique(back)) <= {{0, 1 << 20}}, np.unique(back)
            done += 1
finally:
    stop.set()
    writer.join()
print(done, sorted(failed))
"""


@pytest.mark.parametrize("rows, cols, call", [
    # The coded-array encoder takes a row's statistics, then codes it: once sized its payload room
    # from the first read and wrote past it on the second.
    (1, 1_000_000, "compress_residuals(a, 0.0)"),
    (64, 20_000, "compress_residuals(a, 0.0)"),
    # The block encoder copies every block once before coding it; one block on the calling
    # thread, and many on the pool.
    (1, 65_535, "coder.encode(a, Quantizer.Lossless(), (1, 65_535), 2, 3)"),
    (256, 4_000, "coder.encode(a, Quantizer.Lossless(), (64, 1000), 1, 2)"),
])
def test_rewritten_input_never_overruns(rows, cols, call):
    child = run_python(RACE.format(rows=rows, cols=cols, call=call, seconds=3), timeout=240)
    assert child.returncode == 0, child.stderr[-3000:]
    done, failed = child.stdout.split(" ", 1)
    # A row rewritten between its statistics and its coding may no longer fit the room they gave:
    # the coder refuses it cleanly.
    assert set(eval(failed)) <= {"InternalFailure: changed while it was being coded"}, failed
    assert int(done) > 0 or failed != "[]"
