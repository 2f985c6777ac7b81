"""Which 2-D layout codes a 1-D trace, an N x 1 column or a record of a few channels best.

The coder predicts along rows and columns of 2-D blocks and pays (rows + cols) x (order + 1)
coefficient bytes and one row offset per block row, so a 1 x N or N x 1 array, or a block of a
few rows, spends most of its bytes on side information. This study folds the same samples
into 2-D arrays with plain NumPy reshapes and codes them with MorvexCoder directly:

  plain       the array as given (1 x N, N x 1, channels x time)
  fold W      a trace cut into rows of W consecutive samples (the last row padded with its
              last sample); channels: one such panel per channel, stacked vertically
  side W      channels: the panels side by side (row k holds samples kW .. kW + W of every channel)

for several fold widths W, wavelet levels and prediction orders, beside Zstandard level 3 (on
the samples in their own type) and FLAC (pyflac, compression level 5, each channel as its own
mono stream at 16 bits where the channel fits, else 32) on the same samples. Ratios are
raw bytes in the data's own type over compressed bytes.

    python benchmarks/layout.py                   # all traces and records of realdata.py
    python benchmarks/layout.py --keys kw1 cer    # some of them
    python benchmarks/layout.py --json out.json   # also write every measurement
    python benchmarks/layout.py --coef-range      # the taps' coefficient range, through the chunk layer
    python benchmarks/layout.py --transpose       # plain against transposed, by the number of columns

The rule it supports is in layout_rule() below; the study prints, for every array, the best
measured layout, the rule's layout and the peers.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402
import realdata  # noqa: E402

from morvex.compute import MorvexCoder, Quantizer  # noqa: E402

CODER = MorvexCoder(os.cpu_count() or 1)  # the stream does not depend on the thread count
LOSSLESS = Quantizer.Lossless()

WIDTHS = [64, 128, 256, 512, 1024, 2048, 4096]
LEVELS = [0, 1, 2, 3, 4]
ORDERS = [1, 2, 4, 8, 16]


# --- peers --------------------------------------------------------------------------------------


def zstd3(x: np.ndarray) -> int:
    import zstandard

    return len(zstandard.ZstdCompressor(level=3).compress(np.ascontiguousarray(x).tobytes()))


def flac(x: np.ndarray) -> int:
    """Bytes of one FLAC mono stream per row of x (a trace is one row), as compare.py codes them."""
    codec = compare.Flac()
    total = 0
    for row in np.atleast_2d(x):
        codec.bits = compare.flac_bits(row)
        total += len(codec._stream(row))
    return total


# --- layouts ------------------------------------------------------------------------------------


def fold(x: np.ndarray, width: int) -> np.ndarray:
    """A trace as rows of `width` consecutive samples; the last row is padded with its last
    sample, which costs about nothing after prediction."""
    n = x.size
    rows = -(-n // width)
    out = np.empty(rows * width, np.int32)
    out[:n] = x
    out[n:] = x[-1]
    return out.reshape(rows, width)


def stacked(channels: np.ndarray, width: int) -> np.ndarray:
    return np.ascontiguousarray(np.vstack([fold(c, width) for c in channels]))


def side_by_side(channels: np.ndarray, width: int) -> np.ndarray:
    return np.ascontiguousarray(np.hstack([fold(c, width) for c in channels]))


def morvex(a: np.ndarray, levels: int, order: int, blocksize: tuple[int, int] | None = None) -> int:
    a = np.ascontiguousarray(a, np.int32)
    if blocksize is None:
        blocksize = (min(a.shape[0], 65535), min(a.shape[1], 65535))
    return len(CODER.encode(a, LOSSLESS, blocksize=blocksize, levels=levels, order=order))


def layout_rule(shape: tuple[int, ...]) -> tuple[str, int]:
    """The layout this study recommends, from the shape alone:
    ("plain", 0)      code the array as it is (more than two dimensions: rows = product of the
                      leading dimensions, cols = the last);
    ("transpose", 0)  code its transpose (rows >= 2 cols and cols <= TRANSPOSE_MAX_COLS: the
                      coder pays per row, which a few columns cannot carry; --transpose);
    ("fold", W)       fold each row into rows of W samples and stack the panels (1-D: one row);
    ("fold-T", W)     the same for each column (a thin array of few columns)."""
    if len(shape) == 1:
        return ("fold", fold_width(shape[0])) if shape[0] > FOLD_MIN_LEN else ("plain", 0)
    rows, cols = (math.prod(shape[:-1]), shape[-1]) if len(shape) > 2 else shape
    transposed = rows >= 2 * cols and cols <= TRANSPOSE_MAX_COLS
    if transposed:
        rows, cols = cols, rows
    if cols > FOLD_MIN_LEN and (rows <= 4 or (rows <= 16 and cols >= 256 * rows)):
        return ("fold-T" if transposed else "fold", fold_width(cols))
    return ("transpose", 0) if transposed else ("plain", 0)


FOLD_MIN_LEN = 64  # a row of at most this many samples is never folded
TRANSPOSE_MAX_COLS = 96  # a tall array of more columns stays plain


def fold_width(n: int) -> int:
    """The power of two nearest 2 sqrt(n), at least 64 and at most 2048 (n itself below 64)."""
    if n <= 64:
        return max(n, 1)
    w = 1 << round(math.log2(2 * math.sqrt(n)))
    return int(min(2048, max(64, w)))


def apply_layout(x: np.ndarray) -> tuple[np.ndarray, tuple[int, int]]:
    """The coded int32 array of layout_rule(x.shape) and its block size: whole fold rows and
    as many of them as a 1000 x 1000 block has samples; the default block otherwise."""
    kind, w = layout_rule(x.shape)
    a = x.astype(np.int32).reshape(1, -1) if x.ndim == 1 else x.astype(np.int32).reshape(-1, x.shape[-1])
    if kind in ("transpose", "fold-T"):
        a = np.ascontiguousarray(a.T)
    if kind.startswith("fold"):
        a = stacked(a, w)
        return a, (min(a.shape[0], 10**6 // w, 65535), w)
    return a, (1000, 1000)


# --- study --------------------------------------------------------------------------------------


def study_trace(key: str, x: np.ndarray) -> dict:
    raw = x.nbytes
    res = {"key": key, "shape": list(x.shape), "dtype": x.dtype.name, "raw": raw,
           "zstd3": raw / zstd3(x), "flac": raw / flac(x)}
    row = x.reshape(1, -1).astype(np.int32)
    res["1xN default"] = raw / morvex(row, 1, 1, (1000, 1000))
    res["Nx1 default"] = raw / morvex(row.T, 1, 1, (1000, 1000))
    sweep = {}
    widths = sorted(set(w for w in WIDTHS if w * 4 <= x.size) | {int(round(math.sqrt(x.size)))})
    for w in widths:
        f = fold(x, w)
        for lv in LEVELS:
            for od in ORDERS:
                sweep[f"fold {w} L{lv} o{od}"] = raw / morvex(f, lv, od)
        sweep[f"fold {w} L1 o1 blocks1000"] = raw / morvex(f, 1, 1, (1000, 1000))
    res["sweep"] = sweep
    kind, w = layout_rule(x.shape)
    res["rule"] = f"fold {w}"
    res["rule L1 o1"] = sweep.get(f"fold {w} L1 o1") or raw / morvex(fold(x, w), 1, 1)
    return res


def study_channels(key: str, x: np.ndarray) -> dict:
    raw = x.nbytes
    res = {"key": key, "shape": list(x.shape), "dtype": x.dtype.name, "raw": raw,
           "zstd3": raw / zstd3(x), "flac": raw / flac(x)}
    a = x.astype(np.int32)
    sweep = {}
    for lv in LEVELS:
        for od in ORDERS:
            sweep[f"plain L{lv} o{od}"] = raw / morvex(a, lv, od, (1000, 1000))
            sweep[f"plain-wholeblock L{lv} o{od}"] = raw / morvex(a, lv, od)
    n = x.shape[1]
    widths = sorted(set(w for w in WIDTHS if w * 4 <= n) | {int(round(math.sqrt(n)))})
    for w in widths:
        st, sb = stacked(a, w), side_by_side(a, w)
        rows = st.shape[0] // x.shape[0]
        for lv in LEVELS:
            for od in ORDERS:
                sweep[f"fold {w} L{lv} o{od}"] = raw / morvex(st, lv, od)
                sweep[f"fold {w} L{lv} o{od} block-per-channel"] = raw / morvex(st, lv, od, (rows, w))
                sweep[f"side {w} L{lv} o{od}"] = raw / morvex(sb, lv, od)
    res["sweep"] = sweep
    kind, w = layout_rule(x.shape)
    res["rule"] = f"{kind} {w}"
    if kind == "fold":
        res["rule L1 o1"] = sweep.get(f"fold {w} L1 o1") or raw / morvex(stacked(a, w), 1, 1)
    else:
        res["rule L1 o1"] = sweep["plain L1 o1"]
    return res


def study_thin(key: str, x: np.ndarray, counts: list[int]) -> list[dict]:
    """Plain against folded panels for the first R rows of x, R in counts: where does folding
    stop paying? For channel records the rows are channels; for images, strips of R image rows."""
    out = []
    for r in counts:
        if r > x.shape[0]:
            continue
        a = np.ascontiguousarray(x[:r], np.int32)
        raw = a.size * x.dtype.itemsize
        w = fold_width(a.shape[1])
        st = stacked(a, w)
        row = {"key": key, "rows": r, "cols": a.shape[1], "width": w, "zstd3": raw / zstd3(x[:r])}
        for lv, od in [(1, 1), (0, 1), (0, 2), (1, 2), (0, 4)]:
            row[f"plain L{lv} o{od}"] = raw / morvex(a, lv, od, (1000, 1000))
            row[f"fold L{lv} o{od}"] = raw / morvex(st, lv, od)
        out.append(row)
        pb = max(v for k, v in row.items() if k.startswith("plain "))
        fb = max(v for k, v in row.items() if k.startswith("fold "))
        print(f"  {key} {r:3d} x {a.shape[1]:6d} (W {w:4d}): zstd3 {row['zstd3']:.3f}  plain L1o1 {row['plain L1 o1']:.3f} "
              f"best {pb:.3f}   fold L1o1 {row['fold L1 o1']:.3f} best {fb:.3f}   fold/plain best {fb / pb:.3f}")
    return out


def summary(keys: list[str]) -> list[dict]:
    """Every integer array of the real set as the adapters coded it so far (1-D as 1 x N),
    with the rule's layout at the default levels 1, order 1 and at the best of a small sweep,
    beside Zstandard 3 and (for traces and records) FLAC. Records are also given as time x
    channels, which the rule turns back."""
    out = []
    print(f"{'array':24s} {'shape':>13s} {'layout':>11s} {'as given':>8s} {'rule':>7s} {'swept':>7s} {'setting':>7s} "
          f"{'zstd3':>7s} {'flac':>7s}  rule/zstd3 rule/flac swept/flac")
    for key in keys:
        r = realdata.BY_KEY[key]
        x0 = r()
        if x0.dtype.kind == "f":
            continue
        variants = [(key, x0)]
        if r.kind == "channels x time":
            variants.append((key + " (time x ch)", np.ascontiguousarray(x0.T)))
        for name, x in variants:
            raw = x.nbytes
            given = x.reshape(1, -1) if x.ndim == 1 else x
            as_given = raw / morvex(given, 1, 1, (1000, 1000))
            a, bs = apply_layout(x)
            kind, w = layout_rule(x.shape)
            rule = raw / morvex(a, 1, 1, bs)
            sweep = {(lv, od): raw / morvex(a, lv, od, bs) for lv in (0, 1, 2) for od in (1, 2, 4, 8)}
            (blv, bod), swept = max(sweep.items(), key=lambda kv: kv[1])
            z = raw / zstd3(x)
            f = raw / flac(x if x.ndim == 1 or x is x0 else x0) if r.kind != "image" else float("nan")
            row = {"key": name, "shape": list(x.shape), "dtype": x.dtype.name, "layout": f"{kind} {w}" if w else kind,
                   "as given": as_given, "rule": rule, "swept": swept, "swept setting": [blv, bod], "zstd3": z, "flac": f}
            out.append(row)
            print(f"{name:24s} {str(x.shape):>13s} {row['layout']:>11s} {as_given:8.3f} {rule:7.3f} {swept:7.3f} "
                  f"{'L%d o%d' % (blv, bod):>7s} {z:7.3f} {f:7.3f}  {rule / z:10.3f} {rule / f:9.3f} {swept / f:10.3f}")
            sys.stdout.flush()
    return out


COEF_RANGES = [(-1.5, 1.5), (-2, 2), (-2.5, 2.5), (-3, 3), (-4, 4), (-1.5, 2.5), (-2, 3)]


def coef_ranges(keys: list[str], ranges: list[tuple[float, float]]) -> list[dict]:
    """Each array coded as the adapters code it (morvex._chunks, its own layout and type) with
    each coefficient range of the prediction taps, at levels 0-2 x orders 1, 2, 3, 4, 6, 8: the
    best ratio per range beside FLAC (traces and records) and Zstandard 3. Every stream is
    checked to decode exactly with morvex._chunks.decode and, as its coded 2-D layout, with
    MorvexCoder.decode."""
    import itertools
    from concurrent.futures import ThreadPoolExecutor

    from morvex import _chunks

    out = []
    print(f"{'array':11s} {'layout':>6s} {'flac':>6s} {'zstd3':>6s}  " +
          "  ".join(f"{f'[{lo:g}, {hi:g}]':>21s}" for lo, hi in ranges) + "  (best ratio L o, /flac)")
    for key in keys:
        r = realdata.BY_KEY[key]
        x = r()
        if x.dtype.kind == "f":
            continue  # lossless study: integer samples only
        raw = x.nbytes
        fl = raw / flac(x) if r.kind != "image" else float("nan")
        settings = list(itertools.product(ranges, (0, 1, 2), (1, 2, 3, 4, 6, 8)))

        def size(setting: tuple) -> int:
            cr, lv, od = setting
            b = _chunks.encode(x, levels=lv, order=od, coef_range=cr, threads=1)
            assert np.array_equal(_chunks.decode(b), x), (key, setting)
            coded = CODER.decode(b)
            assert coded.shape == _chunks.info(b)["coded_shape"], (key, setting)
            return len(b)

        with ThreadPoolExecutor(os.cpu_count() or 1) as ex:
            sizes = dict(zip(settings, ex.map(size, settings)))
        row = {"key": key, "shape": list(x.shape), "layout": _chunks.info(_chunks.encode(x))["layout"],
               "flac": fl, "zstd3": raw / zstd3(x), "ranges": {}}
        cells = []
        for cr in ranges:
            (_, lv, od), n = min(((k, v) for k, v in sizes.items() if k[0] == cr), key=lambda kv: kv[1])
            row["ranges"][str(list(cr))] = {"ratio": raw / n, "levels": lv, "order": od, "of flac": raw / n / fl}
            cells.append(f"{raw / n:6.3f} L{lv} o{od} {raw / n / fl:5.3f}")
        out.append(row)
        print(f"{key:11s} {row['layout']:>6s} {fl:6.3f} {row['zstd3']:6.3f}  " + "  ".join(f"{c:>21s}" for c in cells),
              flush=True)
    return out


TRANSPOSE_COLS = [2, 3, 4, 6, 8, 12, 16, 21, 24, 32, 48, 64, 96, 128, 192, 256]


def transpose_study(keys: list[str]) -> list[dict]:
    """What coding a tall array transposed gains, by its number of columns L, through the chunk
    layer at levels 1, order 1 (layout="plain" on the array and on its transpose, in its own
    type). Time x channel records are the channel records of the set transposed, cut to their
    first L channels where they have more; tall image chunks are strips of L columns of every
    image (all its rows, the columns in the middle), and the whole image standing on its side
    when it is wider than tall. A gain is the plain stream's size over the transposed one's."""
    from morvex import _chunks

    def size(a: np.ndarray) -> int:
        return len(_chunks.encode(np.ascontiguousarray(a), layout="plain", threads=1))

    out = []
    for key in keys:
        r = realdata.BY_KEY[key]
        x = r()
        if x.dtype.kind == "f":
            continue
        cases = []
        if r.kind == "channels x time":
            cases = [(f"{key} (time x {x.shape[0]} ch)", x.T)]
        elif r.kind == "image":
            cases = [(f"{key} strip {c}", x[:, (x.shape[1] - c) // 2:(x.shape[1] + c) // 2])
                     for c in TRANSPOSE_COLS if 2 * c <= x.shape[0]]
            if x.shape[1] >= 2 * x.shape[0]:
                cases.append((f"{key} on its side", x.T))
            elif x.shape[0] >= 2 * x.shape[1]:
                cases.append((f"{key} whole", x))
        for name, a in cases:
            plain, trans = size(a), size(a.T)
            row = {"case": name, "kind": r.kind, "shape": list(a.shape), "dtype": a.dtype.name,
                   "plain": a.nbytes / plain, "transposed": a.nbytes / trans, "gain": plain / trans}
            out.append(row)
            print(f"{name:28s} {str(a.shape):>14s} {a.dtype.name:7s} plain {row['plain']:7.3f}  transposed "
                  f"{row['transposed']:7.3f}  gain {row['gain']:.3f}", flush=True)
    by_cols: dict[tuple[str, int], list[float]] = {}
    for row in out:
        by_cols.setdefault((row["kind"], row["shape"][1]), []).append(row["gain"])
    print("\ngain by columns (kind, L: median, min, max, cases)")
    for (kind, cols), g in sorted(by_cols.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        print(f"  {kind:16s} L {cols:5d}: median {float(np.median(g)):.3f}  min {min(g):.3f}  max {max(g):.3f}  ({len(g)})")
    return out


def best(sweep: dict, prefix: str = "") -> tuple[str, float]:
    items = [(k, v) for k, v in sweep.items() if k.startswith(prefix)]
    return max(items, key=lambda kv: kv[1]) if items else ("-", float("nan"))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keys", nargs="*", help="realdata keys (default: every trace and channel record)")
    ap.add_argument("--json", type=Path, help="write every measurement here")
    ap.add_argument("--summary", action="store_true",
                    help="every integer array: as given, with the rule's layout, and beside the peers")
    ap.add_argument("--thin", action="store_true",
                    help="plain against folded for the first 1, 2, ... rows of channel records and image strips")
    ap.add_argument("--coef-range", nargs="*", type=float, metavar="MIN MAX",
                    help="the best ratio per coefficient range of the taps (pairs MIN MAX; default: a set "
                         "from [-1.5, 1.5] to [-4, 4]) for the traces, records and a few images")
    ap.add_argument("--transpose", action="store_true",
                    help="plain against transposed for tall arrays: time x channel records and image strips")
    args = ap.parse_args()
    if args.transpose:
        rows = transpose_study(args.keys or [r.key for r in realdata.REAL if r.kind != "trace"])
        if args.json:
            args.json.write_text(json.dumps(rows, indent=1))
        return
    if args.coef_range is not None:
        if len(args.coef_range) % 2:
            ap.error("--coef-range takes pairs MIN MAX")
        pairs = list(zip(args.coef_range[::2], args.coef_range[1::2])) or COEF_RANGES
        default_keys = [r.key for r in realdata.REAL if r.kind != "image"] + ["ct", "m13", "dem", "camera"]
        rows = coef_ranges(args.keys or default_keys, pairs)
        if args.json:
            args.json.write_text(json.dumps(rows, indent=1))
        return
    if args.summary:
        rows = summary(args.keys or [r.key for r in realdata.REAL])
        if args.json:
            args.json.write_text(json.dumps(rows, indent=1))
        return
    if args.thin:
        counts = [1, 2, 3, 4, 6, 8, 12, 16, 21, 32, 48, 64, 128]
        rows = []
        for key in args.keys or ["mvo", "ecg12", "mola", "camera", "m13", "dem", "ct", "mr_siemens"]:
            print(key)
            rows += study_thin(key, realdata.BY_KEY[key](), counts)
        if args.json:
            args.json.write_text(json.dumps(rows, indent=1))
        return
    keys = args.keys or [r.key for r in realdata.REAL if r.kind in ("trace", "channels x time")]
    results = []
    for key in keys:
        r = realdata.BY_KEY[key]
        x = r()
        if x.dtype.kind == "f":
            continue  # lossless study: integer samples only
        if r.kind == "trace":
            res = study_trace(key, x)
            res["transposed"] = None
            results.append(res)
            b_k, b_v = best(res["sweep"])
            b1_k, b1_v = best({k: v for k, v in res["sweep"].items() if " L1 o1" in k})
            print(f"\n{key} {x.shape} {x.dtype}: zstd3 {res['zstd3']:.3f}  flac {res['flac']:.3f}  "
                  f"1xN {res['1xN default']:.3f}  Nx1 {res['Nx1 default']:.3f}")
            print(f"  best {b_k}: {b_v:.3f} ({b_v / res['flac']:.3f} of flac)   best at L1 o1: {b1_k} {b1_v:.3f}")
            print(f"  rule {res['rule']} L1 o1: {res['rule L1 o1']:.3f} ({res['rule L1 o1'] / res['flac']:.3f} of flac)")
            for lv in LEVELS:
                k, v = best(res["sweep"], f"fold {res['rule'].split()[1]} L{lv} ")
                print(f"    rule width, L{lv}: best {k} {v:.3f}")
            for w in sorted({int(k.split()[1]) for k in res["sweep"]}):
                k, v = best(res["sweep"], f"fold {w} ")
                print(f"    width {w:5d}: best {k} {v:.3f}   L1 o1 {res['sweep'][f'fold {w} L1 o1']:.3f}")
        else:
            res = study_channels(key, x)
            results.append(res)
            print(f"\n{key} {x.shape} {x.dtype}: zstd3 {res['zstd3']:.3f}  flac {res['flac']:.3f}  "
                  f"plain default {res['sweep']['plain L1 o1']:.3f}")
            for prefix in ("plain ", "plain-wholeblock", "fold ", "side "):
                k, v = best(res["sweep"], prefix)
                print(f"  best {prefix:17s} {k:45s} {v:.3f} ({v / res['zstd3']:.3f} of zstd3, {v / res['flac']:.3f} of flac)")
            k, v = best({k: v for k, v in res["sweep"].items() if "block-per-channel" in k})
            print(f"  best block-per-channel {k:45s} {v:.3f}")
            print(f"  rule {res['rule']} L1 o1: {res['rule L1 o1']:.3f}")
            for w in sorted({int(k.split()[1]) for k in res["sweep"] if k.startswith("fold ")}):
                k, v = best(res["sweep"], f"fold {w} ")
                print(f"    width {w:5d}: best {k} {v:.3f}   L1 o1 {res['sweep'][f'fold {w} L1 o1']:.3f}")
        sys.stdout.flush()
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
