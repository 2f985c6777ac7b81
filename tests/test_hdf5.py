"""The HDF5 filter plugin and morvex.hdf5, with real HDF5 libraries: h5py's (its wheel brings its
own HDF5), Debian's h5dump (hdf5-tools) and a C program linked against Debian's libhdf5
(libhdf5-dev). Those two are skipped, saying so, where they are not installed (.ci/hdf5.sh
installs them in CI)."""

import ctypes
import io
import os
import re
import shutil
import struct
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
    low, high = int(info.min), int(info.max)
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


# Format 2 datasets: the chunk layer's stream for each chunk, and the client data of layout 2
# (the user's words end with the format, then the type, rank and chunk shape).
@pytest.mark.parametrize("dtype, code, shape, chunks, kw", [
    ("int16", 3, (250, 130), (100, 60), {}),
    ("uint8", 2, (5000,), (2048,), {}),
    ("float32", 7, (180, 77), (64, 77), {"step": 0.01}),
])
def test_format_2_datasets_round_trip(tmp_path, dtype, code, shape, chunks, kw):
    from morvex import _chunks

    x = (np.sin(np.arange(int(np.prod(shape))).reshape(shape) / 50.0) * 30).astype(dtype) \
        if dtype.startswith("float") else full_range(dtype, shape)
    write(tmp_path / "v2.h5", x=(x, chunks, dict(kw, format=2)))
    with h5py.File(tmp_path / "v2.h5") as f:
        d = f["x"]
        got = d[:]
        _, stored = d.id.read_direct_chunk((0,) * len(shape))
        assert set(chunk_masks(d)) == {0}
        cd = d.id.get_create_plist().get_filter(0)[2]
    assert stored[:5] == b"MORV\x02"
    assert stored == _chunks.encode(x[tuple(slice(0, c) for c in chunks)], format=2, **kw)
    assert cd == mh.client_data(**kw, format=2) + (code, len(shape), *chunks)
    assert cd[0] == 2 and cd[8] == 2
    if dtype.startswith("float"):
        assert np.abs(got.astype(np.float64) - x).max() <= np.float32(0.01) / 2 * (1 + 1e-6) + 30 * 2**-23
    else:
        assert got.dtype == x.dtype and np.array_equal(got, x)


def test_a_format_2_property_list_copied_to_another_dataset(tmp_path):
    # set_local rewrites the words after layout 2's nine with the new dataset's type and shape.
    b = full_range("int32", (30, 20))
    with h5py.File(tmp_path / "c.h5", "w") as f:
        a = f.create_dataset("a", shape=(20, 30), dtype="int16", chunks=(10, 30), **mh.Morvex(format=2))
        f.create_dataset("b", data=b, chunks=(5, 4), dcpl=a.id.get_create_plist().copy())
    with h5py.File(tmp_path / "c.h5") as f:
        assert f["b"].id.get_create_plist().get_filter(0)[2] == mh.client_data(format=2) + (5, 2, 5, 4)
        assert np.array_equal(f["b"][:], b) and f["b"].id.read_direct_chunk((0, 0))[1][:5] == b"MORV\x02"


def test_format_1_keeps_the_client_data_of_earlier_files():
    assert mh.Morvex(format=1).filter_options == mh.Morvex().filter_options == (1, 0, 0, 0, 1000, 1000, 1, 1)
    assert mh.Morvex(step=0.5, format=2).filter_options == (2, 1, 0, 0x3FE00000, 1000, 1000, 1, 1, 2)


def test_chunks_the_filter_refuses_are_stored_uncompressed(tmp_path):
    # h5py marks the filter optional: a float chunk beyond the quantizer's range for its step is
    # kept as it is (filter mask 1) and reads back unchanged; the other chunks are compressed.
    x = np.linspace(0, 1, 40).reshape(4, 10)
    x[0, 0] = 1e7  # 1e7 / 0.001 > 2^31 - 1
    write(tmp_path / "r.h5", x=(x, (2, 10), {"step": 0.001}))
    with h5py.File(tmp_path / "r.h5") as f:
        assert np.array_equal(f["x"][:2], x[:2]) and chunk_masks(f["x"]) == [1, 0]


def with_missing(dtype, shape):
    """Smooth float samples with NaNs of several payloads, infinities and a NaN row (or run)."""
    x = (np.sin(np.arange(int(np.prod(shape))).reshape(shape) / 7.0) * 20).astype(dtype)
    bits = x.view(np.uint32 if dtype == "float32" else np.uint64)
    flat = bits.reshape(-1)
    quiet = np.array([np.nan], dtype).view(bits.dtype)[0]
    flat[3] = quiet | 5           # a NaN with a payload
    flat[4] = quiet ^ (1 << (bits.itemsize * 8 - 1))  # a negative NaN
    x.reshape(-1)[10] = np.inf
    x.reshape(-1)[11] = -np.inf
    x[(1,) * (x.ndim - 1) if x.ndim > 1 else slice(100, 300)] = np.nan
    return x


@pytest.mark.parametrize("dtype, shape, chunks", [
    ("float32", (40, 30), (16, 30)),
    ("float64", (7, 9, 20), (3, 9, 20)),
    ("float64", (3000,), (1000,)),
])
def test_missing_values_are_coded_and_restored_bit_for_bit(tmp_path, dtype, shape, chunks):
    x = with_missing(dtype, shape)
    write(tmp_path / "m.h5", x=(x, chunks, {"step": 0.01}))
    with h5py.File(tmp_path / "m.h5") as f:
        got = f["x"][:]
        assert set(chunk_masks(f["x"])) == {0}  # every chunk went through the filter
    missing = ~np.isfinite(x)
    assert got.dtype == x.dtype
    assert got[missing].tobytes() == x[missing].tobytes()
    assert np.abs(got[~missing].astype(np.float64) - x[~missing]).max() <= 0.005 + np.abs(x[~missing]).max() * 2**-23


def test_edge_chunks_padded_with_nan_fill_value(tmp_path):
    # Unwritten parts of a dataset hold its fill value; a NaN fill is coded like any missing value.
    with h5py.File(tmp_path / "e.h5", "w") as f:
        d = f.create_dataset("x", shape=(50, 50), dtype="float32", chunks=(32, 32), fillvalue=np.nan,
                             **mh.Morvex(step=0.5))
        d[:40, :20] = 1.5
    with h5py.File(tmp_path / "e.h5") as f:
        got = f["x"][:]
        assert set(chunk_masks(f["x"])) == {0}
    assert (got[:40, :20] == 1.5).all() and np.isnan(got[40:]).all() and np.isnan(got[:, 20:]).all()


@pytest.mark.parametrize("dtype, shape, chunks, kw", [
    ("int16", (20, 700), (2, 700), {}),             # thin: folded
    ("uint8", (5000,), (5000,), {"blocksize": (64, 64)}),
    ("float32", (300, 4), (300, 4), {"step": 0.25}),  # few columns: transposed
])
def test_chunks_are_the_chunk_layers_streams(tmp_path, dtype, shape, chunks, kw):
    # The filter codes each chunk as morvex._chunks does (the Python adapters' streams).
    from morvex import _chunks

    x = with_missing(dtype, shape) if dtype.startswith("float") else full_range(dtype, shape)
    write(tmp_path / "s.h5", x=(x, chunks, kw))
    with h5py.File(tmp_path / "s.h5") as f:
        _, stored = f["x"].id.read_direct_chunk((0,) * len(shape))
    assert stored == _chunks.encode(x[tuple(slice(0, c) for c in chunks)], **kw)


GOLDEN = os.path.join(HERE, "golden", "hdf5_v1.h5")
GOLDEN_NAMES = ["int16_2d", "uint16_3d", "int8_1d", "int32_1d", "uint32_2d", "float32_2d", "float64_1d", "float64_nan"]


def test_files_of_the_first_filter_read_as_they_did():
    # tests/golden/hdf5_v1.h5 was written by the filter before the chunk layer (1-D chunks folded to
    # sqrt(n) columns, others plain; NaN chunks stored raw); /expected holds what it read back.
    with h5py.File(GOLDEN) as f:
        assert sorted(GOLDEN_NAMES) == sorted(n for n in f if n != "expected")
        for name in GOLDEN_NAMES:
            got, want = f[name][:], f["expected"][name][:]
            assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), name


def test_files_of_the_first_filter_read_through_the_plugin_path_alone(tmp_path):
    # h5py without morvex.hdf5, finding the plugin that answers to 315 in HDF5_PLUGIN_PATH.
    code = ("import sys, h5py, numpy as np\n"
            "f = h5py.File(sys.argv[1])\n"
            "assert f['int16_2d'].id.get_create_plist().get_filter(0)[0] == 315\n"
            "for name in sys.argv[2:]:\n"
            "    assert f[name][:].tobytes() == f['expected'][name][:].tobytes(), name\n"
            "assert 'morvex' not in sys.modules\n")
    run = subprocess.run([sys.executable, "-c", code, GOLDEN, *GOLDEN_NAMES], capture_output=True, text=True,
                         env=plugin_env())
    assert run.returncode == 0, run.stderr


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


@pytest.mark.parametrize("dtype, opts, message", [
    ("float32", mh.client_data(step=1e-50), "the step must be positive and finite in single precision"),
    ("float64", mh.client_data(step=1e300), "the step must be positive and finite in single precision"),
    ("int16", (1, 0, 0, 0, 0, 1000, 1, 1), r"the block size must be at least 1 x 1"),
    ("int16", (1, 0, 0, 0, 1000, 1000, 300, 1), "Integer conversion error"),
    ("int16", (3, 0, 0, 0, 1000, 1000, 1, 1), "layout version 3"),
    ("int16", (2, 0, 0, 0, 1000, 1000, 1, 1), "hold 8 values, not 9"),  # layout 2 ends with the format
    ("int16", (2, 0, 0, 0, 1000, 1000, 1, 1, 3), "stream format 3; this plugin writes formats 1 and 2"),
    ("int16", (2, 0, 0, 0, 1000, 1000, 1, 1, 0), "stream format 0"),
])
def test_client_data_every_chunk_would_refuse_fail_at_creation(tmp_path, dtype, opts, message):
    # Client data given to h5py directly, past morvex.hdf5's checks: refused by set_local with the
    # filter's message, rather than leaving every chunk uncompressed.
    with h5py.File(tmp_path / "bad.h5", "w") as f, pytest.raises(ValueError, match=f"Morvex: .*{message}"):
        f.create_dataset("a", shape=(10, 10), dtype=dtype, chunks=(5, 5), compression=mh.FILTER_ID,
                         compression_opts=opts)
    assert re.search(message, mh.last_error())


@pytest.mark.parametrize("kw, error", [
    ({"step": 0}, ValueError), ({"step": -1.0}, ValueError), ({"step": float("nan")}, ValueError),
    ({"step": "0.1"}, TypeError), ({"blocksize": (0, 10)}, ValueError), ({"blocksize": (65536, 1)}, ValueError),
    ({"blocksize": 5}, TypeError), ({"levels": 256}, ValueError), ({"order": -1}, ValueError),
    ({"order": 1.5}, TypeError), ({"format": 3}, ValueError), ({"format": 0}, ValueError),
    ({"format": "2"}, TypeError), ({"format": True}, TypeError),
])
def test_bad_settings_fail_when_the_arguments_are_made(kw, error):
    with pytest.raises(error):
        mh.Morvex(**kw)


PLUGINS = {mh.FILTER_ID: mh.PLUGIN_FILE, 315: os.path.join(mh.PLUGIN_PATH, "libh5morvex_315.so")}


@pytest.mark.parametrize("filter_id", sorted(PLUGINS))
def test_plugin_exports_and_links_no_hdf5(filter_id):
    # One plugin file per filter ID (HDF5 asks each file for one class); the file of FILTER_ID also
    # hands out the class of 315, for morvex.hdf5's registration with h5py.
    path = PLUGINS[filter_id]
    plugin = ctypes.CDLL(path)
    plugin.H5PLget_plugin_type.restype = ctypes.c_int
    plugin.H5PLget_plugin_info.restype = ctypes.POINTER(ctypes.c_int * 2)
    plugin.morvex_hdf5_earlier_filter_info.restype = ctypes.POINTER(ctypes.c_int * 2)
    assert plugin.H5PLget_plugin_type() == 0  # H5PL_TYPE_FILTER
    assert plugin.H5PLget_plugin_info().contents[1] == filter_id
    assert plugin.morvex_hdf5_earlier_filter_info().contents[1] == 315
    nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    assert {line.split()[-1] for line in nm.stdout.splitlines()} == {
        "H5PLget_plugin_type", "H5PLget_plugin_info", "morvex_hdf5_last_error", "morvex_hdf5_earlier_filter_info"}
    needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    assert "hdf5" not in needed.lower()


def test_new_datasets_carry_an_id_of_the_unregistered_range():
    assert 32768 <= mh.FILTER_ID <= 65535 and mh.EARLIER_FILTER_IDS == (315,)
    assert os.path.isdir(mh.PLUGIN_PATH) and mh.PLUGIN_DIR == mh.PLUGIN_PATH
    assert sorted(os.listdir(mh.PLUGIN_PATH)) == ["libh5morvex.so", "libh5morvex_315.so"]


def test_the_filter_object_works_as_compression_and_as_keywords(tmp_path):
    # As hdf5plugin's filters: an h5py FilterRefBase, given as compression= or spread with **.
    a = full_range("int16", (40, 30))
    f = mh.Morvex(blocksize=(20, 30), levels=2)
    assert isinstance(f, h5py.filters.FilterRefBase) and f == mh.Morvex(blocksize=(20, 30), levels=2)
    assert dict(f) == {"compression": mh.FILTER_ID, "compression_opts": (1, 0, 0, 0, 20, 30, 2, 1)}
    assert len({f, mh.Morvex(blocksize=(20, 30), levels=2), mh.Morvex()}) == 2
    with h5py.File(tmp_path / "o.h5", "w") as h5:
        h5.create_dataset("obj", data=a, chunks=(20, 30), compression=f)
        h5.create_dataset("kw", data=a, chunks=(20, 30), **f)
    with h5py.File(tmp_path / "o.h5") as h5:
        for name in ("obj", "kw"):
            assert h5[name].id.get_create_plist().get_filter(0)[:3] == (mh.FILTER_ID, 1, f.filter_options + (3, 2, 20, 30))
            assert np.array_equal(h5[name][:], a) and set(chunk_masks(h5[name])) == {0}


def test_the_filter_object_without_h5py():
    code = ("import sys\n"
            "sys.modules['h5py'] = None\n"
            "import morvex.hdf5 as mh\n"
            "f = mh.Morvex(step=0.5)\n"
            "assert dict(f)['compression'] == mh.FILTER_ID and not mh.register()\n"
            "assert f == mh.Morvex(step=0.5) and hash(f) == hash(mh.Morvex(step=0.5))\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


@pytest.fixture(scope="module")
def sample_file(tmp_path_factory):
    """A file with a dataset of each road (2-D, 3-D, 1-D, lossy) and a copy with a damaged chunk."""
    d = tmp_path_factory.mktemp("h5")
    data = {
        "plain": full_range("int32", (120, 90)),
        "cube": full_range("uint16", (4, 30, 20)),
        "line": full_range("int8", (5000,)),
        "volts": np.cos(np.arange(60 * 50).reshape(60, 50) / 9.0),
        "gaps": with_missing("float32", (30, 40)),
    }
    write(d / "good.h5", plain=(data["plain"], (50, 40), {}), cube=(data["cube"], (2, 30, 20), {}),
          line=(data["line"], (2048,), {}), volts=(data["volts"], (60, 50), {"step": 0.125}),
          gaps=(data["gaps"], (16, 40), {"step": 0.01}))
    with h5py.File(d / "good.h5") as f:
        info = f["plain"].id.get_chunk_info(0)
        volts = {name: f[name][:] for name in ("volts", "gaps")}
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
    # h5py's HDF5 drops what the filter leaves on the error stack; last_error() has its message.
    d, data, _ = sample_file
    with h5py.File(d / "damaged.h5") as f:
        with pytest.raises(OSError, match="filter returned failure during read"):
            f["plain"][:]
        assert mh.last_error() == "Morvex: checksum mismatch"
        assert np.array_equal(f["plain"][50:, :], data["plain"][50:, :])  # the other chunks are intact
        assert mh.last_error() == ""


def foreign_chunks():
    """Streams written over chunks of an int8 dataset of 1000-sample chunks, and the error each
    read must give: what the filter checks itself, before anything is allocated."""
    from morvex import _chunks
    from streams import Params, Stream, join_section, section, split_trailer, with_trailer

    line = full_range("int8", (1000,))
    container, _ = split_trailer(_chunks.encode(line))
    # A 1-D chunk folded to 2^31 columns: a header that asks for 8 GiB of coded samples.
    wide = Stream(Params(1, 65535).record(), 2, b"", 1, 2**31, join_section([b""])).bytes()
    return {
        "no checksum": (container, "corrupt chunk: the stream has no checksum"),
        "other shape": (_chunks.encode(line[:500]), "the stream holds an array of shape (500,), expected (1000,)"),
        "other type": (_chunks.encode(line.astype(np.int16)), "the stream holds int16 samples, expected int8"),
        "huge fold": (with_trailer(wide, [section(0x82, bytes([1])),
                                          section(0x83, bytes([1, 1]) + struct.pack("<QQ", 1000, 2**31))]),
                      "corrupt stream: a coded array of 2147483648 samples for a chunk of 1000"),
    }


@pytest.fixture(scope="module")
def foreign_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("foreign") / "foreign.h5"
    cases = foreign_chunks()
    with h5py.File(path, "w") as f:
        for i, (stream, _) in enumerate(cases.values()):
            d = f.create_dataset(f"c{i}", shape=(1000,), dtype="int8", chunks=(1000,), **mh.Morvex())
            d.id.write_direct_chunk((0,), stream)
    return path, [message for _, message in cases.values()]


def test_chunks_that_do_not_fit_the_dataset_fail_the_read(foreign_file):
    path, messages = foreign_file
    with h5py.File(path) as f:
        for i, message in enumerate(messages):
            with pytest.raises(OSError):
                f[f"c{i}"][:]
            assert mh.last_error() == f"Morvex: {message}"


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
def test_h5dump_prints_a_format_2_dataset(tmp_path):
    a = full_range("int16", (40, 300))
    write(tmp_path / "v2.h5", a=(a, (16, 300), {"format": 2}))
    run = subprocess.run([H5DUMP, "-p", "-d", "/a", "-w", "0", str(tmp_path / "v2.h5")], capture_output=True,
                         text=True, env=plugin_env())
    assert run.returncode == 0, run.stderr
    head, body = run.stdout.split("DATA {", 1)
    assert re.search(r"PARAMS \{ 2 0 0 0 1000 1000 1 1 2 3 2 16 300 \}", head), head
    values = [int(v) for line in body.splitlines() if ":" in line for v in line.split(":", 1)[1].split(",") if v.strip()]
    assert values == a.ravel().tolist()


@needs_h5dump
def test_h5dump_prints_datasets_of_the_first_filter():
    with h5py.File(GOLDEN) as f:
        want = f["expected"]["int16_2d"][:]
    run = subprocess.run([H5DUMP, "-d", "/int16_2d", "-w", "0", GOLDEN], capture_output=True, text=True,
                         env=plugin_env())
    assert run.returncode == 0, run.stderr
    body = run.stdout.split("DATA {", 1)[1]
    values = [int(v) for line in body.splitlines() if ":" in line for v in line.split(":", 1)[1].split(",") if v.strip()]
    assert values == want.ravel().tolist()


@needs_h5dump
def test_h5dump_without_the_plugin_prints_no_data_and_says_why_on_request(sample_file):
    # What the guide tells: an empty DATA { } is a filter that could not run; --enable-error-stack
    # names the filter that is missing.
    d, _, _ = sample_file
    env = dict(os.environ, HDF5_PLUGIN_PATH=str(d))  # a directory without the plugin
    quiet = subprocess.run([H5DUMP, "-d", "/cube", str(d / "good.h5")], capture_output=True, text=True, env=env)
    assert re.search(r"DATA \{\s*\}", quiet.stdout), quiet.stdout
    told = subprocess.run([H5DUMP, "--enable-error-stack", "-d", "/cube", str(d / "good.h5")], capture_output=True,
                          text=True, env=env)
    assert "required filter 'morvex' is not registered" in told.stdout + told.stderr


@needs_h5dump
def test_h5dump_fails_on_a_damaged_chunk(sample_file):
    d, _, _ = sample_file
    run = subprocess.run([H5DUMP, "--enable-error-stack", "-d", "/plain", str(d / "damaged.h5")],
                         capture_output=True, text=True, env=plugin_env())
    assert run.returncode != 0
    assert "Morvex: checksum mismatch" in run.stdout + run.stderr


def build_with_debians_hdf5(tmp_path_factory, name):
    """tests/hdf5/NAME.c compiled and linked against Debian's HDF5 (skips where it is missing)."""
    pc = subprocess.run(["pkg-config", "--cflags", "--libs", "hdf5"], capture_output=True, text=True) \
        if shutil.which("pkg-config") else None
    if pc is None or pc.returncode != 0:
        pytest.skip("Debian's HDF5 headers are not installed (package libhdf5-dev)")
    cc = cmake_build.compiler_or_skip("c")
    exe = tmp_path_factory.mktemp(name) / name
    made = subprocess.run([cc, "-std=c99", "-Wall", "-Werror", "-pthread", os.path.join(HERE, "hdf5", name + ".c"),
                           "-o", str(exe), *pc.stdout.split()], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return exe


@pytest.fixture(scope="module")
def c_reader(tmp_path_factory):
    return build_with_debians_hdf5(tmp_path_factory, "read_h5")


@pytest.mark.parametrize("name", ["plain", "cube", "line", "volts", "gaps"])
def test_c_program_reads_with_debians_hdf5(sample_file, c_reader, tmp_path, name):
    d, data, lossy = sample_file
    out = tmp_path / "out.bin"
    run = subprocess.run([str(c_reader), str(d / "good.h5"), name, str(out)], capture_output=True, text=True,
                         env=plugin_env())
    assert run.returncode == 0, run.stderr
    want = lossy.get(name, data[name])  # the lossy ones as h5py decoded them
    assert out.read_bytes() == want.tobytes()


def test_c_program_reads_files_of_the_first_filter(c_reader, tmp_path):
    with h5py.File(GOLDEN) as f:
        expected = {name: f["expected"][name][:] for name in GOLDEN_NAMES}
    for name, want in expected.items():
        out = tmp_path / f"{name}.bin"
        run = subprocess.run([str(c_reader), GOLDEN, name, str(out)], capture_output=True, text=True, env=plugin_env())
        assert run.returncode == 0, run.stderr
        assert out.read_bytes() == want.tobytes(), name


def test_c_program_names_what_does_not_fit(foreign_file, c_reader, tmp_path):
    path, messages = foreign_file
    for i, message in enumerate(messages):
        run = subprocess.run([str(c_reader), str(path), f"c{i}", str(tmp_path / "out.bin")], capture_output=True,
                             text=True, env=plugin_env())
        assert run.returncode == 1 and f"Morvex: {message}" in run.stderr, (message, run.stderr)


def test_c_program_fails_on_a_damaged_chunk(sample_file, c_reader, tmp_path):
    d, _, _ = sample_file
    run = subprocess.run([str(c_reader), str(d / "damaged.h5"), "plain", str(tmp_path / "out.bin")],
                         capture_output=True, text=True, env=plugin_env())
    assert run.returncode == 1
    assert "Morvex: checksum mismatch" in run.stderr


def test_plugin_survives_hdf5_closing_and_starting_again(sample_file, tmp_path_factory):
    # H5close unloads the plugins HDF5 opened. The plugin's worker thread sleeps in the plugin's code
    # until the process ends, so the plugin must stay mapped (a signal that wakes the thread would
    # otherwise crash the program); and the library started again hands out new error IDs, under
    # which the plugin's message must still appear.
    d, _, _ = sample_file
    exe = build_with_debians_hdf5(tmp_path_factory, "reload_h5")
    run = subprocess.run([str(exe), str(d / "good.h5"), str(d / "damaged.h5"), "plain"], capture_output=True,
                         text=True, env=plugin_env())
    assert run.returncode == 0, run.stderr
    assert "Morvex: checksum mismatch" in run.stderr


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
@pytest.mark.parametrize("plugin", sorted(PLUGINS.values()))
def test_plugin_stays_mapped_when_hdf5_closes_it(plugin):
    # HDF5 dlcloses its plugins at shut-down, while the worker pool's threads still run the
    # plugin's code (a worker on its way back to sleep crashed the C reader now and then).
    dyn = subprocess.run(["readelf", "-d", plugin], capture_output=True, text=True, check=True).stdout
    assert "NODELETE" in dyn
