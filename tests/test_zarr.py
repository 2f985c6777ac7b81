"""Zarr arrays through Morvex: the format-3 serializer morvex.zarr.MorvexCodec and the numcodecs
codec as a format-2 compressor. Arrays of every sample type are written, reopened from disk and
read, with edge chunks in both directions (Zarr pads them to the full chunk shape, with NaN for
float arrays filled that way), 1-D and 3-D arrays among them; and xarray's to_zarr."""

import json
import warnings

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
pytest.importorskip("numcodecs")

from helpers import run_python  # noqa: E402
from morvex.codecs import Morvex  # noqa: E402
from morvex.zarr import MorvexCodec  # noqa: E402

SHAPE = (250, 330)
CHUNKS = (100, 128)  # edge chunks of 50 rows and 74 columns
BLOCKSIZE = (64, 48)  # several blocks per chunk, edge blocks inside chunks too


def sample(dtype, shape=SHAPE):
    idx = np.indices(shape)
    r, c = idx[-2] if len(shape) > 1 else 0, idx[-1]
    a = np.cos(r / 13.0 - c / 31.0) + ((r * 104729 + c * 7919) % 61 - 30) / 600
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return (300 * a).astype(dt)
    scale = 2000 if dt.itemsize >= 2 else 60
    offset = 0 if dt.kind == "i" else scale + 100
    return np.round(scale * a + offset).astype(dt)


def create(path, fmt, dtype, step, shape=SHAPE, chunks=CHUNKS, **extra):
    settings = {"step": step, "blocksize": BLOCKSIZE, "levels": 2, "order": 2}
    if fmt == 3:
        codecs = {"serializer": MorvexCodec(**settings), "compressors": None}
    else:
        codecs = {"compressors": Morvex(**settings), "filters": None}
    return zarr.create_array(store=path, shape=shape, chunks=chunks, dtype=dtype, zarr_format=fmt, **codecs, **extra)


def check_values(got, want, step):
    assert got.dtype == want.dtype
    if step is None:
        assert np.array_equal(got, want)
    else:
        bad = np.isnan(want)
        assert np.array_equal(np.isnan(got), bad)
        err = np.abs(got[~bad].astype(np.float64) - want[~bad].astype(np.float64)).max()
        assert err <= np.float32(step) / 2 * (1 + 1e-6) + np.spacing(np.float32(300))


ARRAYS = [
    pytest.param(3, "int32", None, {}, id="v3-int32"),
    pytest.param(3, "float64", 0.05, {}, id="v3-float64"),
    pytest.param(3, "int32", None, {"config": {"order": "F"}}, id="v3-int32-F-memory"),
    pytest.param(3, "int32", None, {"shards": (200, 256)}, id="v3-int32-sharded"),
    pytest.param(2, "int32", None, {}, id="v2-int32"),
    pytest.param(2, "float64", 0.05, {}, id="v2-float64"),
    pytest.param(2, "int32", None, {"order": "F"}, id="v2-int32-F"),
    pytest.param(2, "float64", 0.05, {"order": "F"}, id="v2-float64-F"),
    *(pytest.param(fmt, t, None, {}, id=f"v{fmt}-{t}") for fmt in (2, 3) for t in ("int8", "uint8", "int16", "uint16", "uint32")),
    *(pytest.param(fmt, "float32", 0.05, {}, id=f"v{fmt}-float32") for fmt in (2, 3)),
    pytest.param(2, "int16", None, {"order": "F"}, id="v2-int16-F"),
    pytest.param(3, "float32", 0.05, {"fill_value": np.nan}, id="v3-float32-nan-fill"),
    pytest.param(2, "float64", 0.05, {"fill_value": np.nan}, id="v2-float64-nan-fill"),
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
@pytest.mark.parametrize(
    "dtype, step, shape, chunks",
    [
        ("int32", None, (25000,), (10000,)),  # 1-D traces: folded by the chunk layer
        ("float32", 0.01, (3, 25000), (3, 10000)),  # channels x time
        ("int16", None, (25000, 3), (10000, 3)),  # time x channels
        ("uint16", None, (7, 60, 50), (3, 32, 32)),  # 3-D
    ],
    ids=["1-D", "channels-x-time", "time-x-channels", "3-D"],
)
def test_any_shape_reopens(tmp_path, fmt, dtype, step, shape, chunks):
    a = sample(dtype, shape)
    path = str(tmp_path / "a.zarr")
    create(path, fmt, dtype, step, shape=shape, chunks=chunks)[...] = a
    check_values(zarr.open_array(path, mode="r")[...], a, step)


@pytest.mark.parametrize("fmt", [2, 3])
def test_float_edge_chunks_padded_with_nan_and_nan_data(tmp_path, fmt):
    # Zarr pads an edge chunk with the fill value; NaN (xarray's default for floats) used to be
    # refused ("cannot code NaN"), so only fill_value=0.0 worked. Missing values are now recorded.
    a = sample("float32")
    a[3, 4] = np.nan
    a[100:110, 7] = np.inf
    path = str(tmp_path / "a.zarr")
    z = create(path, fmt, "float32", 0.05, fill_value=np.nan)
    z[:] = a
    z[240:, 320:] = np.nan  # a corner chunk of missing values only, written
    a[240:, 320:] = np.nan
    r = zarr.open_array(path, mode="r")[:]
    assert np.array_equal(np.isinf(r), np.isinf(a))
    check_values(np.where(np.isinf(a), 0, r), np.where(np.isinf(a), 0, a), 0.05)


def test_xarray_to_zarr_with_default_settings(tmp_path):
    xr = pytest.importorskip("xarray")
    rng = np.random.default_rng(5)
    x = (rng.normal(0, 1, (250, 330)).cumsum(axis=1)).astype(np.float32)
    x[7, 9] = np.nan
    ds = xr.Dataset({"v": (("y", "x"), x)}, coords={"y": np.arange(250), "x": np.arange(330)})
    ds.to_zarr(tmp_path / "v3.zarr", zarr_format=3, consolidated=False,
               encoding={"v": {"serializer": MorvexCodec(step=0.01), "compressors": None, "chunks": CHUNKS}})
    ds.to_zarr(tmp_path / "v2.zarr", zarr_format=2, consolidated=False,
               encoding={"v": {"compressors": Morvex(step=0.01), "chunks": CHUNKS}})
    for name in ("v3.zarr", "v2.zarr"):
        back = xr.open_zarr(tmp_path / name, consolidated=False).v.values
        assert back.dtype == np.float32
        check_values(back, x, 0.01)


@pytest.mark.parametrize("fmt", [2, 3])
def test_metadata_on_disk_names_the_codec(tmp_path, fmt):
    path = tmp_path / "a.zarr"
    create(str(path), fmt, "float64", 0.05)[:] = sample("float64")
    config = {"step": 0.05, "blocksize": [64, 48], "levels": 2, "order": 2, "threads": 0,
              "checksum": True, "missing": "record", "layout": "auto", "max_samples": None, "max_work": None}
    if fmt == 3:
        meta = json.loads((path / "zarr.json").read_text())
        assert meta["codecs"] == [{"name": "morvex", "configuration": config}]
    else:
        meta = json.loads((path / ".zarray").read_text())
        assert meta["compressor"] == {"id": "morvex", **config}


@pytest.mark.parametrize("fmt", [2, 3])
def test_metadata_written_before_the_new_settings_still_opens(tmp_path, fmt):
    # An array written by the earlier codec: int32 chunks as plain streams, metadata with only
    # step, blocksize, levels, order and threads.
    from morvex.compute import MorvexCoder, Quantizer

    path = tmp_path / "a.zarr"
    a = sample("int32")
    create(str(path), fmt, "int32", None)[:] = a
    old = {"step": None, "blocksize": [64, 48], "levels": 2, "order": 2, "threads": 0}
    meta_file = path / ("zarr.json" if fmt == 3 else ".zarray")
    meta = json.loads(meta_file.read_text())
    if fmt == 3:
        meta["codecs"][0]["configuration"] = old
    else:
        meta["compressor"] = {"id": "morvex", **old}
    meta_file.write_text(json.dumps(meta))
    chunk = path / ("c/0/1" if fmt == 3 else "0.1")
    block = np.ascontiguousarray(a[:100, 128:256])
    chunk.write_bytes(MorvexCoder().encode(block, Quantizer.Lossless(), blocksize=(64, 48), levels=2, order=2))
    r = zarr.open_array(str(path), mode="r")
    assert np.array_equal(r[:], a)


@pytest.mark.parametrize("fmt", [2, 3])
def test_a_chunk_that_lost_its_trailer_is_refused(tmp_path, fmt):
    # Cut exactly at the end of its block section (a copy that stopped at the boundary), a chunk
    # would read as a trailer-less stream of its coded 2-D array; today's metadata refuses it.
    from morvex import _chunks

    path = tmp_path / "a.zarr"
    create(str(path), fmt, "int16", None)[:] = sample("int16")
    chunk = path / ("c/0/1" if fmt == 3 else "0.1")
    stream = chunk.read_bytes()
    chunk.write_bytes(stream[: _chunks.info(stream)["container_size"]])
    with pytest.raises(ValueError, match="^the stream has no trailer"):
        zarr.open_array(str(path), mode="r")[:]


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
        "assert 'morvex._chunks' in sys.modules\n"
    )
    out = run_python(code, args=[tmp_path])
    assert out.returncode == 0, out.stderr
    want = int(sample("int32").astype(np.int64).sum())
    assert out.stdout.split() == [str(want), str(want)]


@pytest.mark.parametrize(
    "dtype, step, shape, exc, match",
    [
        ("float64", None, SHAPE, TypeError, r"float64 array needs a step"),
        ("int32", 0.5, SHAPE, TypeError, r"int32 array is coded losslessly; leave step unset"),
        ("int64", None, SHAPE, TypeError, r"samples; got array of dtype int64"),
        ("bool", None, SHAPE, TypeError, r"got array of dtype bool"),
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


@pytest.mark.parametrize("fmt", [2, 3])
@pytest.mark.parametrize("max_work", [38400, 38399])
def test_max_work_refuses_costly_chunks_on_read(tmp_path, fmt, max_work):
    # Every stored chunk (edge ones padded) costs 100 x 128 x (order 2 + 1) = 38400 sample steps.
    path = tmp_path / "a.zarr"
    settings = {"step": None, "blocksize": BLOCKSIZE, "levels": 2, "order": 2, "max_work": max_work}
    codecs = ({"serializer": MorvexCodec(**settings), "compressors": None} if fmt == 3
              else {"compressors": Morvex(**settings), "filters": None})
    a = zarr.create_array(store=str(path), shape=SHAPE, chunks=CHUNKS, dtype="int32", zarr_format=fmt, **codecs)
    a[:] = sample("int32")
    r = zarr.open_array(str(path), mode="r")
    if max_work == 38400:
        assert np.array_equal(r[:], sample("int32"))
    else:
        with pytest.raises(ValueError, match=r"costs 38400 sample steps .* more than the limit of 38399 \(max_work"):
            r[:100, :128]


def test_v3_config_round_trip_and_checks():
    codec = MorvexCodec(step=0.25, blocksize=[10, 20], levels=0, order=5, threads=3)
    assert codec.blocksize == (10, 20)
    assert MorvexCodec.from_dict(codec.to_dict()) == codec
    assert MorvexCodec.from_dict({"name": "morvex"}) == MorvexCodec()
    wide = MorvexCodec(order=2, coef_range=(-2.5, 2.5))
    assert wide.to_dict()["configuration"]["coef_range"] == [-2.5, 2.5] and "coef_range" not in codec.to_dict()
    assert MorvexCodec.from_dict(json.loads(json.dumps(wide.to_dict()))) == wide
    with pytest.raises(ValueError, match="blocksize rows"):
        MorvexCodec(blocksize=(0, 4))
    with pytest.raises(ValueError, match="positive finite"):
        MorvexCodec.from_dict({"name": "morvex", "configuration": {"step": 0.0}})


@pytest.mark.parametrize("fmt", [2, 3])
@pytest.mark.parametrize(
    "damage, match",
    [
        ("cut", "corrupt|ends|trailer"),
        ("flip", "checksum mismatch"),
        ("foreign shape", "shape|bytes"),
        ("foreign type", "int16|reshape"),
        ("uniform", "uniform|float64"),
    ],
)
def test_broken_chunk_is_a_value_error(tmp_path, fmt, damage, match):
    path = tmp_path / "a.zarr"
    create(str(path), fmt, "int32", None)[:] = sample("int32")
    chunk = path / ("c/0/1" if fmt == 3 else "0.1")
    good = chunk.read_bytes()
    chunk.write_bytes({
        "cut": lambda: good[:-9],
        "flip": lambda: good[:50] + bytes([good[50] ^ 4]) + good[51:],
        "foreign shape": lambda: Morvex().encode(np.zeros((10, 10), np.int32)),
        "foreign type": lambda: Morvex().encode(np.zeros((100, 128), np.int16)),
        "uniform": lambda: Morvex(step=0.5).encode(np.zeros((100, 64))),
    }[damage]())
    r = zarr.open_array(str(path), mode="r")
    assert np.array_equal(r[:100, :128], sample("int32")[:100, :128])  # other chunks still read
    with pytest.raises(ValueError, match=match):
        r[:100, 128:256]


def test_a_compressor_after_the_serializer_is_warned_about():
    # zarr.create_array adds Zstandard when compressors is left out; given compressors=None, or
    # reading an array written so, there is nothing to say.
    from morvex.zarr import CompressorAfterMorvexWarning

    with pytest.warns(CompressorAfterMorvexWarning, match="followed by ZstdCodec.*compressors=None"):
        z = zarr.create_array(store={}, shape=(20, 30), chunks=(10, 30), dtype="int16", serializer=MorvexCodec())
    z[:] = np.arange(600, dtype=np.int16).reshape(20, 30)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zarr.create_array(store={}, shape=(20, 30), chunks=(10, 30), dtype="int16", serializer=MorvexCodec(),
                          compressors=None)
        assert np.array_equal(z[:], np.arange(600, dtype=np.int16).reshape(20, 30))


@pytest.mark.parametrize("fmt", [2, 3])
@pytest.mark.parametrize("dtype, step", [("int16", None), ("uint8", None), ("float32", 0.05)])
def test_stream_format_2_chunks_reopen(tmp_path, fmt, dtype, step):
    a = sample(dtype)
    path = str(tmp_path / "a.zarr")
    if fmt == 3:
        codecs = {"serializer": MorvexCodec(step=step, format=2), "compressors": None}
    else:
        codecs = {"compressors": Morvex(step=step, format=2), "filters": None}
    z = zarr.create_array(store=path, shape=SHAPE, chunks=CHUNKS, dtype=dtype, zarr_format=fmt, **codecs)
    z[:] = a
    r = zarr.open_array(path, mode="r")
    check_values(r[...], a, step)
    codec = r.metadata.codecs[0] if fmt == 3 else r.metadata.compressor
    assert codec.get_config()["format"] == 2 if fmt == 2 else codec.to_dict()["configuration"]["format"] == 2
