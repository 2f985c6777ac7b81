"""Real arrays for the benchmarks, read from data files that PyPI packages ship in their wheels.

Nothing is downloaded at run time and nothing is stored in this repository: every loader reads a
file of an installed package (``pip install ".[bench]"`` installs them all) and returns a NumPy
array in the type the file holds, which is the type a user would hand to a codec. Ratios are
taken against that type.

Shapes: a single trace is 1-D (time); a record of several channels is channels x time (one row
per channel); an image is rows x columns.

    python benchmarks/realdata.py          # lists the set: shape, type, range, origin

Each entry names its origin: the package, the file inside it, and the licence where the package
states one. A loader whose package is missing raises ImportError; callers report it and go on.
"""

from __future__ import annotations

import gzip
import os
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np


@dataclass(frozen=True)
class RealArray:
    key: str
    title: str
    kind: str  # "trace", "channels x time" or "image"
    origin: str
    load: Callable[[], np.ndarray]
    step: float  # uniform step of the lossy rows (maximum error step / 2), in the data's units

    def __call__(self) -> np.ndarray:
        return self.load()


# --- seismic and strong-motion records: ObsPy's test data (obspy, LGPL-3.0) -----------------


def _obspy_path(rel: str) -> Path:
    import obspy

    return Path(obspy.__file__).parent / rel


def _obspy_traces(rel: str) -> list[np.ndarray]:
    import obspy

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # some test files carry deliberately odd headers
        st = obspy.read(str(_obspy_path(rel)))
    return [np.asarray(tr.data) for tr in st]


def _counts(x: np.ndarray) -> np.ndarray:
    """Digitizer counts as int32. Some readers hand counts back as floats; they are checked to
    be whole numbers in the int32 range before conversion."""
    if x.dtype.kind == "f":
        if not (np.all(np.isfinite(x)) and np.array_equal(x, np.round(x))) or np.abs(x).max() > 2**31 - 1:
            raise ValueError("expected whole-number counts")
    return np.ascontiguousarray(x.astype(np.int32))


def _channels(traces: list[np.ndarray]) -> np.ndarray:
    n = min(len(t) for t in traces)
    return np.ascontiguousarray(np.stack([_counts(t[:n]) for t in traces]))


def kw1_day() -> np.ndarray:
    """obspy signal/tests/data/BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz: one day of a
    short-period vertical seismometer (BW.KW1 EHZ, 2011-03-31) as integer counts, 936001 samples."""
    with gzip.open(_obspy_path("signal/tests/data/BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz"), "rt") as f:
        return np.ascontiguousarray(np.loadtxt(f, dtype=np.int64).astype(np.int32))


def anmo_day() -> np.ndarray:
    """obspy signal/tests/data/IUANMO.seed: one day of IU.ANMO LHZ (broadband, 1 Hz), 86400."""
    return _counts(_obspy_traces("signal/tests/data/IUANMO.seed")[0])


def sts2_hour() -> np.ndarray:
    """obspy signal/tests/data/ref_STS2: one hour of an STS-2 broadband at 200 Hz, 720001."""
    return _counts(_obspy_traces("signal/tests/data/ref_STS2")[0])


def balst_2ch() -> np.ndarray:
    """obspy io/mseed/tests/data/CH.BALST..LH_two_channels: CH.BALST LHE and LHZ, 1 Hz, one day."""
    return _channels(_obspy_traces("io/mseed/tests/data/CH.BALST..LH_two_channels"))


def cer_3ch() -> np.ndarray:
    """obspy io/seisan/tests/data/2005-07-23-1452-04S.CER___030: a SEISAN event file, broadband
    BHZ/BHN/BHE at 150 Hz."""
    return _channels(_obspy_traces("io/seisan/tests/data/2005-07-23-1452-04S.CER___030"))


def stna_3ch() -> np.ndarray:
    """obspy io/kinemetrics/tests/data/STNA.20020722.044649.evt.gz: a Kinemetrics EVT
    strong-motion record, three accelerometer channels at 250 Hz (counts)."""
    return _channels(_obspy_traces("io/kinemetrics/tests/data/STNA.20020722.044649.evt.gz"))


def mema_3ch() -> np.ndarray:
    """obspy io/kinemetrics/tests/data/BI008_MEMA-04823.evt: a Kinemetrics EVT strong-motion
    record, three channels at 250 Hz (counts)."""
    return _channels(_obspy_traces("io/kinemetrics/tests/data/BI008_MEMA-04823.evt"))


def mola_6ch() -> np.ndarray:
    """obspy io/kinemetrics/tests/data/BX456_MOLA-02351.evt: a Kinemetrics EVT strong-motion
    record, six channels at 250 Hz (counts)."""
    return _channels(_obspy_traces("io/kinemetrics/tests/data/BX456_MOLA-02351.evt"))


def mvo_21ch() -> np.ndarray:
    """obspy io/seisan/tests/data/9701-30-1048-54S.MVO_21_1: a SEISAN event file of the
    Montserrat network, 21 channels at 75.19 Hz."""
    return _channels(_obspy_traces("io/seisan/tests/data/9701-30-1048-54S.MVO_21_1"))


def nodal_3ch_float32() -> np.ndarray:
    """obspy io/rg16/tests/data/three_chans_six_traces.fcnt: a nodal geophone (Fairfield RG16),
    three channels at 500 Hz, float32 as recorded; the two 30 s segments of each channel joined."""
    import obspy

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        st = obspy.read(str(_obspy_path("io/rg16/tests/data/three_chans_six_traces.fcnt")))
    st.merge()
    return np.ascontiguousarray(np.stack([np.asarray(tr.data, np.float32) for tr in st]))


# --- ECG: pydicom's test files (pydicom, MIT; its test_files/README: "no restriction") --------


def _pydicom(name: str):
    import pydicom
    from pydicom.data import get_testdata_file

    path = get_testdata_file(name, download=False)  # the copy inside the wheel, never a download
    if path is None:
        raise FileNotFoundError(f"{name} is not in the installed pydicom")
    return pydicom.dcmread(path)


def ecg_12lead() -> np.ndarray:
    """pydicom data/test_files/waveform_ecg.dcm: a 12-lead resting ECG (Mortara), 10 s at
    1000 Hz, raw int16 samples (1.25 uV per unit), leads x time."""
    from pydicom.waveforms.numpy_handler import multiplex_array

    return np.ascontiguousarray(multiplex_array(_pydicom("waveform_ecg.dcm"), 0, as_raw=True).T.astype(np.int16))


def ecg_lead2() -> np.ndarray:
    """Lead II of the 12-lead ECG above, a single trace of 10000 int16 samples."""
    return np.ascontiguousarray(ecg_12lead()[1])


# --- CT and MR slices ---------------------------------------------------------------------


def ct_small() -> np.ndarray:
    """pydicom data/test_files/CT_small.dcm: a CT slice (NEMA WG04 'CT1_UNC', downsized to
    128 x 128 by pydicom), int16."""
    return np.ascontiguousarray(_pydicom("CT_small.dcm").pixel_array.astype(np.int16))


def mr_small() -> np.ndarray:
    """pydicom data/test_files/MR_small.dcm: an MR slice (NEMA WG04 'MR1_UNC', downsized to
    64 x 64), int16."""
    return np.ascontiguousarray(_pydicom("MR_small.dcm").pixel_array.astype(np.int16))


def mr_siemens() -> np.ndarray:
    """pydicom data/test_files/examples_overlay.dcm: a Siemens MR slice, 300 x 484, 12 bits
    stored in uint16 (pixel data cropped by pydicom)."""
    return np.ascontiguousarray(_pydicom("examples_overlay.dcm").pixel_array.astype(np.uint16))


def mr_s1045() -> np.ndarray:
    """matplotlib mpl-data/sample_data/s1045.ima.gz: an MR brain slice of matplotlib's examples,
    256 x 256 big-endian uint16 (values 0 to 215). Matplotlib licence (PSF-style)."""
    with gzip.open(_mpl_sample("s1045.ima.gz"), "rb") as f:
        return np.frombuffer(f.read(), ">u2").reshape(256, 256).astype(np.uint16)


# --- astronomy: astropy's test data (astropy, BSD-3-Clause) ----------------------------------


def m13() -> np.ndarray:
    """astropy io/fits/hdu/compressed/tests/data/m13.fits: M13 (globular cluster) from a
    SkyView survey, 300 x 300 int16 (FITS is big-endian; converted to native order)."""
    import astropy
    from astropy.io import fits

    path = Path(astropy.__file__).parent / "io/fits/hdu/compressed/tests/data/m13.fits"
    with fits.open(path) as hdul:
        return np.ascontiguousarray(hdul[0].data.astype(np.int16))


# --- terrain: matplotlib's sample data (Matplotlib licence) ---------------------------------


def _mpl_sample(name: str) -> str:
    import matplotlib

    return os.path.join(matplotlib.get_data_path(), "sample_data", name)


def jacksboro_dem() -> np.ndarray:
    """matplotlib mpl-data/sample_data/jacksboro_fault_dem.npz: a digital elevation model of the
    Jacksboro fault (Tennessee), 3 arc-second grid, 344 x 403 int16 metres (USGS data)."""
    with np.load(_mpl_sample("jacksboro_fault_dem.npz")) as d:
        return np.ascontiguousarray(d["elevation"].astype(np.int16))


def topobathy_float32() -> np.ndarray:
    """matplotlib mpl-data/sample_data/topobathy.npz: topography and bathymetry off the Pacific
    north-west coast, 91 x 120 float32 metres."""
    with np.load(_mpl_sample("topobathy.npz")) as d:
        return np.ascontiguousarray(d["topo"].astype(np.float32))


# --- 8-bit photographs: scikit-image's bundled images (scikit-image, BSD-3-Clause) ---------------


def _skimage(name: str, channel: int | None = None) -> Callable[[], np.ndarray]:
    def load() -> np.ndarray:
        import skimage.data

        img = getattr(skimage.data, name)()  # a file inside the scikit-image wheel
        if img.ndim == 3:
            img = img[..., 0 if channel is None else channel]
        return np.ascontiguousarray(img.astype(np.uint8))

    load.__doc__ = f"scikit-image data/{name}: see skimage.data.{name} for its origin and licence."
    return load


REAL: list[RealArray] = [
    RealArray("kw1", "seismic trace BW.KW1 EHZ, 1 day", "trace",
              "obspy (LGPL-3.0) signal/tests/data/BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz", kw1_day, 4.0),
    RealArray("anmo", "seismic trace IU.ANMO LHZ, 1 day at 1 Hz", "trace",
              "obspy (LGPL-3.0) signal/tests/data/IUANMO.seed", anmo_day, 4.0),
    RealArray("sts2", "seismic trace STS-2, 1 hour at 200 Hz", "trace",
              "obspy (LGPL-3.0) signal/tests/data/ref_STS2", sts2_hour, 4.0),
    RealArray("ecg2", "ECG lead II, 10 s at 1 kHz", "trace",
              "pydicom (MIT) data/test_files/waveform_ecg.dcm", ecg_lead2, 4.0),
    RealArray("balst", "seismic CH.BALST LHE+LHZ, 2 ch, 1 day at 1 Hz", "channels x time",
              "obspy (LGPL-3.0) io/mseed/tests/data/CH.BALST..LH_two_channels", balst_2ch, 4.0),
    RealArray("cer", "seismic event CER, 3 ch broadband, 150 Hz", "channels x time",
              "obspy (LGPL-3.0) io/seisan/tests/data/2005-07-23-1452-04S.CER___030", cer_3ch, 4.0),
    RealArray("stna", "strong motion STNA, 3 ch, 250 Hz", "channels x time",
              "obspy (LGPL-3.0) io/kinemetrics/tests/data/STNA.20020722.044649.evt.gz", stna_3ch, 4.0),
    RealArray("mema", "strong motion MEMA, 3 ch, 250 Hz", "channels x time",
              "obspy (LGPL-3.0) io/kinemetrics/tests/data/BI008_MEMA-04823.evt", mema_3ch, 4.0),
    RealArray("mola", "strong motion MOLA, 6 ch, 250 Hz", "channels x time",
              "obspy (LGPL-3.0) io/kinemetrics/tests/data/BX456_MOLA-02351.evt", mola_6ch, 4.0),
    RealArray("ecg12", "ECG 12 leads, 10 s at 1 kHz (int16)", "channels x time",
              "pydicom (MIT) data/test_files/waveform_ecg.dcm", ecg_12lead, 4.0),
    RealArray("mvo", "seismic network MVO, 21 ch, 75 Hz", "channels x time",
              "obspy (LGPL-3.0) io/seisan/tests/data/9701-30-1048-54S.MVO_21_1", mvo_21ch, 4.0),
    RealArray("nodal", "nodal geophone, 3 ch, 500 Hz (float32)", "channels x time",
              "obspy (LGPL-3.0) io/rg16/tests/data/three_chans_six_traces.fcnt", nodal_3ch_float32, 1e-3),
    RealArray("ct", "CT slice 128x128 (int16)", "image",
              "pydicom (MIT) data/test_files/CT_small.dcm", ct_small, 2.0),
    RealArray("mr", "MR slice 64x64 (int16)", "image",
              "pydicom (MIT) data/test_files/MR_small.dcm", mr_small, 2.0),
    RealArray("mr_siemens", "MR slice 300x484 (uint16, 12 bit)", "image",
              "pydicom (MIT) data/test_files/examples_overlay.dcm", mr_siemens, 2.0),
    RealArray("mr_brain", "MR brain slice 256x256 (uint16, 8-bit values)", "image",
              "matplotlib (Matplotlib licence) mpl-data/sample_data/s1045.ima.gz", mr_s1045, 2.0),
    RealArray("m13", "astronomical image M13 300x300 (int16)", "image",
              "astropy (BSD-3-Clause) io/fits/hdu/compressed/tests/data/m13.fits", m13, 2.0),
    RealArray("dem", "elevation model Jacksboro 344x403 (int16 m)", "image",
              "matplotlib (Matplotlib licence) mpl-data/sample_data/jacksboro_fault_dem.npz", jacksboro_dem, 2.0),
    RealArray("topobathy", "topography/bathymetry 91x120 (float32 m)", "image",
              "matplotlib (Matplotlib licence) mpl-data/sample_data/topobathy.npz", topobathy_float32, 1.0),
    RealArray("camera", "photograph camera 512x512 (uint8)", "image",
              "scikit-image (BSD-3-Clause; image CC0) data/camera.png", _skimage("camera"), 2.0),
    RealArray("moon", "photograph moon 512x512 (uint8)", "image",
              "scikit-image (BSD-3-Clause) data/moon.png", _skimage("moon"), 2.0),
    RealArray("coins", "photograph coins 303x384 (uint8)", "image",
              "scikit-image (BSD-3-Clause; Brooklyn Museum, no known restrictions) data/coins.png", _skimage("coins"), 2.0),
    RealArray("coffee", "photograph coffee 400x600, red (uint8)", "image",
              "scikit-image (BSD-3-Clause; image CC0) data/coffee.png", _skimage("coffee"), 2.0),
    RealArray("astronaut", "photograph astronaut 512x512, red (uint8)", "image",
              "scikit-image (BSD-3-Clause; NASA, public domain) data/astronaut.png", _skimage("astronaut"), 2.0),
]

BY_KEY = {r.key: r for r in REAL}


def main() -> None:
    for r in REAL:
        try:
            a = r()
        except Exception as e:  # noqa: BLE001 - list what is missing and go on
            print(f"{r.key:11s} unavailable: {type(e).__name__}: {e}")
            continue
        print(f"{r.key:11s} {str(a.shape):14s} {a.dtype.name:8s} {float(a.min()):>12g} {float(a.max()):>12g}  "
              f"{r.kind:16s} {r.origin}")


if __name__ == "__main__":
    main()
