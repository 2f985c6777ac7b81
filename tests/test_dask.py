"""examples/dask_zarr.py on a real cluster of two worker processes on loopback: a 4000 x 8000 int32
Dask array written to Zarr through the Morvex serializer, read back and compared on the workers;
then the store is checked from here."""

import importlib.util
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "dask_zarr.py")
TIMEOUT = 300  # s; the run takes about 10 s on 2 cores


def load_example():
    module_spec = importlib.util.spec_from_file_location("dask_zarr_example", EXAMPLE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.mark.slow
def test_example_on_a_local_process_cluster(tmp_path):
    store = tmp_path / "sample.zarr"
    env = {k: v for k, v in os.environ.items() if k != "MORVEX_THREADS"}
    # Its own session, so that a run past the timeout is ended together with its worker processes.
    proc = subprocess.Popen(
        [sys.executable, EXAMPLE, "--store", str(store), "--workers", "2", "--morvex-threads", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"the example did not finish within {TIMEOUT} s")
    assert proc.returncode == 0, out + err
    assert "cluster: 2 worker processes, MORVEX_THREADS=['2']" in out
    assert "round trip: identical" in out
    # Each worker process built its own pool from MORVEX_THREADS when it coded its first chunk.
    notices = [line for line in err.splitlines() if line.startswith("Morvex: ") and "2 thread" in line]
    assert len(notices) == 2, err

    example = load_example()
    z = zarr.open_array(str(store), mode="r")
    assert z.shape == (4000, 8000) and z.chunks == (1000, 1500) and z.dtype == np.int32
    assert z.metadata.to_dict()["codecs"][0]["name"] == "morvex"
    # A first chunk, the corner edge chunk and rows across a chunk border, against the formula.
    regions = [(slice(0, 1000), slice(0, 1500)), (slice(3000, 4000), slice(7000, 8000)), (slice(990, 1010), slice(None))]
    for rows, cols in regions:
        r = np.arange(4000)[rows][:, None]
        c = np.arange(8000)[cols][None, :]
        assert np.array_equal(z[rows, cols], example.sample(r, c))
