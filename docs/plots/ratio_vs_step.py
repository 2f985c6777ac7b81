"""Draws docs/_static/ratio_vs_step.png: compression ratio and SNR against the uniform step on two
real arrays shipped inside PyPI wheels (scikit-image's `camera`, ObsPy's 200 Hz test record), the
record both as MorvexCoder codes it (2 rows) and as the codec adapters do (folded).

    pip install ".[bench]" && python docs/plots/ratio_vs_step.py

Sizes and errors are exact and repeatable (no timing), so the picture changes only when the
codec's streams or the arrays do. The figures it prints are quoted in docs/guide/lossless-or-uniform.md.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import numpy.typing as npt

from morvex.codecs import Morvex
from morvex.compute import MorvexCoder, Quantizer

HERE = Path(__file__).resolve().parent
OUT = HERE.parent / "_static" / "ratio_vs_step.png"
STEPS = [1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0, 32.0, 48.0, 64.0]


def camera() -> npt.NDArray[np.float64]:
    import skimage.data

    return skimage.data.camera().astype(np.float64)  # 512 x 512, 8-bit grey levels


def seismic() -> npt.NDArray[np.float64]:
    import obspy

    base = Path(obspy.__file__).parent / "signal" / "tests" / "data"
    traces = [np.asarray(tr.data) for name in ("ref_STS2", "ref_unknown") for tr in obspy.read(str(base / name))]
    n = min(len(t) for t in traces)
    return np.stack([t[:n] for t in traces]).astype(np.float64)  # 2 channels x 720001 samples, counts


def snr_db(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> float:
    noise = float(np.mean((y - x) ** 2))
    return math.inf if noise == 0 else 10 * math.log10(float(np.var(x)) / noise)


def sweep(x: npt.NDArray[np.float64], adapters: bool = False) -> dict[str, list[float]]:
    """Ratio, SNR and maximum error per step through MorvexCoder, or with `adapters` through the
    numcodecs codec (the chunk layer: layout and trailer)."""
    coder = MorvexCoder()

    def encode(a: npt.NDArray[np.generic], step: float | None) -> bytes:
        if adapters:
            return Morvex(step=step).encode(a)
        return coder.encode(a, Quantizer.Lossless() if step is None else Quantizer.Uniform(step))

    def decode(stream: bytes) -> npt.NDArray[np.float64]:
        y = Morvex(step=1.0).decode(stream) if adapters else coder.decode(stream)
        assert y.dtype == np.float64
        return np.asarray(y, dtype=np.float64)

    out: dict[str, list[float]] = {"step": [], "ratio": [], "snr": [], "max_error": []}
    for step in STEPS:
        stream = encode(x, step)
        y = decode(stream)
        out["step"].append(step)
        out["ratio"].append(x.nbytes / len(stream))
        out["snr"].append(snr_db(x, y))
        out["max_error"].append(float(np.abs(y - x).max()))
    lossless = encode(x.astype(np.int32), None)
    out["lossless_bits"] = [8 * len(lossless) / x.size]
    return out


def main() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    record = seismic()
    # (label, array, through the adapters, SNR drawn): the folded record has the SNR of the plain
    # one (the same quantizer), so its SNR curve would only hide the other.
    sets = [("scikit-image camera, 512 x 512, 8-bit", camera(), False, True),
            ("ObsPy ref_STS2 + ref_unknown, 2 x 720001, counts: MorvexCoder (2 rows)", record, False, True),
            ("the same record through the codec adapters (folded to 2048 columns)", record, True, False)]
    fig, (ax_r, ax_s) = plt.subplots(1, 2, figsize=(11, 5.4))
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    for (name, x, adapters, draw_snr), color in zip(sets, ["tab:blue", "tab:orange", "tab:green"]):
        r = sweep(x, adapters)
        print(name)
        for step, ratio, snr, err in zip(r["step"], r["ratio"], r["snr"], r["max_error"]):
            print(f"  step {step:5g}  ratio {ratio:6.2f}  bits/sample {64 / ratio:5.2f}  SNR {snr:6.2f} dB  max error {err:g}")
        print(f"  lossless (int32): {r['lossless_bits'][0]:.2f} bits/sample, ratio {64 / r['lossless_bits'][0]:.2f} against float64")
        ax_r.plot(r["step"], r["ratio"], "o-", color=color, label=name)
        ax_r.axhline(64 / r["lossless_bits"][0], color=color, linestyle=":", linewidth=1)
        if not draw_snr:
            continue
        finite = [(s, v) for s, v in zip(r["step"], r["snr"]) if math.isfinite(v)]
        ax_s.plot([s for s, _ in finite], [v for _, v in finite], "o-", color=color, label=name)
        model = [10 * math.log10(12 * float(np.var(x)) / (s * s)) for s in r["step"]]
        ax_s.plot(r["step"], model, "--", color=color, linewidth=1)
    for ax in (ax_r, ax_s):
        ax.set_xscale("log", base=2)
        ax.xaxis.set_major_formatter(plain)
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_xlabel("uniform step (maximum error = step / 2)")
        ax.grid(True, which="both", alpha=0.3)
    ax_r.set_yscale("log")
    ax_r.yaxis.set_major_formatter(plain)
    ax_r.yaxis.set_minor_formatter(plain)
    ax_r.set_ylabel("compression ratio (against float64 input)")
    ax_r.set_title("Ratio against step (dotted: lossless int32 coding)", fontsize=10)
    secondary = ax_r.secondary_yaxis("right", functions=(lambda r: 64 / np.maximum(r, 1e-9), lambda b: 64 / np.maximum(b, 1e-9)))
    secondary.set_ylabel("bits per sample")
    secondary.yaxis.set_major_formatter(plain)
    secondary.set_yticks([1.5, 2, 3, 4, 6, 8, 12, 16])
    secondary.yaxis.set_minor_formatter(NullFormatter())
    ax_s.set_ylabel("SNR of the decoded array (dB)")
    ax_s.set_title("SNR against step (dashed: 10 log10(12 var(x) / step^2))", fontsize=10)
    handles, labels = ax_r.get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=1, fontsize=9, frameon=False, bbox_to_anchor=(0.5, 0.07))
    fig.text(0.5, 0.01, "MorvexCoder().encode(x, Quantizer.Uniform(step)), or morvex.codecs.Morvex(step=step).encode(x), "
             "default blocks, levels and order; x is the array as float64.\nStep 1 is exact on these integer-valued "
             "arrays (SNR infinite, not drawn); the folded record's SNR is the plain one's. "
             "Sizes are exact: no timing, the same on any machine.", fontsize=8, ha="center")
    fig.tight_layout(rect=(0, 0.2, 1, 1))
    OUT.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(OUT, dpi=110)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
