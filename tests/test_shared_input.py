"""Input that another thread rewrites during a call. np.copyto releases the interpreter lock, so a
second Python thread can change an array while compress_residuals, decompress_residuals or an
encode reads it. Whatever that thread writes, the call either returns a result or fails with its
documented exception: it never reads or writes outside its buffers (the sanitizer run of CI runs
these too). Each case runs in a fresh interpreter, so a crash fails the test instead of ending the
test run."""

import numpy as np
import pytest

from helpers import run_python
from morvex import _chunks
from streams import section, split_trailer, with_trailer

# A second thread copies `first` and `second` into `a` in turn while this one makes `call` in a
# loop for a few seconds; each result must pass `check` (`out` is the result). The child prints how
# many calls returned and the set of failures (class and the end of the message).
RACE = """
import threading, time
import numpy as np
from morvex.compute import MorvexCoder, Quantizer, compress_residuals, decompress_residuals

coder = MorvexCoder(2)
{setup}
a = first.copy()
stop = threading.Event()

def rewrite():
    while not stop.is_set():
        np.copyto(a, second)
        np.copyto(a, first)

writer = threading.Thread(target=rewrite)
writer.start()
done, failed = 0, set()
deadline = time.monotonic() + 3
try:
    while time.monotonic() < deadline:
        try:
            out = {call}
        except BaseException as e:
            failed.add(type(e).__name__ + ": " + str(e).split(": ")[-1].split(" of the array ")[-1])
        else:
            {check}
            done += 1
finally:
    stop.set()
    writer.join()
print(done, sorted(failed))
"""

# Rows of 0 and of 2^20: a row rewritten between its statistics and its coding may no longer fit
# the room they gave.
SAMPLES = """
first = np.zeros(({rows}, {cols}), dtype=np.int32)
second = np.full_like(first, 1 << 20)
"""
# Whatever came out is a whole coded array or stream of some state of the input.
SAMPLES_BACK = """back = coder.decode(out) if isinstance(out, bytes) else decompress_residuals(out)
            assert back.shape == a.shape and set(np.unique(back)) <= {0, 1 << 20}, np.unique(back)"""
CHANGED = "InternalFailure: changed while it was being coded"


@pytest.mark.parametrize("rows, cols, call", [
    # The coded-array encoder sized each row's room from a first read and wrote past it on the
    # second (a heap-buffer-overflow under ASan); it now checks every code against the room.
    (1, 1_000_000, "compress_residuals(a, 0.0)"),
    (64, 20_000, "compress_residuals(a, 0.0)"),
    # The block encoder copies every block once before coding it; one block on the calling
    # thread, and many on the pool.
    (1, 65_535, "coder.encode(a, Quantizer.Lossless(), (1, 65_535), 2, 3)"),
    (256, 4_000, "coder.encode(a, Quantizer.Lossless(), (64, 1000), 1, 2)"),
])
def test_rewritten_samples_never_overrun(rows, cols, call):
    child = run_python(RACE.format(setup=SAMPLES.format(rows=rows, cols=cols), call=call, check=SAMPLES_BACK),
                       timeout=240)
    assert child.returncode == 0, child.stderr[-3000:]
    done, failed = child.stdout.split(" ", 1)
    assert set(eval(failed)) <= {CHANGED}, failed
    assert int(done) > 0 or failed != "[]"


def test_rewritten_coded_array_is_decoded_or_refused():
    # The decoder scans the framing, allocates the shape it found, then walks the records again
    # through checked reads: two coded arrays of other shapes swapped under it give one of them,
    # another valid array, or the internal failure of a framing that changed; never a read
    # outside the buffer.
    setup = """
x = compress_residuals(np.arange(4000, dtype=np.int32).reshape(1, 4000), 0.0)
y = compress_residuals(np.ones((40, 100), dtype=np.int32), 0.0)
first, second = np.zeros((2, max(x.size, y.size)), dtype=np.uint8)
first[:x.size], second[:y.size] = x, y
"""
    child = run_python(RACE.format(setup=setup, call="decompress_residuals(a)",
                                   check="assert out.dtype == np.int32 and out.ndim == 2"), timeout=240)
    assert child.returncode == 0, child.stderr[-3000:]
    done, failed = child.stdout.split(" ", 1)
    assert all(f.startswith("InternalFailure: ") for f in eval(failed)), failed
    assert int(done) > 0


def test_rewritten_stream_under_the_chunk_layer_gives_a_value_error_or_a_right_decode():
    # A read-only view of memory that another thread rewrites (as Zarr hands its chunk buffers):
    # two streams of the same length, of other shapes and types, swapped under the call (the shorter
    # one padded with a section readers skip). The chunk layer reads a copy of any buffer but bytes,
    # so whatever state it copied either fails its checks (ValueError: a checksum mismatch, mostly)
    # or is one whole stream, decoded exactly; the internal failure, which escapes
    # `except Exception`, never comes out.
    x = _chunks.encode(np.arange(6000, dtype=np.int16).reshape(2, 3000))
    y = _chunks.encode(np.linspace(-1, 1, 600, dtype=np.float32).reshape(20, 30), step=1e-3)
    container, sections = split_trailer(y)
    kept = [section(i, p) for i, p in sections if i != 0x81]
    y = with_trailer(container, kept + [section(0x11, bytes(len(x) - len(y) - 5))])
    assert len(x) == len(y) and _chunks.decode(y).shape == (20, 30)
    setup = f"""
from morvex import _chunks
x, y = {x!r}, {y!r}
xs, ys = _chunks.decode(x), _chunks.decode(y)
first, second = np.frombuffer(x, np.uint8).copy(), np.frombuffer(y, np.uint8).copy()
"""
    check = ("assert any(out.dtype == e.dtype and np.array_equal(out, e) for e in (xs, ys))")
    child = run_python(RACE.format(setup=setup, call="_chunks.decode(a.data.toreadonly())", check=check), timeout=240)
    assert child.returncode == 0, child.stderr[-3000:]
    done, failed = child.stdout.split(" ", 1)
    assert all(f.startswith("ValueError: ") for f in eval(failed)), failed
    assert int(done) > 0
