"""uint32 arrays over the whole range through every front end: an array holding 0, 2**31 and
2**32 - 1 (and values on both sides of 2**31) comes back exactly, in its type, through the chunk
layer, the numcodecs codec, Zarr formats 2 and 3, the command line, the HDF5 filter and the C
library (each way between C and Python)."""

import numpy as np
import pytest

from morvex import _chunks, cli
from morvex.codecs import Morvex

t = np.linspace(0, 1, 40 * 70).reshape(40, 70)
FULL = np.rint((2**32 - 1) * (0.5 + 0.5 * np.sin(9 * t))).astype(np.uint32)
FULL[0, 0], FULL[0, 1], FULL[-1, -1] = 0, 2**31, 2**32 - 1


def via_chunks(a, tmp_path, request):
    return _chunks.decode(_chunks.encode(a))


def via_chunks_format2(a, tmp_path, request):
    return _chunks.decode(_chunks.encode(a, format=2))


def via_numcodecs(a, tmp_path, request):
    pytest.importorskip("numcodecs")
    codec = Morvex.from_config(Morvex(blocksize=(16, 32)).get_config())
    return codec.decode(codec.encode(a))


def via_zarr(fmt):
    def run(a, tmp_path, request):
        zarr = pytest.importorskip("zarr")
        from morvex.zarr import MorvexCodec

        codecs = ({"serializer": MorvexCodec(), "compressors": None} if fmt == 3
                  else {"compressors": Morvex(), "filters": None})
        z = zarr.create_array(store=str(tmp_path / "a.zarr"), shape=a.shape, chunks=(16, 32), dtype=a.dtype,
                              zarr_format=fmt, **codecs)
        z[:] = a
        return zarr.open_array(str(tmp_path / "a.zarr"), mode="r")[:]

    return run


def via_cli(a, tmp_path, request):
    np.save(tmp_path / "a.npy", a)
    assert cli.main(["compress", str(tmp_path / "a.npy"), str(tmp_path / "a.mvx")]) == 0
    assert cli.main(["decompress", str(tmp_path / "a.mvx"), str(tmp_path / "b.npy")]) == 0
    return np.load(tmp_path / "b.npy")


def via_hdf5(a, tmp_path, request):
    h5py = pytest.importorskip("h5py")
    import morvex.hdf5 as mh

    with h5py.File(tmp_path / "a.h5", "w") as f:
        d = f.create_dataset("a", data=a, chunks=(16, 32), **mh.Morvex())
        assert all(d.id.get_chunk_info(i).filter_mask == 0 for i in range(d.id.get_num_chunks()))  # all coded
    with h5py.File(tmp_path / "a.h5") as f:
        return f["a"][:]


def via_c(a, tmp_path, request):
    io = request.getfixturevalue("morvex_io")
    (tmp_path / "a.raw").write_bytes(a.tobytes())
    shape = ",".join(map(str, a.shape))
    assert io("encode", "uint32", tmp_path / "a.raw", tmp_path / "c.mvx", shape) == (0, "MORVEX_OK")
    c_stream = (tmp_path / "c.mvx").read_bytes()
    assert c_stream == _chunks.encode(a)
    (tmp_path / "p.mvx").write_bytes(_chunks.encode(a, layout="plain"))
    assert io("decode", "uint32", tmp_path / "p.mvx", tmp_path / "b.raw") == (0, "MORVEX_OK")
    return np.frombuffer((tmp_path / "b.raw").read_bytes(), np.uint32).reshape(a.shape)


FRONT_ENDS = {
    "chunks": via_chunks,
    "chunks-format-2": via_chunks_format2,
    "numcodecs": via_numcodecs,
    "zarr-v2": via_zarr(2),
    "zarr-v3": via_zarr(3),
    "cli": via_cli,
    "hdf5": via_hdf5,
    "c": via_c,
}


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_full_range_round_trips(front_end, tmp_path, request):
    got = FRONT_ENDS[front_end](FULL, tmp_path, request)
    assert got.dtype == np.uint32 and np.array_equal(got, FULL)
