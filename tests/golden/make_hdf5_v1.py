"""Writes tests/golden/hdf5_v1.h5: datasets written through the first HDF5 filter (client data
layout version 1; its chunks folded a 1-D chunk of n samples into rows of ceil(sqrt(n)) columns
and coded every other chunk as rows by its last dimension), and beside each one, under
/expected, the samples that filter read back, stored without a filter. tests/test_hdf5.py reads
the file with today's plugin, which must give the same samples.

The file was made once, with the plugin of the commit that added it (later plugins choose other
layouts, so running this again no longer writes the same chunks); keep it as it is.

    python tests/golden/make_hdf5_v1.py
"""

from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def wave(shape, scale, dtype):
    """Smooth samples from integer arithmetic and one sine per sample."""
    n = int(np.prod(shape))
    t = np.arange(n, dtype=np.int64)
    a = scale * np.sin(t / 37.0) + (t * 7919 % 61 - 30) * (scale / 400)
    return a.reshape(shape).astype(dtype)


def datasets():
    """name: (data, chunks, morvex.hdf5.Morvex keyword arguments)."""
    u32 = np.arange(40, dtype=np.uint32).reshape(4, 10) * 1000
    u32[3, 9] = 2**32 - 1  # its chunk does not fit int32: stored raw
    nan = wave((6, 50), 3.0, np.float64)
    nan[4, 7] = np.nan  # the first filter refused NaN: that chunk is stored raw
    return {
        "int16_2d": (wave((40, 30), 30000, np.int16), (16, 20), {"blocksize": (8, 8), "levels": 2, "order": 2}),
        "uint16_3d": (wave((3, 10, 12), 30000, np.int32).astype(np.uint16), (2, 10, 12), {}),
        "int8_1d": (wave((2500,), 120, np.int8), (1000,), {}),
        "int32_1d": (wave((50,), 2e9, np.int32), (50,), {}),
        "uint32_2d": (u32, (2, 10), {}),
        "float32_2d": (wave((30, 20), 5.0, np.float32), (30, 20), {"step": 0.01}),
        "float64_1d": (wave((700,), 1.0, np.float64), (700,), {"step": 0.001}),
        "float64_nan": (nan, (3, 50), {"step": 0.01}),
    }


def main() -> None:
    import h5py

    import morvex.hdf5 as mh

    path = HERE / "hdf5_v1.h5"
    with h5py.File(path, "w") as f:
        for name, (data, chunks, kw) in datasets().items():
            f.create_dataset(name, data=data, chunks=chunks, **mh.Morvex(**kw))
    with h5py.File(path, "a") as f:
        for name in datasets():
            f.create_dataset(f"expected/{name}", data=f[name][:])
    print(f"{path.name}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
