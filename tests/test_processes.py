"""Morvex in real process layouts: fork after the worker pool exists,
multiprocessing pools with the fork and spawn start methods, many Python
threads coding at once, MORVEX_THREADS changing between calls. Every result
must equal the single-threaded one, and every layout runs under a timeout so
that a hang fails instead of blocking the suite."""

import subprocess
import threading

import numpy as np
import pytest

import workloads
from helpers import run_python
from morvex.compute import MorvexCoder

SEEDS = list(range(12))


@pytest.fixture(scope="module")
def reference():
    """The streams of every job, coded one after another on the calling thread."""
    return {seed: workloads.job(seed, threads=1) for seed in SEEDS}


def run_script(code: str, env: dict | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, so that it decides when the process's
    pool is built, without MORVEX_THREADS unless `env` sets it; fails on a hang."""
    return run_python(code, env={"MORVEX_THREADS": None, **(env or {})}, timeout=timeout)


def streams_of(stdout: str) -> dict[int, tuple[bytes, bytes]]:
    out = {}
    for line in stdout.splitlines():
        seed, s, u = line.split()
        out[int(seed)] = (bytes.fromhex(s), bytes.fromhex(u))
    return out


PRINT_JOBS = """
    def report(results):
        for seed, (s, u) in results:
            print(seed, s.hex(), u.hex())
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_fork_after_the_pool_exists(reference, threads):
    child = run_script(PRINT_JOBS + f"""
    import os, sys, workloads
    workloads.job(0, threads={threads})  # builds the pool of this process
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the pool's threads do not exist here
        os.close(r)
        try:
            lines = "".join(f"{{seed}} {{s.hex()}} {{u.hex()}}\\n" for seed in range(12)
                            for s, u in [workloads.job(seed, threads={threads})])
            os.write(w, lines.encode())
            code = 0
        except BaseException as e:
            os.write(w, repr(e).encode())
            code = 1
        os._exit(code)
    os.close(w)
    data = b""
    while chunk := os.read(r, 1 << 16):
        data += chunk
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(data.decode())
    # The parent's own pool is unharmed.
    report([(seed, workloads.job(seed, threads={threads})) for seed in (1, 2)])
    sys.exit(os.waitstatus_to_exitcode(status))
    """, timeout=120)
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-2000:]
    lines = child.stdout.splitlines()
    assert streams_of("\n".join(lines[:12])) == reference
    assert streams_of("\n".join(lines[12:])) == {1: reference[1], 2: reference[2]}


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_multiprocessing_pools(reference, method):
    child = run_script(PRINT_JOBS + f"""
    import multiprocessing as mp, workloads
    workloads.job(0, threads=3)  # the parent's pool exists before the workers start
    with mp.get_context("{method}").Pool(3) as pool:
        streams = pool.starmap(workloads.job, [(seed, 1 + seed % 4) for seed in range(12)])
        arrays = pool.starmap(workloads.decode_all, [([s for s, _ in streams], 2)] * 3)
    for decoded in arrays:
        for seed, a in enumerate(decoded):
            assert (a == workloads.array(seed)).all()
    report(enumerate(streams))
    """, timeout=180)
    assert child.returncode == 0, child.stderr[-3000:]
    assert streams_of(child.stdout) == reference


def run_threads(target, count, timeout=120):
    errors, threads = [], []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append((i, e))

    for i in range(count):
        threads.append(threading.Thread(target=guarded, args=(i,), daemon=True))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a coding thread hangs"
    assert not errors, errors


def test_eight_threads_code_different_arrays_at_once(reference):
    results = {}
    barrier = threading.Barrier(8)

    def work(i):
        barrier.wait()
        for seed in SEEDS[i % 4 :: 2]:
            results[(i, seed)] = workloads.job(seed, threads=1 + i)

    run_threads(work, 8)
    assert len(results) == sum(len(SEEDS[i % 4 :: 2]) for i in range(8))
    for (i, seed), streams in results.items():
        assert streams == reference[seed], (i, seed)


def test_eight_threads_race_to_build_the_pool(reference):
    # In a fresh process the first calls of eight threads meet in the pool
    # set-up: one pool is built, with one of their counts, and all results
    # still equal the single-threaded ones.
    child = run_script(PRINT_JOBS + """
    import threading, workloads
    barrier = threading.Barrier(8)
    results, errors = [], []
    def work(i):
        try:
            barrier.wait()
            for seed in range(i % 4, 12, 2):
                results.append((seed, workloads.job(seed, threads=2 + i)))
        except BaseException as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    report(results)
    """, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    lines = child.stdout.splitlines()
    assert len(lines) == sum(len(range(i % 4, 12, 2)) for i in range(8))
    for line in lines:
        seed, s, u = line.split()
        assert (bytes.fromhex(s), bytes.fromhex(u)) == reference[int(seed)]
    (notice,) = child.stderr.splitlines()
    assert notice in {f"Morvex: global worker pool initialised with {n} thread(s)." for n in range(2, 10)}


def test_many_threads_decode_one_stream(reference):
    s, u = reference[5]
    a = workloads.array(5)
    expected_u = MorvexCoder().decode(u)
    barrier = threading.Barrier(12)

    def work(i):
        coder = MorvexCoder(i % 3)
        barrier.wait()
        for _ in range(20):
            assert np.array_equal(coder.decode(s), a)
            assert np.array_equal(coder.decode(u), expected_u)

    run_threads(work, 12)


def test_morvex_threads_changed_between_calls(reference):
    child = run_script(PRINT_JOBS + """
    import os, workloads
    results = []
    for value in ["3", "7", "abc", "1", " 16 ", "0"]:
        os.environ["MORVEX_THREADS"] = value
        for seed in (0, 4, 9):
            results.append((seed, workloads.job(seed, threads=0)))
    report(results)
    """, env={"MORVEX_THREADS": "3"}, timeout=120)
    assert child.returncode == 0, child.stderr
    for line in child.stdout.splitlines():
        seed, s, u = line.split()
        assert (bytes.fromhex(s), bytes.fromhex(u)) == reference[int(seed)]
    # The pool is built once, by the first call, with its value; invalid values
    # warn on every call that reads them (two coder calls per encode/decode pair).
    notices = child.stderr.splitlines()
    assert notices.count("Morvex: global worker pool initialised with 3 thread(s).") == 1
    assert notices.count("Morvex: ignoring invalid MORVEX_THREADS='abc' (must be a positive integer).") == 12
    assert notices.count("Morvex: ignoring invalid MORVEX_THREADS='0' (must be a positive integer).") == 12
    assert len(notices) == 25


def test_thread_pool_executor_and_dask_style_task_graph(reference):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=6) as ex:
        futures = {seed: ex.submit(workloads.job, seed, 1 + seed % 3) for seed in SEEDS}
        assert {seed: f.result(timeout=120) for seed, f in futures.items()} == reference
        decoded = ex.map(lambda seed: MorvexCoder().decode(reference[seed][0]), SEEDS, timeout=120)
        for seed, a in zip(SEEDS, decoded):
            assert np.array_equal(a, workloads.array(seed))


def test_dask_threaded_and_process_schedulers(reference):
    dask = pytest.importorskip("dask")
    tasks = [dask.delayed(workloads.job)(seed, 2) for seed in SEEDS]
    for scheduler in ("threads", "processes", "synchronous"):
        assert dict(zip(SEEDS, dask.compute(*tasks, scheduler=scheduler))) == reference


def test_every_front_end_shares_one_codec(tmp_path):
    # MorvexCoder, the numcodecs and Zarr codecs and h5py's HDF5 filter all code with the one compiled
    # codec of the process: one pool (its workers are named in the thread list), built once with one
    # notice; one internal-failure class; and a fork child builds its own pool (quietly, as after
    # every fork) and codes through all of them again.
    pytest.importorskip("h5py")
    pytest.importorskip("zarr")
    child = run_script(f"""
    import glob, os, sys, warnings
    import h5py, numpy as np, zarr
    import morvex.codecs, morvex.hdf5, morvex.zarr

    # Python 3.12 and later warn about a fork of a process with threads (the pool's workers); that
    # fork is what this test checks.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    from morvex._coding import is_internal_failure
    from morvex.compute import MorvexCoder, Quantizer

    def workers():
        return sum(open(f).read().strip() == "morvex-worker" for f in glob.glob("/proc/self/task/*/comm"))

    a = (np.arange(300_000, dtype=np.int32).reshape(300, 1000) * 7) % 1009

    def code_through_all(tag):
        coder = MorvexCoder(0)
        stream = coder.encode(a, Quantizer.Lossless(), blocksize=(100, 100))
        assert np.array_equal(coder.decode(stream), a)
        seen = [workers()]
        c = morvex.codecs.Morvex(blocksize=(100, 100))
        assert np.array_equal(c.decode(c.encode(a)), a)
        seen.append(workers())
        z = zarr.create_array(store={str(tmp_path)!r} + f"/{{tag}}.zarr", shape=a.shape, chunks=(100, 1000),
                              dtype=a.dtype, serializer=morvex.zarr.MorvexCodec(), compressors=None)
        z[...] = a
        assert np.array_equal(z[...], a)
        seen.append(workers())
        with h5py.File({str(tmp_path)!r} + f"/{{tag}}.h5", "w") as f:
            f.create_dataset("a", data=a, chunks=(100, 1000), **morvex.hdf5.Morvex())
        with h5py.File({str(tmp_path)!r} + f"/{{tag}}.h5", "r") as f:
            assert np.array_equal(f["a"][...], a)
        seen.append(workers())
        return seen

    print("parent", *code_through_all("parent"))
    try:
        MorvexCoder().decode(MorvexCoder().encode(a, Quantizer.Lossless())[:40])
    except BaseException as e:
        print("failure", type(e).__module__, type(e).__qualname__, is_internal_failure(e))
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            print("child", *code_through_all("child"))
            sys.stdout.flush()
            os._exit(0)
        except BaseException as e:
            print("child failed", repr(e))
            sys.stdout.flush()
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
    """, env={"MORVEX_THREADS": "3"}, timeout=120)
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-3000:]
    assert child.stdout.splitlines() == [
        "parent 3 3 3 3",
        "failure morvex.compute InternalFailure True",
        "child 3 3 3 3",
    ]
    assert child.stderr.splitlines() == ["Morvex: global worker pool initialised with 3 thread(s)."]
