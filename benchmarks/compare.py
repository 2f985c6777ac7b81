"""Morvex beside the codecs users would otherwise pick, measured in one run.

    pip install ".[bench]" && python benchmarks/compare.py
    python benchmarks/compare.py --set real     # the real arrays of benchmarks/realdata.py

For every dataset and codec: raw and compressed size, ratio, encode and
decode throughput in MB/s of raw input (median of --runs runs after a
warm-up) and the peak extra resident memory of one encode and one decode.
Every (codec, dataset) pair runs in a fresh subprocess, so each Morvex thread
count gets its own worker pool and the memory figures start from a clean
process: the peak resident set (VmHWM, reset through /proc/self/clear_refs)
minus the resident set just before the call, which sees C allocations too.
Writes benchmarks/results/compare.md, compare.json and compare.png (compare-real.* for the
real set). On the real set every ratio and throughput is taken against the data in its own type
(uint8 photographs, int16 slices and ECG, int32 seismic counts, float32 records), and every
codec gets the samples in that type where it takes it.

Morvex runs at format 1 (the chunk layer's codec at its defaults, tuned, and with the layout that
codes each array smallest) and at format 2 (series blocks); the peers include FLAC -8 and pcodec
one stream per channel, and Blosc shuffle+bytedelta+Zstd at levels 1 and 5 on the native type.
The Markdown puts the two formats side by side with those peers and marks, per array, the codecs on
the front of ratio against decode speed; it also gives the stream bytes of an all-zero 1000 x 1000
chunk.

Peers that are not installed, refuse a dataset or fail are reported as such
in the table, never dropped."""

from __future__ import annotations

import argparse
import gc
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import datasets  # noqa: E402
import machine as machine_info  # noqa: E402
import realdata  # noqa: E402

NCORES = os.cpu_count() or 1


# --- datasets ---------------------------------------------------------------


@dataclass
class Dataset:
    name: str
    build: Callable[[], np.ndarray]
    kind: str  # "channels x time", "image" or (real set) "trace"
    step: float  # Quantizer.Uniform step of the lossy rows (max error step / 2)
    real: bool = False  # in its own type; ratios against that type
    origin: str = ""


def _skimage(name: str) -> Callable[[], np.ndarray]:
    def build() -> np.ndarray:
        import skimage.data

        img = getattr(skimage.data, name)()  # files inside the scikit-image wheel
        if img.ndim == 3:
            img = img[..., 0]
        return np.ascontiguousarray(img.astype(np.int32))

    return build


def _obspy_file(parts: list[str], label: str) -> Callable[[], np.ndarray]:
    def build() -> np.ndarray:
        import obspy

        base = Path(obspy.__file__).parent
        traces = []
        for rel in parts:
            for tr in obspy.read(str(base / rel)):
                traces.append(np.asarray(tr.data))
        n = min(len(t) for t in traces)
        return np.ascontiguousarray(np.stack([t[:n].astype(np.int32) for t in traces]))

    build.__doc__ = label
    return build


def real_datasets() -> list[Dataset]:
    return [Dataset(f"{r.title} [{r.key}]", r.load, r.kind, r.step, real=True, origin=r.origin) for r in realdata.REAL]


def datasets_of(which: str, quick: bool) -> list[Dataset]:
    return real_datasets() if which == "real" else all_datasets(quick)


def all_datasets(quick: bool) -> list[Dataset]:
    rows, cols = (1000, 8000) if quick else (4000, 8000)
    side = 2048 if quick else 4096
    return [
        Dataset(f"sensor {rows}x{cols} (synthetic)", lambda: datasets.sensor(rows, cols), "channels x time", 8.0),
        Dataset(f"image {side}x{side} 16-bit (synthetic)", lambda: datasets.image(side, side), "image", 8.0),
        Dataset(
            "obspy ref_STS2 + ref_unknown (2 ch, 200 Hz)",
            _obspy_file(["signal/tests/data/ref_STS2", "signal/tests/data/ref_unknown"], "obspy"),
            "channels x time",
            4.0,
        ),
        Dataset(
            "obspy CH.BALST LHE/LHZ + IU.ANMO LHZ (3 ch, 1 Hz)",
            _obspy_file(["io/mseed/tests/data/CH.BALST..LH_two_channels", "signal/tests/data/IUANMO.seed"], "obspy"),
            "channels x time",
            4.0,
        ),
        Dataset("scikit-image camera (512x512, 8-bit)", _skimage("camera"), "image", 2.0),
        Dataset("scikit-image moon (512x512, 8-bit)", _skimage("moon"), "image", 2.0),
    ]


# --- codecs -----------------------------------------------------------------


class Skip(Exception):
    """The codec does not take this dataset (reported as n/a)."""


def integers(a: np.ndarray) -> np.ndarray:
    if a.dtype.kind not in "iu":
        raise Skip("integer samples only")
    return a


def as_2d(a: np.ndarray) -> np.ndarray:
    """A trace as one row; a 2-D array as it is."""
    return a.reshape(1, -1) if a.ndim == 1 else a


def flac_bits(a: np.ndarray) -> int:
    """16 bits where the samples fit, else 32: pyflac's decoder fails on 24-bit streams, and 32-bit
    ones code these records within 0.3 % of 24-bit ones."""
    lo, hi = int(a.min()), int(a.max())
    for bits in (16, 32):
        if -(1 << (bits - 1)) <= lo and hi < (1 << (bits - 1)):
            return bits
    raise Skip("values wider than 32 bits")


@dataclass
class Codec:
    name: str
    family: str  # "morvex", "general", "sensor/image", "lossy"
    lossy: bool = False
    threads: int = 1

    def encode(self, a: np.ndarray): ...
    def decode(self, blob, like: np.ndarray) -> np.ndarray: ...
    def size(self, blob) -> int:
        return len(blob)
    def prepare(self, a: np.ndarray, ds: Dataset) -> np.ndarray:
        return a


class Morvex(Codec):
    def __init__(self, name, threads, levels=1, order=1, step=None):
        super().__init__(name, "morvex", lossy=step is not None, threads=threads)
        self.levels, self.order, self.step_override = levels, order, step

    def prepare(self, a, ds):
        from morvex.compute import MorvexCoder, Quantizer

        self.coder = MorvexCoder(self.threads)
        if self.lossy:
            self.q = Quantizer.Uniform(ds.step)
            self.max_error = float(np.float32(ds.step)) / 2
            return as_2d(a).astype(np.float64)
        self.q = Quantizer.Lossless()
        return as_2d(integers(a)).astype(np.int32)  # the core codes int32: widened, exactly

    def encode(self, a):
        return self.coder.encode(a, self.q, levels=self.levels, order=self.order)

    def decode(self, blob, like):
        return self.coder.decode(blob)


class MorvexAdapter(Codec):
    """The numcodecs codec morvex.codecs.Morvex on the array as the user has it: its own type,
    1-D or 2-D; step only for float data. `levels="auto"` runs the tuner per array."""

    def __init__(self, name, threads, **settings):
        super().__init__(name, "morvex", threads=threads)
        self.settings = settings

    def prepare(self, a, ds):
        from morvex.codecs import Morvex as MorvexCodec

        step = ds.step if a.dtype.kind == "f" else None
        self.lossy = step is not None
        if self.lossy:
            self.max_error = float(np.float32(step)) / 2
        self.c = MorvexCodec(step=step, threads=self.threads, **self.settings)
        return a

    def encode(self, a):
        return self.c.encode(a)

    def decode(self, blob, like):
        return self.c.decode(blob)


class MorvexBestLayout(MorvexAdapter):
    """The numcodecs codec at format 1 with the layout (auto, plain, fold, transpose) whose stream
    is smallest for this array at the default settings, chosen before the timed runs."""

    def prepare(self, a, ds):
        from morvex.codecs import Morvex as MorvexCodec

        a = super().prepare(a, ds)
        step = ds.step if a.dtype.kind == "f" else None
        sizes = {}
        for layout in ("auto", "plain", "fold", "transpose"):
            try:
                sizes[layout] = len(MorvexCodec(step=step, threads=self.threads, layout=layout).encode(a))
            except ValueError:
                continue  # a layout the shape does not take
        self.layout = min(sizes, key=sizes.__getitem__)
        self.note = f"layout {self.layout}"
        self.c = MorvexCodec(step=step, threads=self.threads, layout=self.layout)
        return a


class Zstd(Codec):
    def __init__(self, level):
        super().__init__(f"Zstandard {level}", "general")
        import zstandard

        self.c = zstandard.ZstdCompressor(level=level)
        self.d = zstandard.ZstdDecompressor()

    def encode(self, a):
        return self.c.compress(a)

    def decode(self, blob, like):
        return np.frombuffer(self.d.decompress(blob), like.dtype).reshape(like.shape)


class Lz4(Codec):
    def __init__(self):
        super().__init__("LZ4", "general")
        import lz4.frame

        self.m = lz4.frame

    def encode(self, a):
        return self.m.compress(a)

    def decode(self, blob, like):
        return np.frombuffer(self.m.decompress(blob), like.dtype).reshape(like.shape)


class BloscBitshuffleZstd(Codec):
    def __init__(self):
        super().__init__("Blosc bitshuffle+Zstd 5", "general")
        import blosc2

        blosc2.set_nthreads(1)
        self.b = blosc2

    def encode(self, a):
        return self.b.compress2(a, typesize=a.itemsize, clevel=5, codec=self.b.Codec.ZSTD,
                                filters=[self.b.Filter.BITSHUFFLE])

    def decode(self, blob, like):
        return np.frombuffer(self.b.decompress2(blob), like.dtype).reshape(like.shape)


class BloscBytedelta(Codec):
    """python-blosc2 on the array in its own type: byte shuffle, then bytedelta (each byte plane
    as differences), then Zstandard at the given level; one thread."""

    def __init__(self, level):
        super().__init__(f"Blosc shuffle+bytedelta+Zstd {level}", "general")
        import blosc2

        blosc2.set_nthreads(1)
        self.b = blosc2
        self.level = level

    def encode(self, a):
        return self.b.compress2(a, typesize=a.itemsize, clevel=self.level, codec=self.b.Codec.ZSTD,
                                filters=[self.b.Filter.SHUFFLE, self.b.Filter.BYTEDELTA], filters_meta=[0, 0])

    def decode(self, blob, like):
        return np.frombuffer(self.b.decompress2(blob), like.dtype).reshape(like.shape)


def quantized(codec: Codec, a: np.ndarray, ds: Dataset) -> np.ndarray:
    """Float samples of the real set as the integers the uniform quantizer at the set's step codes
    (rint(x / step), int32), so that a lossless integer peer meets Morvex at the same maximum
    error; integer samples as they are. The row is flagged and stays out of the lossless front."""
    if a.dtype.kind != "f" or not ds.real:
        return a
    codec.note = f"floats quantized at step {ds.step:g}"
    codec.quantized = True
    return np.rint(a.astype(np.float64) / ds.step).astype(np.int32)


def channels(a: np.ndarray, ds: Dataset) -> list[np.ndarray]:
    """The streams a per-channel peer codes: one per row of a channels x time array, else the whole
    array row-major (a trace, an image)."""
    if a.ndim == 2 and ds.kind == "channels x time":
        return [np.ascontiguousarray(r) for r in a]
    return [np.ascontiguousarray(a).reshape(-1)]


class Pcodec(Codec):
    """pcodec (the `pcodec` package) at its default level, one standalone stream per channel (a
    trace or an image is one stream), on the samples in their own type; 8-bit types enabled."""

    def __init__(self):
        super().__init__("pcodec (per channel)", "sensor/image")
        from pcodec import ChunkConfig, standalone

        self.m = standalone
        self.config = ChunkConfig()
        self.config.enable_8_bit = True

    def prepare(self, a, ds):
        self.ds = ds
        return quantized(self, a, ds)

    def encode(self, a):
        return [self.m.simple_compress(x, self.config) for x in channels(a, self.ds)]

    def size(self, blob):
        return sum(map(len, blob))

    def decode(self, blob, like):
        return np.stack([self.m.simple_decompress(b) for b in blob]).reshape(like.shape)


class FlacBest(Codec):
    """FLAC at compression level 8 (-8) through libsndfile (soundfile), one mono stream per
    channel (a trace or an image is one row-major stream) at 16 bits where the samples fit, else
    24 (libsndfile writes no 32-bit FLAC)."""

    def __init__(self):
        super().__init__("FLAC -8 (per channel, 16/24-bit)", "sensor/image")
        import soundfile

        self.sf = soundfile

    def prepare(self, a, ds):
        a = integers(quantized(self, a, ds))
        lo, hi = int(a.min()), int(a.max())
        if -(1 << 15) <= lo and hi < (1 << 15):
            self.subtype, self.shift = "PCM_16", 0
        elif -(1 << 23) <= lo and hi < (1 << 23):
            self.subtype, self.shift = "PCM_24", 8
        else:
            raise Skip("values wider than 24 bits")
        self.ds = ds
        return a

    def encode(self, a):
        out = []
        for x in channels(a, self.ds):
            f = io.BytesIO()
            data = x.astype(np.int16) if self.shift == 0 else x.astype(np.int32) << self.shift
            self.sf.write(f, data, 48000, format="FLAC", subtype=self.subtype, compression_level=1.0)
            out.append(f.getvalue())
        return out

    def size(self, blob):
        return sum(map(len, blob))

    def decode(self, blob, like):
        rows = []
        for b in blob:
            x, _ = self.sf.read(io.BytesIO(b), dtype="int16" if self.shift == 0 else "int32")
            rows.append(x >> self.shift if self.shift else x)
        return np.stack(rows).astype(like.dtype).reshape(like.shape)


class Flac(Codec):
    """libFLAC through pyflac. Synthetic sets: the array row-major as one 32-bit mono stream.
    Real set: one mono stream per channel (a trace is one channel, an image one row-major
    stream) at 16 bits where the samples fit, else 32."""

    def __init__(self):
        super().__init__("FLAC 5 (32-bit mono)", "sensor/image")
        import pyflac

        self.m = pyflac
        self.bits = 32
        self.per_channel = False

    def prepare(self, a, ds):
        if ds.real:
            integers(a)
            self.bits = flac_bits(a)
            self.per_channel = ds.kind == "channels x time"
        return a

    def _stream(self, x):
        bits = self.bits

        class Encoder(self.m.StreamEncoder):  # pyflac takes the bit depth from the dtype
            def _init(self):
                self._bits_per_sample = bits
                super()._init()

        chunks = []
        enc = Encoder(sample_rate=48000, compression_level=5, blocksize=4096,
                      write_callback=lambda buf, nb, ns, frame: chunks.append(bytes(buf)))
        enc.process(np.ascontiguousarray(x, np.int32).reshape(-1))
        enc.finish()
        return b"".join(chunks)

    def encode(self, a):
        if self.per_channel:
            return [self._stream(row) for row in a]
        return self._stream(a)

    def size(self, blob):
        return sum(map(len, blob)) if isinstance(blob, list) else len(blob)

    def _unstream(self, blob):
        out = []
        dec = self.m.StreamDecoder(write_callback=lambda audio, sr, ch, n: out.append(audio.copy()))
        dec.process(blob)
        dec.finish()
        return np.concatenate(out).reshape(-1)

    def decode(self, blob, like):
        if isinstance(blob, list):
            return np.stack([self._unstream(b) for b in blob]).astype(like.dtype)
        return self._unstream(blob).astype(like.dtype).reshape(like.shape)


class Rice(Codec):
    def __init__(self):
        super().__init__("Rice (imagecodecs rcomp)", "sensor/image")
        import imagecodecs

        self.m = imagecodecs

    def prepare(self, a, ds):
        return integers(a)

    def encode(self, a):
        return self.m.rcomp_encode(a)

    def decode(self, blob, like):
        return self.m.rcomp_decode(blob, shape=like.shape, dtype=like.dtype)


class Ccsds(Codec):
    def __init__(self):
        super().__init__("CCSDS-121 (imagecodecs aec)", "sensor/image")
        import imagecodecs

        self.m = imagecodecs

    def prepare(self, a, ds):
        integers(a)
        self.bits = a.dtype.itemsize * 8
        f = self.m.AEC.FLAG
        self.flags = (f.DATA_SIGNED if a.dtype.kind == "i" else 0) | f.DATA_PREPROCESS
        return a

    def encode(self, a):
        # Room for incompressible input: the default estimate is too small for it.
        return self.m.aec_encode(a, bitspersample=self.bits, flags=self.flags, out=a.nbytes * 2 + 4096)

    def decode(self, blob, like):
        # The decoder may write past the last sample (padding of its last
        # block), so it gets room for that and the samples are cut out.
        out = np.empty(like.size + (1 << 16), like.dtype)
        self.m.aec_decode(blob, bitspersample=self.bits, flags=self.flags, out=out)
        return out[: like.size].reshape(like.shape)


class Jpeg2k(Codec):
    def __init__(self, ht):
        super().__init__("HTJ2K reversible" if ht else "JPEG 2000 reversible", "sensor/image")
        import imagecodecs

        self.enc = imagecodecs.htj2k_encode if ht else imagecodecs.jpeg2k_encode
        self.dec = imagecodecs.htj2k_decode if ht else imagecodecs.jpeg2k_decode
        self.ht = ht

    def prepare(self, a, ds):
        return as_2d(integers(a))

    def encode(self, a):
        return self.enc(a, reversible=True) if self.ht else self.enc(a, level=0, reversible=True)

    def decode(self, blob, like):
        return self.dec(blob)


class JpegLs(Codec):
    """Values shifted by the minimum into uint16 when their range fits 16 bits."""

    def __init__(self):
        super().__init__("JPEG-LS (16-bit, min offset)", "sensor/image")
        import imagecodecs

        self.m = imagecodecs

    def prepare(self, a, ds):
        a = as_2d(integers(a))
        lo, hi = int(a.min()), int(a.max())
        if hi - lo > 65535:
            raise Skip("values span more than 16 bits")
        self.lo = lo
        self.dtype = np.uint8 if hi - lo <= 255 and ds.real else np.uint16
        return a

    def encode(self, a):
        shifted = (a.astype(np.int64) - self.lo).astype(self.dtype)
        return self.lo.to_bytes(8, "little", signed=True) + self.m.jpegls_encode(shifted)

    def decode(self, blob, like):
        lo = int.from_bytes(blob[:8], "little", signed=True)
        return (self.m.jpegls_decode(blob[8:]).astype(np.int64) + lo).astype(like.dtype)


class ZfpReversible(Codec):
    def __init__(self):
        super().__init__("ZFP reversible", "sensor/image")
        import zfpy

        self.m = zfpy

    def prepare(self, a, ds):
        return a.astype(np.int32) if a.dtype.kind in "iu" else a  # zfpy takes int32/int64/floats

    def encode(self, a):
        return self.m.compress_numpy(a)

    def decode(self, blob, like):
        return self.m.decompress_numpy(blob)


class Steim2(Codec):
    """miniSEED Steim2 through ObsPy, one trace per channel, 4096-byte records."""

    def __init__(self):
        super().__init__("miniSEED Steim2 (ObsPy)", "sensor/image")
        import obspy

        self.m = obspy

    def prepare(self, a, ds):
        if ds.kind not in ("channels x time", "trace"):
            raise Skip("channel-by-time data only")
        return as_2d(integers(a)).astype(np.int32)

    def encode(self, a):
        st = self.m.Stream([self.m.Trace(data=np.ascontiguousarray(r), header={"station": f"C{i}", "sampling_rate": 100.0})
                            for i, r in enumerate(a)])
        bio = io.BytesIO()
        st.write(bio, format="MSEED", encoding="STEIM2", reclen=4096)
        return bio.getvalue()

    def decode(self, blob, like):
        st = self.m.read(io.BytesIO(blob), format="MSEED")
        return np.stack([tr.data for tr in st])


class ZfpAccuracy(Codec):
    def __init__(self):
        super().__init__("ZFP fixed-accuracy", "lossy", lossy=True)
        import zfpy

        self.m = zfpy

    def prepare(self, a, ds):
        self.max_error = float(np.float32(ds.step)) / 2
        return as_2d(a).astype(np.float64)

    def encode(self, a):
        return self.m.compress_numpy(a, tolerance=self.max_error)

    def decode(self, blob, like):
        return self.m.decompress_numpy(blob)


class Sz3Abs(Codec):
    def __init__(self):
        super().__init__("SZ3 absolute error (pysz)", "lossy", lossy=True)
        import pysz

        self.m = pysz

    def prepare(self, a, ds):
        self.max_error = float(np.float32(ds.step)) / 2
        return as_2d(a).astype(np.float64)

    def encode(self, a):
        conf = self.m.szConfig(a.shape)
        conf.errorBoundMode = self.m.szErrorBoundMode.ABS
        conf.absErrorBound = self.max_error
        blob, _ = self.m.sz.compress(a, conf)
        return blob

    def size(self, blob):
        return blob.nbytes

    def decode(self, blob, like):
        out, _ = self.m.sz.decompress(blob, like.dtype, like.shape)
        return out


CODECS: dict[str, Callable[[], Codec]] = {
    "Morvex 1 thread": lambda: Morvex("Morvex 1 thread", 1),
    f"Morvex {NCORES} threads": lambda: Morvex(f"Morvex {NCORES} threads", NCORES),
    "Morvex levels 3 order 4, 1 thread": lambda: Morvex("Morvex levels 3 order 4, 1 thread", 1, levels=3, order=4),
    "Morvex numcodecs codec, 1 thread": lambda: MorvexAdapter("Morvex numcodecs codec, 1 thread", 1),
    "Morvex numcodecs codec, tuned, 1 thread": lambda: MorvexAdapter(
        "Morvex numcodecs codec, tuned, 1 thread", 1, blocksize="auto", levels="auto", order="auto"),
    "Morvex format 1, best layout, 1 thread": lambda: MorvexBestLayout("Morvex format 1, best layout, 1 thread", 1),
    "Morvex format 2, 1 thread": lambda: MorvexAdapter("Morvex format 2, 1 thread", 1, format=2),
    "Zstandard 1": lambda: Zstd(1),
    "Zstandard 3": lambda: Zstd(3),
    "Zstandard 19": lambda: Zstd(19),
    "LZ4": Lz4,
    "Blosc bitshuffle+Zstd 5": BloscBitshuffleZstd,
    "Blosc shuffle+bytedelta+Zstd 1": lambda: BloscBytedelta(1),
    "Blosc shuffle+bytedelta+Zstd 5": lambda: BloscBytedelta(5),
    "FLAC 5 (32-bit mono)": Flac,
    "FLAC -8 (per channel, 16/24-bit)": FlacBest,
    "pcodec (per channel)": Pcodec,
    "Rice (imagecodecs rcomp)": Rice,
    "CCSDS-121 (imagecodecs aec)": Ccsds,
    "JPEG 2000 reversible": lambda: Jpeg2k(False),
    "HTJ2K reversible": lambda: Jpeg2k(True),
    "JPEG-LS (16-bit, min offset)": JpegLs,
    "ZFP reversible": ZfpReversible,
    "miniSEED Steim2 (ObsPy)": Steim2,
    "Morvex Uniform, 1 thread": lambda: Morvex("Morvex Uniform, 1 thread", 1, step=True),
    f"Morvex Uniform, {NCORES} threads": lambda: Morvex(f"Morvex Uniform, {NCORES} threads", NCORES, step=True),
    "ZFP fixed-accuracy": ZfpAccuracy,
    "SZ3 absolute error (pysz)": Sz3Abs,
}


# --- measurement in the child -----------------------------------------------


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_extra_mb(call):
    """Runs call(); returns (result, peak resident set above the start, MB)."""
    gc.collect()
    before = _status_kb("VmRSS")
    if not _reset_peak():
        return call(), None
    out = call()
    return out, (_status_kb("VmHWM") - before) / 1024


def _median_time(call, runs: int, budget: float) -> tuple[float, int, tuple[float, float]]:
    """The median time of call(), the number of runs, and the quartiles of the times."""
    call()  # warm-up
    times = []
    t_start = time.perf_counter()
    while len(times) < runs:
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
        # Very slow codecs (Zstandard 19 on the largest set) keep the minimum of 5.
        if time.perf_counter() - t_start > budget and len(times) >= 5:
            break
    q1, q3 = np.percentile(times, [25, 75])
    return float(np.median(times)), len(times), (float(q1), float(q3))


def child(codec_key: str, data_path: str, ds_index: int, which: str, quick: bool, runs: int, budget: float) -> dict:
    ds = datasets_of(which, quick)[ds_index]
    try:
        codec = CODECS[codec_key]()
    except ImportError as e:
        return {"status": f"missing ({e.name or e})"}
    raw = np.load(data_path)
    try:
        a = codec.prepare(raw, ds)
    except Skip as e:
        return {"status": f"n/a: {e}"}
    # Real arrays: ratios and throughput against the data in its own type, whatever a codec
    # converts it to. Synthetic sets: against what the codec takes (int32, float64 when lossy).
    basis = raw.nbytes if ds.real else a.nbytes
    del raw
    try:
        blob, enc_mem = _peak_extra_mb(lambda: codec.encode(a))
        back, dec_mem = _peak_extra_mb(lambda: codec.decode(blob, a))
        back = np.asarray(back).reshape(a.shape)
        if codec.lossy:
            err = float(np.max(np.abs(back - a)))
            ok = err <= codec.max_error * (1 + 1e-6)
            check = f"max error {err:.4g} (bound {codec.max_error:g})"
        else:
            ok = np.array_equal(back, a)
            check = "exact" if ok else "MISMATCH"
            err = 0.0
        del back
        t_enc, n_enc, q_enc = _median_time(lambda: codec.encode(a), runs, budget)
        t_dec, n_dec, q_dec = _median_time(lambda: codec.decode(blob, a), runs, budget)
    except Exception as e:  # noqa: BLE001 - a failing peer is reported, not fatal
        return {"status": f"failed: {type(e).__name__}: {str(e)[:120]}", "trace": traceback.format_exc()[-800:]}
    raw_mb = basis / 1e6
    return {
        "status": "ok" if ok else "wrong output",
        "check": check,
        "raw_bytes": basis,
        "bytes": codec.size(blob),
        "ratio": basis / codec.size(blob),
        "encode_mbs": raw_mb / t_enc,
        "decode_mbs": raw_mb / t_dec,
        # MB/s at the third and the first quartile of the times: the middle half of the runs.
        "encode_spread": [raw_mb / q_enc[1], raw_mb / q_enc[0]],
        "decode_spread": [raw_mb / q_dec[1], raw_mb / q_dec[0]],
        "runs": [n_enc, n_dec],
        "encode_mem_mb": enc_mem,
        "decode_mem_mb": dec_mem,
        "max_error": err,
        **({"note": codec.note} if getattr(codec, "note", "") else {}),
        **({"quantized": True} if getattr(codec, "quantized", False) else {}),
    }


# --- driver -----------------------------------------------------------------


def machine() -> str:
    return f"{machine_info.describe()}, NumPy {np.__version__}"


def versions() -> dict[str, str]:
    from importlib import metadata

    out = {}
    for dist in ["morvex", "zstandard", "lz4", "blosc2", "pyflac", "soundfile", "pcodec", "imagecodecs", "zfpy",
                 "obspy", "pysz"]:
        try:
            out[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            out[dist] = "not installed"
    return out


def fmt(v, format_code):
    return "-" if v is None else format(v, format_code)


# The columns of the real set's overview table: one per codec, ratios against the data's own type.
SUMMARY = [
    ("MorvexCoder as given", "Morvex 1 thread"),
    ("Morvex codec", "Morvex numcodecs codec, 1 thread"),
    ("Morvex codec, tuned", "Morvex numcodecs codec, tuned, 1 thread"),
    ("Zstd 3", "Zstandard 3"),
    ("Zstd 19", "Zstandard 19"),
    ("Morvex v1, best layout", "Morvex format 1, best layout, 1 thread"),
    ("Morvex v2", "Morvex format 2, 1 thread"),
    ("Blosc", "Blosc bitshuffle+Zstd 5"),
    ("Blosc bytedelta 1", "Blosc shuffle+bytedelta+Zstd 1"),
    ("Blosc bytedelta 5", "Blosc shuffle+bytedelta+Zstd 5"),
    ("FLAC", "FLAC 5 (32-bit mono)"),
    ("FLAC -8", "FLAC -8 (per channel, 16/24-bit)"),
    ("pcodec", "pcodec (per channel)"),
    ("Rice", "Rice (imagecodecs rcomp)"),
    ("CCSDS", "CCSDS-121 (imagecodecs aec)"),
    ("JPEG-LS", "JPEG-LS (16-bit, min offset)"),
    ("HTJ2K", "HTJ2K reversible"),
    ("Steim2", "miniSEED Steim2 (ObsPy)"),
]


def summary_table(results: list[dict], dsets: list[Dataset], info: dict) -> list[str]:
    """One row per dataset, one column per codec of SUMMARY: lossless ratios against the data's
    own type (float data: the uniform rows at the set's step, Morvex codec columns)."""
    lines = [
        "| array | shape, type | " + " | ".join(name for name, _ in SUMMARY) + " |",
        "|---|---|" + "---:|" * len(SUMMARY),
    ]
    for di, ds in enumerate(dsets):
        rows = {r["codec"]: r for r in results if r["dataset"] == di}
        shape, dtype = info.get("shapes", {}).get(ds.name, (None, "?"))
        cells = []
        for _, key in SUMMARY:
            r = rows.get(key)
            cells.append(f"{r['ratio']:.2f}" if r and r["status"] == "ok" else "-")
        lines.append(f"| {ds.name} | {' x '.join(map(str, shape or []))} {dtype} | " + " | ".join(cells) + " |")
    return lines


def on_front(rows: list[dict]) -> set[str]:
    """The codecs on the front of ratio against decode speed among the lossless one-thread rows: none
    of the others has at least the ratio and at least the decode MB/s, and more of one of them."""
    exact = [r for r in rows if r["status"] == "ok" and r.get("check") == "exact" and not r.get("quantized")
             and not r["codec"].endswith(" threads")]
    return {r["codec"] for r in exact
            if not any(o["ratio"] >= r["ratio"] and o["decode_mbs"] >= r["decode_mbs"]
                       and (o["ratio"] > r["ratio"] or o["decode_mbs"] > r["decode_mbs"]) for o in exact)}


V2 = "Morvex format 2, 1 thread"
# The chunk layer's format-1 rows: the best of them is what format 2 is held against.
V1_ROWS = {"Morvex format 1, best layout, 1 thread": None, "Morvex numcodecs codec, tuned, 1 thread": "tuned",
           "Morvex numcodecs codec, 1 thread": "auto"}
V1_DEFAULT = "Morvex numcodecs codec, 1 thread"
FLAC8, PCODEC = "FLAC -8 (per channel, 16/24-bit)", "pcodec (per channel)"
BLOSC_PEERS = ["Blosc bitshuffle+Zstd 5", "Blosc shuffle+bytedelta+Zstd 1", "Blosc shuffle+bytedelta+Zstd 5"]


def formats_table(results: list[dict], dsets: list[Dataset]) -> list[str]:
    """Format 1 (its best layout) and format 2 side by side with the peers the second one is
    measured against: ratios, their quotients, decode and encode MB/s of the array's own bytes,
    and the codecs on each array's front of ratio against decode speed."""
    lines = [
        "| array | v1 best (which) | v2 | v2 / v1 | FLAC -8 | v2 / FLAC -8 | pcodec | v2 / pcodec | best Blosc | "
        "v2 / best Blosc | decode MB/s v1 (defaults), v2, pcodec | encode MB/s v2, FLAC -8 | front of ratio against decode |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for di, ds in enumerate(dsets):
        rows = {r["codec"]: r for r in results if r["dataset"] == di}
        ok = {k: r for k, r in rows.items() if r["status"] == "ok"}
        if V2 not in ok:
            continue

        def ratio(key):
            return ok[key]["ratio"] if key in ok else None

        def quotient(key):
            return fmt(ratio(key) and ok[V2]["ratio"] / ratio(key), ".3f")

        def mbs(key, kind):
            return fmt(ok[key][f"{kind}_mbs"] if key in ok else None, ".0f")

        blosc = max((k for k in BLOSC_PEERS if k in ok), key=lambda k: ok[k]["ratio"], default=None)
        V1 = max((k for k in V1_ROWS if k in ok), key=lambda k: ok[k]["ratio"], default=None)
        v1 = (f"{ok[V1]['ratio']:.3f} ({V1_ROWS[V1] or ok[V1].get('note', '?').removeprefix('layout ')})"
              if V1 else "-")
        lossy = " (Morvex at the step)" if ok[V2].get("check") != "exact" else ""
        front = sorted(on_front(list(rows.values())), key=lambda k: -ok[k]["ratio"])
        lines.append(
            f"| {ds.name}{lossy} | {v1} | {ok[V2]['ratio']:.3f} | {quotient(V1) if V1 else '-'} | {fmt(ratio(FLAC8), '.3f')} | "
            f"{quotient(FLAC8)} | {fmt(ratio(PCODEC), '.3f')} | {quotient(PCODEC)} | "
            f"{fmt(ratio(blosc) if blosc else None, '.3f')} | {quotient(blosc) if blosc and not lossy else '-'} | "
            f"{mbs(V1_DEFAULT, 'decode')}, {mbs(V2, 'decode')}, {mbs(PCODEC, 'decode')} | "
            f"{mbs(V2, 'encode')}, {mbs(FLAC8, 'encode')} | {', '.join(k.split(' (')[0].replace(', 1 thread', '') for k in front)} |")
    return lines


def constant_blocks() -> dict[str, dict[str, int]]:
    """Stream bytes of an all-zero 1000 x 1000 chunk (an edge chunk padded with the fill value) in
    a few types: format 1, format 2 and Blosc shuffle+bytedelta+Zstd 1."""
    out: dict[str, dict[str, int]] = {}
    try:
        from morvex.codecs import Morvex as MorvexCodec
    except ImportError:
        return out
    for dtype in ("uint8", "int16", "int32", "float32"):
        a = np.zeros((1000, 1000), dtype)
        step = 1.0 if a.dtype.kind == "f" else None
        row = {f"format {f}": len(MorvexCodec(step=step, threads=1, format=f).encode(a)) for f in (1, 2)}
        try:
            row["Blosc shuffle+bytedelta+Zstd 1"] = BloscBytedelta(1).size(BloscBytedelta(1).encode(a))
        except ImportError:
            pass
        out[dtype] = row
    return out


def write_markdown(path: Path, results: list[dict], dsets: list[Dataset], info: dict) -> None:
    lines = [
        f"Machine: {info['machine']}  ",
        *([f"Load average at the start: {info['load']['start']}, at the end: {info['load'].get('end', '?')}  "]
          if "load" in info else []),
        f"Run: {info['date']}, median of {info['runs']} runs after a warm-up, one fresh process per codec and dataset.  ",
        *([f"Rows rerun: {info['updated']}.  "] if "updated" in info else []),
        "Versions: " + ", ".join(f"{k} {v}" for k, v in info["versions"].items()),
        "",
        ("Ratio and throughput (MB/s) are taken against the data in its own type (the type column "
         "below), whatever a codec converts it to. " if dsets and dsets[0].real else
         "Throughput is MB/s of raw input (int32 samples; float64 for the lossy rows, whose ratio is also "
         "taken against float64). ")
        + "Throughput columns give the median and, in parentheses, the middle half of the runs (the MB/s "
        "at the slower and the faster quartile of the times). Memory is the peak resident set above the "
        "process's resident set just before one call (the input is already resident). Lossy rows run at a "
        "maximum error of step / 2.",
        "",
    ]
    if dsets and dsets[0].real:
        lines += ["Lossless ratios at a glance (float arrays: the Morvex codec columns are lossy, at the set's step; "
                  "'-': the codec does not take the data, see the tables):", ""]
        lines += summary_table(results, dsets, info) + [""]
    if any(r["codec"] == V2 for r in results):
        lines += ["Format 1 (the best of the chunk layer's codec at its defaults, tuned, and with the layout that codes "
                  "the array smallest; in parentheses which) and format 2 beside FLAC -8, pcodec and the best Blosc "
                  "setting; quotients above 1 favour format 2. Decode and encode MB/s of the array's own bytes, one "
                  "thread; format 1's decode is that of the codec at its defaults. The front lists, by falling ratio, the lossless rows that no other lossless row beats on "
                  "both ratio and decode MB/s. Float arrays: Morvex codes them at the step, and FLAC -8 and pcodec "
                  "get the same samples quantized at the step (Blosc codes the floats without loss, so no quotient); "
                  "these rows stand apart from the front.", ""]
        lines += formats_table(results, dsets) + [""]
    if info.get("constant_block"):
        kinds = list(next(iter(info["constant_block"].values())))
        lines += ["An all-zero 1000 x 1000 chunk (an edge chunk padded with the fill value), stream bytes:", "",
                  "| type | " + " | ".join(kinds) + " |", "|---|" + "---:|" * len(kinds)]
        lines += [f"| {t} | " + " | ".join(str(row.get(k, "-")) for k in kinds) + " |"
                  for t, row in info["constant_block"].items()]
        lines.append("")
    for di, ds in enumerate(dsets):
        rows = [r for r in results if r["dataset"] == di]
        raw = next((r["raw_bytes"] for r in rows if r.get("raw_bytes") and not r["lossy"]), None)
        shape, dtype = info.get("shapes", {}).get(ds.name, (None, "int32"))
        lines.append(f"### {ds.name}")
        lines.append("")
        if ds.real:
            lines.append(f"{ds.kind}, {' x '.join(map(str, shape or []))} {dtype}, raw {fmt(raw and raw / 1e6, '.3f')} MB, "
                         f"lossy step {ds.step:g}; from {ds.origin}")
        else:
            lines.append(f"{ds.kind}, raw {fmt(raw and raw / 1e6, '.1f')} MB (int32), lossy step {ds.step:g}")
        lines.append("")
        lines.append("| codec | ratio | compressed MB | encode MB/s | decode MB/s | encode peak MB | decode peak MB | check |"
                     " front |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---|:---:|")
        front = on_front(rows)
        for r in rows:
            if r["status"] != "ok":
                lines.append(f"| {r['codec']} | | | | | | | {r['status']} | |")
                continue
            check = r["check"] + (f", {r['note']}" if r.get("note") else "")
            lines.append(
                f"| {r['codec']} | {r['ratio']:.3f} | {r['bytes'] / 1e6:.2f} | {speed(r, 'encode')} | "
                f"{speed(r, 'decode')} | {fmt(r['encode_mem_mb'], '.0f')} | {fmt(r['decode_mem_mb'], '.0f')} | {check} | "
                f"{'yes' if r['codec'] in front else ''} |"
            )
        lines.append("")
    path.write_text("\n".join(lines))


def speed(r: dict, kind: str) -> str:
    """'median (lower-upper quartile)' MB/s, or the median alone for results without a spread."""
    spread = r.get(f"{kind}_spread")
    median = f"{r[f'{kind}_mbs']:.0f}"
    return f"{median} ({spread[0]:.0f}-{spread[1]:.0f})" if spread else median


def short_label(codec: str) -> str:
    """A codec's name without the package in parentheses, for the plot."""
    name = codec.split(" (")[0]
    return name.replace("Morvex levels 3 order 4, 1 thread", "Morvex levels 3 order 4").replace(", ", " ")


def place_labels(ax, points: list[tuple[float, float]], labels: list[str], fontsize: float,
                 first: list[bool] | None = None) -> None:
    """Writes each label beside its point (data coordinates) where it overlaps no other label and
    no marker: the first free place among beside the point (right, then left), then ever further
    above and below it on either side. Points flagged in `first` choose first. A label placed away
    from its point's height gets a thin leader line."""
    fig = ax.figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    box = ax.get_window_extent(renderer)
    pts = [tuple(ax.transData.transform(p)) for p in points]
    sizes = []
    for text in labels:
        t = ax.text(0, 0, text, fontsize=fontsize)
        e = t.get_window_extent(renderer)
        sizes.append((e.width, e.height))
        t.remove()
    gap, mark, pad = 8.0, 6.0, 1.0
    markers = [(px - mark, py - mark, px + mark, py + mark) for px, py in pts]

    def free(b: tuple[float, float, float, float], taken: list[tuple[float, float, float, float]]) -> bool:
        if b[0] < box.x0 or b[2] > box.x1 or b[1] < box.y0 or b[3] > box.y1:
            return False
        return not any(b[0] < o[2] + pad and o[0] - pad < b[2] and b[1] < o[3] + pad and o[1] - pad < b[3]
                       for o in taken)

    order = sorted(range(len(labels)), key=lambda i: (not (first or [False] * len(labels))[i], -pts[i][1]))
    placed: list[tuple[float, float, float, float]] = []
    from_px = ax.transData.inverted().transform
    for i in order:
        (px, py), (w, h) = pts[i], sizes[i]
        choice = None
        for k in range(0, 40):
            for dy in ((0.0,) if k == 0 else (k * h * 0.55, -k * h * 0.55)):
                for right in (True, False):
                    x0 = px + gap if right else px - gap - w
                    b = (x0, py + dy - h / 2, x0 + w, py + dy + h / 2)
                    if free(b, placed + markers):
                        choice = (b, right, dy)
                        break
                if choice:
                    break
            if choice:
                break
        if choice is None:  # nowhere free: beside the point, on the side with room
            right = px + gap + w <= box.x1
            x0 = px + gap if right else px - gap - w
            choice = ((x0, py - h / 2, x0 + w, py + h / 2), right, 0.0)
        b, right, dy = choice
        placed.append(b)
        anchor = (b[0], py + dy) if right else (b[2], py + dy)
        ax.annotate(labels[i], xy=points[i], xytext=tuple(from_px(anchor)), textcoords="data", fontsize=fontsize,
                    ha="left" if right else "right", va="center",
                    arrowprops=dict(arrowstyle="-", lw=0.5, color="0.45", shrinkA=0, shrinkB=4) if dy else None)


def plot(path: Path, results: list[dict], dsets: list[Dataset], info: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    n = len(dsets)
    cols = 2
    rows = (n + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(8 * cols, 6.2 * rows))
    axes = np.atleast_1d(axes).ravel()
    markers = {"morvex": "*", "general": "o", "sensor/image": "s", "lossy": "^"}
    family_names = {"morvex": "Morvex", "general": "general-purpose", "sensor/image": "sensor and image codecs",
                    "lossy": "lossy peers (max error step / 2)"}
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    for di, ds in enumerate(dsets):
        ax = axes[di]
        rows_ok = [r for r in results if r["dataset"] == di and r["status"] == "ok"]
        for r in rows_ok:
            morvex = r["family"] == "morvex"
            ax.scatter(r["encode_mbs"], r["ratio"], marker=markers[r["family"]], s=130 if morvex else 36,
                       color="crimson" if morvex else "tab:blue" if r["family"] == "general"
                       else "tab:green" if r["family"] == "sensor/image" else "tab:orange",
                       edgecolors="black" if morvex else "none", linewidths=0.4, zorder=3)
        ax.set_xscale("log")
        ax.set_yscale("log")
        # Room on both sides for the labels, whole decades on the speed axis.
        xs = [r["encode_mbs"] for r in rows_ok]
        ys = [r["ratio"] for r in rows_ok]
        if xs:
            ax.set_xlim(10 ** np.floor(np.log10(min(xs)) - 0.15), 10 ** np.ceil(np.log10(max(xs)) + 0.35))
            ax.set_ylim(min(ys) / 1.15, max(ys) * 1.15)
        ax.xaxis.set_major_formatter(plain)
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 1.5, 2.0, 3.0, 5.0, 7.0)))
        ax.yaxis.set_major_formatter(plain)
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_title(ds.name, fontsize=11)
        ax.set_xlabel("encode MB/s of raw input (log scale)")
        ax.set_ylabel("compression ratio (log scale)")
        ax.grid(True, which="both", alpha=0.25)
        place_labels(ax, [(r["encode_mbs"], r["ratio"]) for r in rows_ok],
                     [short_label(r["codec"]) for r in rows_ok], fontsize=7.5,
                     first=[r["family"] == "morvex" for r in rows_ok])
    for ax in axes[n:]:
        ax.axis("off")
    handles = [Line2D([], [], linestyle="none", marker=markers[f], markersize=11 if f == "morvex" else 7,
                      markerfacecolor={"morvex": "crimson", "general": "tab:blue", "sensor/image": "tab:green",
                                       "lossy": "tab:orange"}[f],
                      markeredgecolor="black" if f == "morvex" else "none", label=family_names[f])
               for f in markers]
    fig.legend(handles=handles, loc="upper center", ncol=4, fontsize=10, frameon=False, bbox_to_anchor=(0.5, 0.985))
    fig.suptitle("Compression ratio against encode throughput, one run of benchmarks/compare.py", fontsize=13, y=0.998)
    caption = (f"Machine: {info['machine']}. Run: {info['date']}, median of {info['runs']} runs after a warm-up, "
               "one fresh process per codec and dataset, on a shared machine.\n"
               "Lossless rows against int32 input; lossy rows (Morvex Uniform, ZFP, SZ3) against float64 input "
               "at the same maximum error step / 2. Up and to the right is better.")
    fig.text(0.5, 0.005, caption, ha="center", va="bottom", fontsize=9)
    fig.tight_layout(rect=(0, 0.035, 1, 0.96))
    fig.savefig(path, dpi=100)


# The codecs of the real set's plot, with their marker and colour: the Morvex codec and the peers
# its users weigh it against (the full list is in the tables).
REAL_PLOT = [
    ("Morvex codec, tuned", "Morvex numcodecs codec, tuned, 1 thread", "*", "crimson", 190),
    ("Morvex codec", "Morvex numcodecs codec, 1 thread", "*", "lightcoral", 110),
    ("Zstd 3", "Zstandard 3", "o", "tab:blue", 45),
    ("Zstd 19", "Zstandard 19", "o", "navy", 45),
    ("Morvex format 2", "Morvex format 2, 1 thread", "P", "darkred", 90),
    ("Blosc", "Blosc bitshuffle+Zstd 5", "D", "tab:cyan", 40),
    ("Blosc bytedelta 1", "Blosc shuffle+bytedelta+Zstd 1", "d", "teal", 40),
    ("FLAC", "FLAC 5 (32-bit mono)", "s", "tab:green", 45),
    ("FLAC -8", "FLAC -8 (per channel, 16/24-bit)", "s", "darkgreen", 45),
    ("pcodec", "pcodec (per channel)", "X", "tab:olive", 50),
    ("JPEG-LS", "JPEG-LS (16-bit, min offset)", "^", "tab:purple", 50),
    ("HTJ2K", "HTJ2K reversible", "v", "tab:brown", 50),
]
REAL_KINDS = [("trace", "Single traces"), ("channels x time", "Several channels"), ("image", "Images")]


def plot_real(path: Path, results: list[dict], dsets: list[Dataset], info: dict) -> None:
    """The real set: a panel per kind of data with a row per array, each codec's ratio against the
    array in its own type on one axis; a last panel with each codec's median encode speed over
    the arrays it takes. Float arrays (marked in their label) show the Morvex codec at the set's
    step, against the lossless peers."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    by_kind = [[di for di, ds in enumerate(dsets) if ds.kind == kind] for kind, _ in REAL_KINDS]
    heights = [max(len(k), 1) for k in by_kind] + [len(REAL_PLOT) * 0.8]
    fig, axes = plt.subplots(len(heights), 1, figsize=(11, 0.42 * sum(heights) + 4.5),
                             gridspec_kw={"height_ratios": heights})
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    shapes = info.get("shapes", {})
    for ax, (kind, title), indices in zip(axes, REAL_KINDS, by_kind):
        labels = []
        for row, di in enumerate(indices):
            ds = dsets[di]
            shape, dtype = shapes.get(ds.name, (None, "?"))
            name = ds.name.rsplit(" [", 1)[0]
            lossy = dtype.startswith("float")
            labels.append(f"{name}\n{' x '.join(map(str, shape or []))} {dtype}" + (" (Morvex lossy)" if lossy else ""))
            rows = {r["codec"]: r for r in results if r["dataset"] == di and r["status"] == "ok"}
            for label, key, marker, colour, size in REAL_PLOT:
                r = rows.get(key)
                if r is None:
                    continue
                hollow = lossy and (key.startswith("Morvex") or r.get("quantized", False))
                ax.scatter(r["ratio"], row, marker=marker, s=size, zorder=3 if key.startswith("Morvex") else 2,
                           facecolors="none" if hollow else colour, edgecolors=colour if hollow else "black",
                           linewidths=1.2 if hollow else 0.3)
        ax.set_yticks(range(len(indices)), labels, fontsize=9)
        ax.set_ylim(len(indices) - 0.5, -0.5)
        ax.set_xscale("log")
        ax.xaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 1.5, 2.0, 3.0, 5.0, 7.0)))
        ax.xaxis.set_major_formatter(plain)
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.tick_params(axis="x", labelsize=10)
        ax.grid(True, axis="x", which="major", alpha=0.3)
        ax.grid(True, axis="y", alpha=0.12)
        ax.set_title(f"{title}: compression ratio against the array's own type (log scale; right is better)",
                     fontsize=10.5, loc="right")
    # Encode speed: the median over the arrays each codec takes, one thread.
    ax = axes[-1]
    for row, (label, key, marker, colour, size) in enumerate(REAL_PLOT):
        speeds = [r["encode_mbs"] for r in results if r["codec"] == key and r["status"] == "ok"]
        if speeds:
            ax.barh(row, float(np.median(speeds)), color=colour, edgecolor="black", linewidth=0.3)
            ax.text(float(np.median(speeds)) * 1.08, row, f"{np.median(speeds):.0f} MB/s ({len(speeds)} arrays)",
                    va="center", fontsize=9)
    ax.set_yticks(range(len(REAL_PLOT)), [label for label, *_ in REAL_PLOT], fontsize=10)
    ax.set_ylim(len(REAL_PLOT) - 0.5, -0.5)
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(plain)
    ax.set_xlim(right=ax.get_xlim()[1] * 6)
    ax.tick_params(axis="x", labelsize=10)
    ax.grid(True, axis="x", which="major", alpha=0.3)
    ax.set_title("Median encode speed over the arrays each codec takes, MB/s of raw input, one thread (log scale)",
                 fontsize=10.5, loc="right")
    handles = [plt.Line2D([], [], linestyle="none", marker=marker, markersize=11 if size > 100 else 7,
                          markerfacecolor=colour, markeredgecolor="black", markeredgewidth=0.3, label=label)
               for label, _, marker, colour, size in REAL_PLOT]
    fig.legend(handles=handles, loc="upper center", ncol=4, fontsize=10, frameon=False, bbox_to_anchor=(0.5, 0.995))
    caption = (f"benchmarks/compare.py --set real. Machine: {info['machine']}. Run: {info['date']}, median of "
               f"{info['runs']} runs.\nRatios against each array in its own type (int8 to int32, float32). Hollow "
               "markers: float arrays, which the Morvex codec codes at the set's step (maximum error step / 2) and FLAC -8 "
               "and pcodec get quantized at that step.\n"
               "Every codec and the speeds of each array are in compare-real.md.")
    fig.text(0.01, 0.003, caption, ha="left", va="bottom", fontsize=9)
    fig.tight_layout(rect=(0, 0.045, 1, 0.965))
    fig.savefig(path, dpi=100)


def load_results(path: Path, dsets: list[Dataset]) -> tuple[list[dict], list[Dataset], dict]:
    """The results, datasets and run description of an earlier run, from its JSON file."""
    data = json.loads(path.read_text())
    known = {d.name: d for d in dsets}
    dsets = [known.get(name, Dataset(name, lambda: np.zeros((1, 1), np.int32), "", 0.0)) for name in data["datasets"]]
    return data["results"], dsets, data["info"]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5, help="timed runs per measurement (median), at least 5")
    ap.add_argument("--quick", action="store_true", help="smaller synthetic sets (1000x8000, 2048x2048)")
    ap.add_argument("--codecs", nargs="*", help="substrings selecting codecs (default: all)")
    ap.add_argument("--exclude", nargs="*", default=[], help="substrings of codecs to leave out (e.g. threads)")
    ap.add_argument("--datasets", nargs="*", type=int, help="dataset indices (default: all)")
    ap.add_argument("--budget", type=float, default=60.0, help="seconds per measurement before stopping at 5 runs")
    ap.add_argument("--out", type=Path, default=HERE / "results")
    ap.add_argument("--plot-only", "--report", dest="report", action="store_true",
                    help="rewrite the Markdown table and the plot from the existing JSON, measuring nothing")
    ap.add_argument("--update", action="store_true",
                    help="rerun only the selected codecs and replace their rows in the existing compare.json")
    ap.add_argument("--set", dest="which", choices=["synthetic", "real"], default="synthetic",
                    help="synthetic: the generated arrays and a few real ones as int32 (default); "
                         "real: the arrays of realdata.py in their own types")
    ap.add_argument("--child", nargs=3, metavar=("CODEC", "NPY", "DATASET"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    runs = max(5, args.runs)

    if args.child:
        key, path, di = args.child
        print(json.dumps(child(key, path, int(di), args.which, args.quick, runs, args.budget)))
        return
    dsets = datasets_of(args.which, args.quick)
    stem = "compare-real" if args.which == "real" else "compare"
    if args.report:
        known = dsets + (all_datasets(not args.quick) if args.which == "synthetic" else [])
        results, dsel, info = load_results(args.out / f"{stem}.json", known)
        write_markdown(args.out / f"{stem}.md", results, dsel, info)
        (plot_real if args.which == "real" else plot)(args.out / f"{stem}.png", results, dsel, info)
        print(f"wrote {args.out / (stem + '.md')} and {args.out / (stem + '.png')} from {args.out / (stem + '.json')}")
        return
    chosen = [k for k in CODECS if (not args.codecs or any(s.lower() in k.lower() for s in args.codecs))
              and not any(s.lower() in k.lower() for s in args.exclude)]
    indices = args.datasets if args.datasets is not None else list(range(len(dsets)))
    info = {"machine": machine(), "date": time.strftime("%Y-%m-%d %H:%M"), "runs": runs, "versions": versions(),
            "load": {"start": machine_info.load()}}
    print(info["machine"], flush=True)
    print(f"load average {info['load']['start']}", flush=True)
    results = []
    shapes: dict[int, tuple[list[int], str]] = {}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.pop("MORVEX_THREADS", None)
    with tempfile.TemporaryDirectory() as tmp:
        for di in indices:
            ds = dsets[di]
            try:
                a = ds.build()
            except Exception as e:  # noqa: BLE001 - a missing source package skips the set
                print(f"dataset {ds.name}: unavailable ({type(e).__name__}: {e})", flush=True)
                continue
            path = os.path.join(tmp, f"ds{di}.npy")
            np.save(path, a)
            print(f"\n{ds.name}: {a.shape} {a.dtype}, {a.nbytes / 1e6:.2f} MB", flush=True)
            shapes[di] = (list(a.shape), a.dtype.name)
            del a
            for key in chosen:
                cmd = [sys.executable, __file__, "--child", key, path, str(di), "--runs", str(runs),
                       "--budget", str(args.budget), "--set", args.which] + (["--quick"] if args.quick else [])
                p = subprocess.run(cmd, capture_output=True, text=True, env=env)
                try:
                    r = json.loads(p.stdout.strip().splitlines()[-1])
                except (IndexError, json.JSONDecodeError):
                    r = {"status": f"failed: exit {p.returncode}: {p.stderr.strip()[-160:]}"}
                codec_lossy = key in ("ZFP fixed-accuracy", "SZ3 absolute error (pysz)") or "Uniform" in key
                family = ("morvex" if key.startswith("Morvex") else "lossy" if codec_lossy else
                          "general" if key.split()[0] in ("Zstandard", "LZ4", "Blosc") else "sensor/image")
                r.update(codec=key, dataset=di, lossy=codec_lossy, family=family)
                results.append(r)
                if r["status"] == "ok":
                    print(f"  {key:40s} ratio {r['ratio']:7.3f}  enc {r['encode_mbs']:8.1f}  dec {r['decode_mbs']:8.1f} MB/s"
                          f"  mem {fmt(r['encode_mem_mb'], '.0f')}/{fmt(r['decode_mem_mb'], '.0f')} MB", flush=True)
                else:
                    print(f"  {key:40s} {r['status']}", flush=True)
    args.out.mkdir(parents=True, exist_ok=True)
    dsel = [dsets[i] for i in indices]
    remap = {di: k for k, di in enumerate(indices)}
    for r in results:
        r["dataset"] = remap[r["dataset"]]
    info["shapes"] = {dsets[di].name: shapes[di] for di in indices if di in shapes}
    info["load"]["end"] = machine_info.load()
    info["constant_block"] = constant_blocks()
    if args.update:
        old = json.loads((args.out / f"{stem}.json").read_text())
        info["shapes"] = {**old["info"].get("shapes", {}), **info["shapes"]}
        fresh = {(r["codec"], r["dataset"]): r for r in results}
        results = [fresh.pop((r["codec"], r["dataset"]), r) for r in old["results"]] + list(fresh.values())
        # The rerun's own machine (when it differs) and load go with its rows.
        other = "" if info["machine"] == old["info"]["machine"] else f"; machine: {info['machine']}"
        when = (f"{info['date']} (load average {info['load']['start']} at the start, {info['load']['end']} at the "
                f"end{other})")
        info = dict(old["info"], updated=f"{when}: {', '.join(chosen)}", shapes=info["shapes"],
                    versions={**info["versions"], **old["info"]["versions"]},  # the packages the rerun adds
                    constant_block=info["constant_block"])
    (args.out / f"{stem}.json").write_text(json.dumps({"info": info, "datasets": [d.name for d in dsel], "results": results}, indent=1))
    write_markdown(args.out / f"{stem}.md", results, dsel, info)
    (plot_real if args.which == "real" else plot)(args.out / f"{stem}.png", results, dsel, info)
    print(f"\nwrote {args.out / (stem + '.md')} and {args.out / (stem + '.png')}")


if __name__ == "__main__":
    main()
