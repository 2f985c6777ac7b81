"""The HDF5 filter plugin and morvex.hdf5, with real HDF5 libraries: h5py's (its wheel brings its
own HDF5), Debian's h5dump (hdf5-tools) and a C program linked against Debian's libhdf5
(libhdf5-dev). Those two are skipped, saying so, where they are not installed (.ci/hdf5.sh
installs them in CI)."""

import ctypes
import io
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import cmake_build

h5py = pytest.importorskip("h5py")
import morvex.hdf5 as mh  # noqa: E402

HERE = os.path.dirname(__file__)
RNG = np.random.default_rng(7)


def full_range(dtype, shape):
    """Smooth samples that reach both ends of an integer type's range."""
    info = np.iinfo(dtype)
    low, high = max(int(info.min), -(2**31)), min(int(info.max), 2**31 - 1)
    t = np.linspace(0, 1, int(np.prod(shape))).reshape(shape)
    a = low + (high - low) * (0.5 + 0.5 * np.sin(40 * t)) + RNG.integers(-2, 3, shape)
    a = np.clip(np.rint(a), low, high).astype(dtype)
    a.flat[0], a.flat[-1] = low, high
    return a


def write(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, (data, chunks, kw) in datasets.items():
            f.create_dataset(name, data=data, chunks=chunks, **mh.Morvex(**kw))


def chunk_masks(dset):
    return [dset.id.get_chunk_info(i).filter_mask for i in range(dset.id.get_num_chunks())]


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32"])
def test_integer_datasets_round_trip_exactly(tmp_path, dtype):
    # 250 x 130 in chunks of 100 x 60: edge chunks in both dimensions.
    a = full_range(dtype, (250, 130))
    write(tmp_path / "i.h5", a=(a, (100, 60), {}))
    with h5py.File(tmp_path / "i.h5") as f:
        got = f["a"][:]
        assert got.dtype == a.dtype and np.array_equal(got, a)
        assert chunk_masks(f["a"]) == [0] * 9  # every chunk went through the filter


@pytest.mark.parametrize("dtype, step", [("float64", 0.01), ("float32", 0.01), ("float64", 1e-6)])
def test_float_datasets_within_half_a_step(tmp_path, dtype, step):
    x = (np.sin(np.arange(180 * 77).reshape(180, 77) / 50.0) * 30.0).astype(dtype)
    write(tmp_path / "f.h5", x=(x, (64, 64), {"step": step}))
    with h5py.File(tmp_path / "f.h5") as f:
        got = f["x"][:]
    q = np.float64(np.float32(step))  # the stream keeps the step in single precision
    assert got.dtype == x.dtype
    tolerance = q / 2 * (1 + 1e-9) + (np.abs(x).max() * 2**-23 if dtype == "float32" else 0)
    assert np.abs(got.astype(np.float64) - x.astype(np.float64)).max() <= tolerance


def test_three_dimensional_and_one_dimensional_datasets(tmp_path):
    cube = full_range("int16", (7, 50, 41))
    line = full_range("int32", (10001,))
    write(tmp_path / "n.h5", cube=(cube, (3, 20, 16), {}), line=(line, (1000,), {}))
    with h5py.File(tmp_path / "n.h5") as f:
        assert np.array_equal(f["cube"][:], cube)
        assert np.array_equal(f["line"][:], line)
        assert np.array_equal(f["line"][995:1005], line[995:1005])  # across a chunk border
        assert set(chunk_masks(f["line"])) == {0}


def test_client_data_record_settings_type_and_chunk_shape(tmp_path):
    with h5py.File(tmp_path / "c.h5", "w") as f:
        f.create_dataset("x", shape=(10, 20, 30), dtype="float32", chunks=(5, 10, 30),
                         **mh.Morvex(step=0.5, blocksize=(64, 32), levels=3, order=2))
        f.create_dataset("i", shape=(9,), dtype="uint16", chunks=(4,), **mh.Morvex())
        x, i = (f[n].id.get_create_plist().get_filter(0) for n in ("x", "i"))
    assert x[0] == mh.FILTER_ID and x[3] == b"morvex"
    assert x[2] == (1, 1, 0, 0x3FE00000, 64, 32, 3, 2, 7, 3, 5, 10, 30)
    assert i[2] == (1, 0, 0, 0, 1000, 1000, 1, 1, 4, 1, 4)


def test_chunks_the_filter_refuses_are_stored_uncompressed(tmp_path):
    # h5py marks the filter optional: a uint32 chunk above int32, or a float chunk with NaN, is
    # kept as it is (filter mask 1), and reads back unchanged; the other chunks are compressed.
    u = np.arange(40, dtype=np.uint32).reshape(4, 10)
    u[3, 9] = 2**32 - 1
    x = np.linspace(0, 1, 40).reshape(4, 10)
    x[0, 0] = np.nan
    write(tmp_path / "r.h5", u=(u, (2, 10), {}), x=(x, (2, 10), {"step": 0.001}))
    with h5py.File(tmp_path / "r.h5") as f:
        assert np.array_equal(f["u"][:], u) and chunk_masks(f["u"]) == [0, 1]
        assert np.array_equal(f["x"][:2], x[:2], equal_nan=True) and chunk_masks(f["x"]) == [1, 0]


@pytest.mark.parametrize("dtype, kw", [
    ("float64", {}),              # a float dataset needs a step
    ("int32", {"step": 0.5}),     # integers are coded without loss
    ("int64", {}),
    ("float16", {"step": 0.5}),
    (">i4", {}),                  # big-endian
])
def test_datasets_the_filter_cannot_take_fail_at_creation(tmp_path, dtype, kw):
    with h5py.File(tmp_path / "bad.h5", "w") as f, pytest.raises(ValueError):
        f.create_dataset("a", shape=(10, 10), dtype=dtype, chunks=(5, 5), **mh.Morvex(**kw))


@pytest.mark.parametrize("kw, error", [
    ({"step": 0}, ValueError), ({"step": -1.0}, ValueError), ({"step": float("nan")}, ValueError),
    ({"step": "0.1"}, TypeError), ({"blocksize": (0, 10)}, ValueError), ({"blocksize": (65536, 1)}, ValueError),
    ({"blocksize": 5}, TypeError), ({"levels": 256}, ValueError), ({"order": -1}, ValueError),
    ({"order": 1.5}, TypeError),
])
def test_bad_settings_fail_when_the_arguments_are_made(kw, error):
    with pytest.raises(error):
        mh.Morvex(**kw)


def test_plugin_exports_and_links_no_hdf5():
    plugin = ctypes.CDLL(mh.PLUGIN_PATH)
    plugin.H5PLget_plugin_type.restype = ctypes.c_int
    plugin.H5PLget_plugin_info.restype = ctypes.POINTER(ctypes.c_int * 2)
    assert plugin.H5PLget_plugin_type() == 0  # H5PL_TYPE_FILTER
    assert plugin.H5PLget_plugin_info().contents[1] == mh.FILTER_ID
    nm = subprocess.run(["nm", "-D", "--defined-only", mh.PLUGIN_PATH], capture_output=True, text=True, check=True)
    assert {line.split()[-1] for line in nm.stdout.splitlines()} == {"H5PLget_plugin_type", "H5PLget_plugin_info"}
    needed = subprocess.run(["readelf", "-d", mh.PLUGIN_PATH], capture_output=True, text=True, check=True).stdout
    assert "hdf5" not in needed.lower()


@pytest.fixture(scope="module")
def sample_file(tmp_path_factory):
    """A file with a dataset of each road (2-D, 3-D, 1-D, lossy) and a copy with a damaged chunk."""
    d = tmp_path_factory.mktemp("h5")
    data = {
        "plain": full_range("int32", (120, 90)),
        "cube": full_range("uint16", (4, 30, 20)),
        "line": full_range("int8", (5000,)),
        "volts": np.cos(np.arange(60 * 50).reshape(60, 50) / 9.0),
    }
    write(d / "good.h5", plain=(data["plain"], (50, 40), {}), cube=(data["cube"], (2, 30, 20), {}),
          line=(data["line"], (2048,), {}), volts=(data["volts"], (60, 50), {"step": 0.125}))
    with h5py.File(d / "good.h5") as f:
        info = f["plain"].id.get_chunk_info(0)
        volts = f["volts"][:]
    raw = bytearray((d / "good.h5").read_bytes())
    raw[info.byte_offset + info.size // 2] ^= 0x04
    (d / "damaged.h5").write_bytes(bytes(raw))
    return d, data, volts


def plugin_env():
    return dict(os.environ, HDF5_PLUGIN_PATH=mh.PLUGIN_DIR)


def test_h5py_reads_through_hdf5_plugin_path_alone(sample_file):
    # Without morvex.hdf5 imported, h5py's own HDF5 loads the plugin from HDF5_PLUGIN_PATH, and the
    # plugin calls that HDF5 (the one inside the h5py wheel), not any other in the process.
    d, data, _ = sample_file
    code = ("import sys, h5py, numpy as np\n"
            "f = h5py.File(sys.argv[1])\n"
            "assert 'morvex' not in sys.modules\n"
            "np.save(sys.stdout.buffer, f['cube'][:])\n")
    run = subprocess.run([sys.executable, "-c", code, str(d / "good.h5")], capture_output=True, env=plugin_env())
    assert run.returncode == 0, run.stderr.decode()
    assert np.array_equal(np.load(io.BytesIO(run.stdout)), data["cube"])


def test_damaged_chunk_fails_the_h5py_read(sample_file):
    d, data, _ = sample_file
    with h5py.File(d / "damaged.h5") as f:
        with pytest.raises(OSError):
            f["plain"][:]
        assert np.array_equal(f["plain"][50:, :], data["plain"][50:, :])  # the other chunks are intact


H5DUMP = shutil.which("h5dump")
needs_h5dump = pytest.mark.skipif(H5DUMP is None, reason="h5dump not installed (Debian package hdf5-tools)")


@needs_h5dump
def test_h5dump_prints_a_morvex_dataset(sample_file):
    d, data, _ = sample_file
    run = subprocess.run([H5DUMP, "-d", "/cube", "-w", "0", str(d / "good.h5")], capture_output=True, text=True,
                         env=plugin_env())
    assert run.returncode == 0, run.stderr
    body = run.stdout.split("DATA {", 1)[1]
    values = [int(v) for line in body.splitlines() if ":" in line for v in line.split(":", 1)[1].split(",") if v.strip()]
    assert values == data["cube"].ravel().tolist()


@needs_h5dump
def test_h5dump_fails_on_a_damaged_chunk(sample_file):
    d, _, _ = sample_file
    run = subprocess.run([H5DUMP, "--enable-error-stack", "-d", "/plain", str(d / "damaged.h5")],
                         capture_output=True, text=True, env=plugin_env())
    assert run.returncode != 0
    assert "Morvex: checksum mismatch" in run.stdout + run.stderr


@pytest.fixture(scope="module")
def c_reader(tmp_path_factory):
    pc = subprocess.run(["pkg-config", "--cflags", "--libs", "hdf5"], capture_output=True, text=True) \
        if shutil.which("pkg-config") else None
    if pc is None or pc.returncode != 0:
        pytest.skip("Debian's HDF5 headers are not installed (package libhdf5-dev)")
    cc = cmake_build.compiler_or_skip("c")
    exe = tmp_path_factory.mktemp("reader") / "read_h5"
    made = subprocess.run([cc, "-std=c99", "-Wall", "-Werror", os.path.join(HERE, "hdf5", "read_h5.c"), "-o",
                           str(exe), *pc.stdout.split()], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return exe


@pytest.mark.parametrize("name", ["plain", "cube", "line", "volts"])
def test_c_program_reads_with_debians_hdf5(sample_file, c_reader, tmp_path, name):
    d, data, volts = sample_file
    out = tmp_path / "out.bin"
    run = subprocess.run([str(c_reader), str(d / "good.h5"), name, str(out)], capture_output=True, text=True,
                         env=plugin_env())
    assert run.returncode == 0, run.stderr
    want = volts if name == "volts" else data[name]  # the lossy one as h5py decoded it
    assert out.read_bytes() == want.tobytes()


def test_c_program_fails_on_a_damaged_chunk(sample_file, c_reader, tmp_path):
    d, _, _ = sample_file
    run = subprocess.run([str(c_reader), str(d / "damaged.h5"), "plain", str(tmp_path / "out.bin")],
                         capture_output=True, text=True, env=plugin_env())
    assert run.returncode == 1
    assert "Morvex: checksum mismatch" in run.stderr


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
def test_plugin_stays_mapped_when_hdf5_closes_it():
    # HDF5 dlcloses its plugins at shut-down, while the worker pool's threads still run the
    # plugin's code (a worker on its way back to sleep crashed the C reader now and then).
    import glob

    (plugin,) = glob.glob(os.path.join(mh.PLUGIN_DIR, "*.so"))
    dyn = subprocess.run(["readelf", "-d", plugin], capture_output=True, text=True, check=True).stdout
    assert "NODELETE" in dyn
