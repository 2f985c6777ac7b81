"""Zarr arrays through Morvex: the format-3 serializer morvex.zarr.MorvexCodec and the numcodecs
codec as a format-2 compressor. Arrays are written, reopened from disk and read, with edge chunks
in both directions (Zarr pads them to the full chunk shape)."""

import json

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
pytest.importorskip("numcodecs")

from helpers import run_python, wave_array  # noqa: E402
from morvex.codecs import Morvex  # noqa: E402
from morvex.zarr import MorvexCodec  # noqa: E402

SHAPE = (250, 330)
CHUNKS = (100, 128)  # edge chunks of 50 rows and 74 columns
BLOCKSIZE = (64, 48)  # several blocks per chunk, edge blocks inside chunks too


def sample(dtype):
    a = wave_array(*SHAPE, amplitude=2000, period=31.0, drift=-1 / 13, noise=30, integer_noise=True, offsets=30)
    return a if dtype == "int32" else a / 7.0


def create(path, fmt, dtype, step, **extra):
    if fmt == 3:
        codecs = {"serializer": MorvexCodec(step=step, blocksize=BLOCKSIZE, levels=2, order=2), "compressors": None}
    else:
        codecs = {"compressors": Morvex(step=step, blocksize=BLOCKSIZE, levels=2, order=2), "filters": None}
    return zarr.create_array(store=path, shape=SHAPE, chunks=CHUNKS, dtype=dtype, zarr_format=fmt, **codecs, **extra)


def check_values(got, want, step):
    if step is None:
        assert got.dtype == np.int32 and np.array_equal(got, want)
    else:
        assert got.dtype == np.float64 and np.abs(got - want).max() <= np.float32(step) / 2 * (1 + 1e-6)


ARRAYS = [
    pytest.param(3, "int32", None, {}, id="v3-int32"),
    pytest.param(3, "float64", 0.05, {}, id="v3-float64"),
    pytest.param(3, "int32", None, {"config": {"order": "F"}}, id="v3-int32-F-memory"),
    pytest.param(3, "int32", None, {"shards": (200, 256)}, id="v3-int32-sharded"),
    pytest.param(2, "int32", None, {}, id="v2-int32"),
    pytest.param(2, "float64", 0.05, {}, id="v2-float64"),
    pytest.param(2, "int32", None, {"order": "F"}, id="v2-int32-F"),
    pytest.param(2, "float64", 0.05, {"order": "F"}, id="v2-float64-F"),
]


@pytest.mark.parametrize("fmt, dtype, step, extra", ARRAYS)
def test_write_reopen_read(tmp_path, fmt, dtype, step, extra):
    a = sample(dtype)
    path = str(tmp_path / "a.zarr")
    z = create(path, fmt, dtype, step, **extra)
    z[:] = a
    z[10:20, 300:] = a[10:20, 300:] + 1  # a write into an edge chunk: read, decode, re-encode
    a[10:20, 300:] += 1

    r = zarr.open_array(path, mode="r")
    assert r.shape == SHAPE and r.dtype == np.dtype(dtype)
    check_values(r[:], a, step)
    check_values(r[240:, 320:], a[240:, 320:], step)  # corner edge chunk
    check_values(r[95:105, 120:135], a[95:105, 120:135], step)  # across four chunks


@pytest.mark.parametrize("fmt", [2, 3])
def test_metadata_on_disk_names_the_codec(tmp_path, fmt):
    path = tmp_path / "a.zarr"
    create(str(path), fmt, "float64", 0.05)[:] = sample("float64")
    if fmt == 3:
        meta = json.loads((path / "zarr.json").read_text())
        assert meta["codecs"] == [
            {"name": "morvex", "configuration": {"step": 0.05, "blocksize": [64, 48], "levels": 2, "order": 2, "threads": 0}}
        ]
    else:
        meta = json.loads((path / ".zarray").read_text())
        assert meta["compressor"] == {"id": "morvex", "step": 0.05, "blocksize": [64, 48], "levels": 2, "order": 2, "threads": 0}


def test_unwritten_chunks_read_as_fill_value(tmp_path):
    path = str(tmp_path / "a.zarr")
    z = create(path, 3, "int32", None, fill_value=-7)
    z[:100, :128] = 5
    r = zarr.open_array(path, mode="r")[:]
    assert (r[:100, :128] == 5).all() and (r[100:] == -7).all() and (r[:, 128:] == -7).all()


def test_reopened_in_a_fresh_interpreter_through_entry_points(tmp_path):
    # Reading needs no import of morvex: Zarr finds the serializer through "zarr.codecs" and the
    # format-2 compressor through numcodecs' "numcodecs.codecs".
    for fmt in (2, 3):
        create(str(tmp_path / f"v{fmt}.zarr"), fmt, "int32", None)[:] = sample("int32")
    code = (
        "import sys, zarr\n"
        "for fmt in (2, 3):\n"
        "    r = zarr.open_array(sys.argv[1] + f'/v{fmt}.zarr', mode='r')[:]\n"
        "    print(int(r.astype('int64').sum()))\n"
        "assert 'morvex.compute' in sys.modules\n"
    )
    out = run_python(code, args=[tmp_path])
    assert out.returncode == 0, out.stderr
    want = int(sample("int32").astype(np.int64).sum())
    assert out.stdout.split() == [str(want), str(want)]


@pytest.mark.parametrize(
    "dtype, step, shape, exc, match",
    [
        ("float64", None, SHAPE, TypeError, r"codes int32 arrays, not float64; give a step"),
        ("int32", 0.5, SHAPE, TypeError, r"codes float64 arrays, not int32"),
        ("int16", None, SHAPE, TypeError, r"codes int32 arrays, not int16"),
        ("int32", None, (10, 10, 10), ValueError, r"codes 2-D arrays"),
    ],
)
def test_v3_refuses_arrays_it_cannot_code_at_creation(tmp_path, dtype, step, shape, exc, match):
    with pytest.raises(exc, match=match):
        zarr.create_array(
            store=str(tmp_path / "a.zarr"),
            shape=shape,
            chunks=(5,) * len(shape),
            dtype=dtype,
            serializer=MorvexCodec(step=step),
            compressors=None,
        )


def test_v3_config_round_trip_and_checks():
    codec = MorvexCodec(step=0.25, blocksize=[10, 20], levels=0, order=5, threads=3)
    assert codec.blocksize == (10, 20)
    assert MorvexCodec.from_dict(codec.to_dict()) == codec
    assert MorvexCodec.from_dict({"name": "morvex"}) == MorvexCodec()
    with pytest.raises(ValueError, match="blocksize rows"):
        MorvexCodec(blocksize=(0, 4))
    with pytest.raises(ValueError, match="positive finite"):
        MorvexCodec.from_dict({"name": "morvex", "configuration": {"step": 0.0}})


@pytest.mark.parametrize("fmt", [2, 3])
@pytest.mark.parametrize("damage", ["cut", "foreign"])
def test_broken_chunk_is_a_value_error(tmp_path, fmt, damage):
    path = tmp_path / "a.zarr"
    create(str(path), fmt, "int32", None)[:] = sample("int32")
    chunk = path / ("c/0/1" if fmt == 3 else "0.1")
    if damage == "cut":
        chunk.write_bytes(chunk.read_bytes()[:-9])
    else:  # a valid stream of another shape
        chunk.write_bytes(Morvex().encode(np.zeros((10, 10), np.int32)))
    r = zarr.open_array(str(path), mode="r")
    assert np.array_equal(r[:100, :128], sample("int32")[:100, :128])  # other chunks still read
    with pytest.raises(ValueError):
        r[:100, 128:256]
