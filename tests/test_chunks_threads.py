"""morvex._chunks from several Python threads at once: it releases the interpreter lock while it
codes, so phases of different threads meet on the one worker pool, whose size is fixed per process
(each case runs in a fresh interpreter with its own MORVEX_THREADS). Also: another thread rewriting
the input or the output meanwhile gets some values, never a read or write outside the arrays (the
sanitizer run checks that)."""

import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 300


def run_child(code, threads):
    env = {k: v for k, v in os.environ.items() if k != "MORVEX_THREADS"}
    env["MORVEX_THREADS"] = str(threads)
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr[-4000:]
    return run.stdout


MIXED = """
    import threading
    import numpy as np
    from morvex import _chunks
    from morvex.compute import MorvexCoder, Quantizer

    rng = np.random.default_rng(3)
    cases = []
    for k in range(16):
        dtype = [np.int16, np.uint8, np.int32, np.float32][k % 4]
        shape = [(130, 170), (3, 9000), (9000, 2), (2, 40, 60)][k // 4]
        a = np.cumsum(rng.integers(-3, 4, size=shape), axis=-1)
        a = (a % 200 if dtype == np.uint8 else a).astype(dtype)
        kw = dict(step=0.5) if dtype == np.float32 else {}
        if dtype == np.float32:
            a.reshape(-1)[::97] = np.nan
        kw["blocksize"] = (32, 48)
        cases.append((a, kw, _chunks.encode(a, threads=1, **kw)))
    ref = np.arange(200 * 300, dtype=np.int32).reshape(200, 300) % 1000
    ref_stream = MorvexCoder(1).encode(ref, Quantizer.Lossless(), (50, 50))

    errors = []
    def work(t):
        try:
            for r in range(6):
                for k in range((t + r) % 16, 16, 3):
                    a, kw, stream = cases[k]
                    s = _chunks.encode(a, **kw)
                    assert s == stream, ("stream", t, k)
                    out = _chunks.decode(s)
                    bits = out.view(np.uint8)
                    assert out.dtype == a.dtype and out.shape == a.shape and np.array_equal(bits, _chunks.decode(stream).view(np.uint8))
                # The lock-holding coder of morvex.compute between them.
                assert MorvexCoder(0).encode(ref, Quantizer.Lossless(), (50, 50)) == ref_stream
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads: th.start()
    for th in threads: th.join()
    print("errors", errors)
"""


@pytest.mark.parametrize("pool", [1, 3, 8])
def test_eight_threads_code_mixed_chunks_on_one_pool(pool):
    out = run_child(MIXED, pool)
    assert out.strip() == "errors []"


RACE = """
    import threading
    import numpy as np
    from morvex import _chunks

    for dtype, step in [(np.int32, None), (np.uint16, None), (np.float64, 1.0), (np.float32, 1.0)]:
        a = np.zeros((1, 200000), dtype=dtype)
        big, zero = np.full_like(a, 1000), np.zeros_like(a)
        if step:
            big[0, ::3] = np.nan
        stop = threading.Event()
        def rewrite():
            while not stop.is_set():
                np.copyto(a, big)
                np.copyto(a, zero)
        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            for _ in range(40):
                try:
                    s = _chunks.encode(a, step=step, blocksize=(1, 4096))
                except ValueError:
                    # A decode into `a` below uses it as working memory; overwritten meanwhile, it may
                    # leave values there that the quantizer refuses.
                    np.copyto(a, zero)
                    continue
                out = _chunks.decode(s)
                assert out.shape == a.shape and out.dtype == a.dtype
                # Decoding into an array that the other thread rewrites too, and from a buffer it
                # rewrites.
                _chunks.decode(s, out=a)
                buf = bytearray(s)
                flip = threading.Thread(target=lambda: [buf.__setitem__(slice(20, 60), bytes(40)) for _ in range(50)])
                flip.start()
                try:
                    _chunks.decode(buf, verify=False)
                except ValueError:
                    pass
                flip.join()
        finally:
            stop.set()
            writer.join()
    print("ok")
"""


def test_input_and_output_rewritten_by_another_thread_stay_memory_safe():
    assert run_child(RACE, 4).strip() == "ok"
