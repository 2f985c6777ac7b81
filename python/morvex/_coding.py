"""Shared by the codec adapters (numcodecs, Zarr), the tuner and the command line: the one
definition of the coding settings and their checks, over the chunk layer (morvex._chunks).

In:  coding settings as a caller, a stored configuration or the command line gives them, arrays
     to encode, streams to decode.
Out: checked settings (ChunkParams), streams from morvex._chunks.encode, arrays from its decode;
     every problem as a TypeError or ValueError that names what was expected, raised before any
     work.
"""

from __future__ import annotations

import importlib
import math
import operator
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from typing import Any, SupportsIndex, cast

import numpy as np
import numpy.typing as npt

MAX_BLOCK = 65535  # each block dimension is a 16-bit field of the stream
MAX_LEVELS = 255  # levels and order are 8-bit fields
MAX_ORDER = 255
DEFAULT_BLOCKSIZE = (1000, 1000)
# The range of the prediction taps' one-byte grid: MorvexCoder.encode always codes with this one;
# the tuner may choose a wider one (morvex.tuning.COEF_RANGES), and the codecs take one with a
# fixed order. The stream records it.
DEFAULT_COEF_RANGE = (-1.5, 1.5)
# The decode limits that the numcodecs codec and the command line apply unless told otherwise
# (those of the chunk layer, morvex._chunks.DEFAULT_MAX_SAMPLES and DEFAULT_MAX_WORK): 2^31
# samples (8 GiB of int32) and 2^34 sample steps, far above any ordinary array; 0 lifts a limit.
DEFAULT_MAX_SAMPLES = 2**31
DEFAULT_MAX_WORK = 2**34
# Stream formats the chunk layer writes: 1 (the default, which MorvexCoder reads too) and 2 (series
# blocks; it chooses its own blocks and predictors, so blocksize, levels, order and coef_range do
# not apply to it).
FORMATS = (1, 2)


def is_internal_failure(exc: BaseException) -> bool:
    """True for the internal-failure exception (a stream that ends early, a violated internal
    expectation), the one class of morvex.compute and the chunk layer, which share one compiled
    module. It derives from BaseException and is not a module attribute, so it is recognised by
    its class name."""
    t = type(exc)
    return t.__module__ == "morvex.compute" and t.__qualname__ == "InternalFailure"


def _int_in(name: str, value: object, lo: int, hi: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    v = operator.index(cast(SupportsIndex, value))
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be between {lo} and {hi}, got {v}")
    return v


def check_step(step: object) -> float | None:
    """None (lossless) or a positive finite step that stays positive and finite once rounded to
    single precision, the form in which the stream stores it."""
    if step is None:
        return None
    if isinstance(step, bool) or not isinstance(step, (int, float, np.integer, np.floating)):
        raise TypeError(f"step must be None or a real number, not {type(step).__name__}")
    s = float(step)
    s32 = float(np.float32(s)) if math.isfinite(s) and abs(s) < 3.5e38 else math.inf
    if not (math.isfinite(s) and s > 0 and math.isfinite(s32) and s32 > 0):
        raise ValueError(f"step must be a positive finite number (in single precision), got {s!r}")
    return s


def check_coef_range(coef_range: object) -> tuple[float, float]:
    """A pair (min, max) of finite numbers with min < max once rounded to single precision, the
    form in which the stream records them and the coder uses them."""
    if isinstance(coef_range, (str, bytes)) or not hasattr(coef_range, "__len__"):
        raise TypeError(f"coef_range must be a pair of numbers, not {type(coef_range).__name__}")
    items = list(coef_range)  # type: ignore[call-overload]
    if len(items) != 2:
        raise ValueError(f"coef_range must be (min, max), got {len(items)} values")
    for v in items:
        if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)):
            raise TypeError(f"coef_range must be a pair of numbers, not {type(v).__name__}")
    lo, hi = float(items[0]), float(items[1])
    lo32, hi32 = (float(np.float32(v)) if math.isfinite(v) and abs(v) < 3.4e38 else math.inf for v in (lo, hi))
    if not (math.isfinite(lo32) and math.isfinite(hi32) and lo32 < hi32):
        raise ValueError(
            f"coefficient range must be two finite numbers, min < max in single precision, got ({lo!r}, {hi!r})"
        )
    return lo, hi


def check_blocksize(blocksize: object) -> tuple[int, int]:
    if isinstance(blocksize, (str, bytes)) or not hasattr(blocksize, "__len__"):
        raise TypeError(f"blocksize must be a pair of integers, not {type(blocksize).__name__}")
    items = list(blocksize)  # type: ignore[call-overload]
    if len(items) != 2:
        raise ValueError(f"blocksize must be a pair (rows, cols), got {len(items)} items")
    return (_int_in("blocksize rows", items[0], 1, MAX_BLOCK), _int_in("blocksize cols", items[1], 1, MAX_BLOCK))


# --- Typed N-D chunks through the chunk layer (morvex._chunks): the adapters and the command line ---

# The sample types the chunk layer codes, in the order of their trailer codes. Integers are coded
# without loss (widened to int32; uint32 above 2**31 - 1 moved down by 2**31, exactly), floats
# through the uniform quantizer with a step.
INTEGER_TYPES = tuple(np.dtype(t) for t in ("int8", "uint8", "int16", "uint16", "int32", "uint32"))
FLOAT_TYPES = tuple(np.dtype(t) for t in ("float32", "float64"))
SAMPLE_TYPES = INTEGER_TYPES + FLOAT_TYPES
TYPE_NAMES = ", ".join(t.name for t in SAMPLE_TYPES)

AUTO = "auto"
MISSING_CHOICES = ("record", "refuse")
LAYOUT_CHOICES = ("auto", "plain", "fold", "transpose")
# Settings that cost far more than the data they code (warned about, never refused, so that
# arrays stored with them stay readable).
MIN_BLOCK_SAMPLES = 64


class CostlySettingsWarning(UserWarning):
    """Coding settings whose side information or work is far out of proportion to the data."""


def check_sample_type(dtype: np.dtype[Any], step: float | None, what: str = "array") -> None:
    """Refuses a type the chunk layer cannot code, or one that does not match the step: integers
    are coded losslessly (no step), floats need one."""
    if dtype not in SAMPLE_TYPES:
        if dtype.newbyteorder("=") in SAMPLE_TYPES:
            raise TypeError(
                f"Morvex needs native byte order; got {what} of dtype {dtype.str} "
                f"(convert it with .astype('{dtype.newbyteorder('=').name}'))"
            )
        raise TypeError(f"Morvex codes {TYPE_NAMES} samples; got {what} of dtype {dtype}")
    if dtype.kind == "f" and step is None:
        raise TypeError(f"{dtype.name} {what} needs a step: floats are coded through the uniform quantizer")
    if dtype.kind != "f" and step is not None:
        raise TypeError(f"{dtype.name} {what} is coded losslessly; leave step unset (a step quantizes float data)")


def refuse_masked(a: object) -> None:
    if isinstance(a, np.ma.MaskedArray):
        raise TypeError(
            "Morvex does not code masked arrays: the mask would be lost. Fill the masked samples "
            "(a.filled(np.nan) for float data, which Morvex records and restores) or store the mask separately"
        )


def _setting_auto_or_int(name: str, value: object, lo: int, hi: int) -> int | str:
    if isinstance(value, str):
        if value != AUTO:
            raise ValueError(f"{name} must be an integer or 'auto', got {value!r}")
        return AUTO
    return _int_in(name, value, lo, hi)


def _choice(name: str, value: object, choices: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(repr(c) for c in choices)}, got {value!r}")
    return value


def warn_costly(blocksize: tuple[int, int] | str, levels: int | str, order: int | str) -> None:
    """Warns about blocks of a handful of samples and about an order at least as long as every
    prediction segment: both cost far more (bytes, work) than they can gain."""
    if isinstance(blocksize, str):
        return
    br, bc = blocksize
    if br * bc < MIN_BLOCK_SAMPLES:
        warnings.warn(
            f"blocksize {blocksize} holds {br * bc} samples per block: every block stores its own "
            f"coefficients and row offsets, which cost more than such a block's samples; use blocks of at "
            f"least {MIN_BLOCK_SAMPLES} samples (the default is 1000 x 1000)",
            CostlySettingsWarning,
            stacklevel=4,
        )
        return
    if isinstance(levels, int) and isinstance(order, int) and order > 0:
        longest = max(br >> min(levels, 63), bc >> min(levels, 63))
        if order >= longest:
            warnings.warn(
                f"order {order} is at least as long as every prediction segment ({longest} samples with "
                f"blocksize {blocksize} and levels {levels}): nothing is predicted, and coding still costs "
                f"order + 1 operations per sample; use an order below {longest}",
                CostlySettingsWarning,
                stacklevel=4,
            )


# The settings an encode uses: blocksize, levels, order and the taps' coefficient range.
Resolved = tuple[tuple[int, int], int, int, tuple[float, float]]


# ---- the settings' schema --------------------------------------------------------------------
#
# Every setting of the codecs (numcodecs, Zarr), of morvex.encode and of `morvex compress` is one
# field of ChunkParams below, declared with `setting(...)`: its default, its check (which returns
# the value in its checked form or raises TypeError/ValueError), how it is stored in a
# configuration, and its description. The adapters' constructors, get_config/from_config,
# to_dict/from_dict, repr and docstrings are all made from these fields, so a new setting is a
# new field here and the code that uses it.

ENCODE = "encode"  # a setting of the stream being written
DECODE = "decode"  # a setting of reading (limits)
BOTH = "both"


def _json_pair(v: Any) -> Any:
    return v if isinstance(v, str) else list(v)


def _plain(v: Any) -> Any:
    return v


def setting(
    default: Any,
    check: Callable[[object], Any],
    doc: str,
    *,
    kind: str,
    role: str = ENCODE,
    to_json: Callable[[Any], Any] = _plain,
    stored_when_default: bool = True,
) -> Any:
    """A field of ChunkParams with its schema entry (see above). `kind` is the type as the
    docstrings give it; a setting that is not `stored_when_default` enters a configuration only
    when it is not the default, so configurations written before it existed stay as they were."""
    meta = {"check": check, "doc": doc, "kind": kind, "role": role, "to_json": to_json,
            "stored_when_default": stored_when_default}
    return field(default=default, metadata=meta)


def _flag(name: str) -> Callable[[object], bool]:
    def check(v: object) -> bool:
        if not isinstance(v, bool):
            raise TypeError(f"{name} must be True or False, not {type(v).__name__}")
        return v

    return check


def _optional_limit(name: str) -> Callable[[object], int | None]:
    return lambda v: None if v is None else _int_in(name, v, 0, 2**64 - 1)


def _auto_or(check: Callable[[object], Any]) -> Callable[[object], Any]:
    return lambda v: AUTO if isinstance(v, str) and v == AUTO else check(v)


@dataclass(frozen=True)
class ChunkParams:
    """The settings of the numcodecs and Zarr codecs, of morvex.encode and of `morvex compress`,
    checked. `blocksize`, `levels` and `order` may be "auto": morvex.tune resolves them for each
    chunk, and the stream records the values used, as ever. `coef_range` goes with a fixed order;
    with order "auto" the tuner chooses it."""

    step: float | None = setting(
        None, check_step, kind="float or None",
        doc="None codes integer chunks (int8, uint8, int16, uint16, int32, uint32) without loss; a "
        "positive step quantizes float32 and float64 chunks uniformly (maximum "
        "error step / 2). The stream stores the step in single precision.",
    )
    blocksize: tuple[int, int] | str = setting(
        DEFAULT_BLOCKSIZE, _auto_or(check_blocksize), kind='(int, int) or "auto"', to_json=_json_pair,
        doc="Rows and columns per block of the coded 2-D array, 1 to 65535 each. Blocks are coded in "
        "parallel on the worker pool; a chunk no larger than one block is coded on the calling thread. "
        "A folded (1-D or thin) chunk is coded in blocks of whole folded rows holding as many samples "
        'as this block size. "auto": chosen per chunk by morvex.tune.',
    )
    levels: int | str = setting(
        1, lambda v: _setting_auto_or_int("levels", v, 0, MAX_LEVELS), kind='int or "auto"',
        doc='Wavelet levels per block, 0 to 255; "auto": chosen per chunk by morvex.tune.',
    )
    order: int | str = setting(
        1, lambda v: _setting_auto_or_int("order", v, 0, MAX_ORDER), kind='int or "auto"',
        doc='Prediction order, 0 to 255; "auto": chosen per chunk by morvex.tune.',
    )
    threads: int = setting(
        0, lambda v: _int_in("threads", v, 0, 2**64 - 1), kind="int", role=BOTH,
        doc="Worker threads for the process-wide pool, fixed by the first Morvex call of the process; "
        "0 (the default) takes MORVEX_THREADS from the environment, else 1.",
    )
    checksum: bool = setting(
        True, _flag("checksum"), kind="bool",
        doc="Append a CRC32C of the stream (the default); decode verifies it whenever present. The "
        "trailer records that it is there, so a damaged or missing checksum section is refused.",
    )
    missing: str = setting(
        "record", lambda v: _choice("missing", v, MISSING_CHOICES), kind='"record" or "refuse"',
        doc="Float chunks: record where NaN and infinities are and restore them exactly (the default), "
        "or refuse chunks that hold any.",
    )
    layout: str = setting(
        "auto", lambda v: _choice("layout", v, LAYOUT_CHOICES), kind='"auto", "plain", "fold" or "transpose"',
        doc='"auto" (the default) lays 1-D and thin chunks out so that prediction runs along their long '
        'axis, a function of the shape alone; "plain" codes the chunk as rows = product of the leading '
        'dimensions, cols = the last; "fold" and "transpose" force the folded layouts of the rows or of '
        "the columns. The layout is recorded in the stream.",
    )
    max_samples: int | None = setting(
        None, _optional_limit("max_samples"), kind="int or None", role=DECODE,
        doc="Refuse to decode a stream that declares more samples than this (checked on the header, "
        "before any work). None (the default): 2**31 samples (8 GiB of int32) for the numcodecs codec, "
        "no limit for the Zarr format 3 one, whose chunk shape bounds each chunk; 0: no limit.",
    )
    max_work: int | None = setting(
        None, _optional_limit("max_work"), kind="int or None", role=DECODE,
        doc="Refuse to decode a stream whose decode costs more sample steps than this: coded samples x "
        "(order + 1), from its header, before any work. None (the default): 2**34 for the numcodecs "
        "codec, no limit for the Zarr format 3 one; 0: no limit. With max_samples it bounds the memory "
        "and the time a hostile stream can take.",
    )
    coef_range: tuple[float, float] = setting(
        DEFAULT_COEF_RANGE, check_coef_range, kind="(float, float)", to_json=list, stored_when_default=False,
        doc="The range (min, max) of the prediction taps' one-byte grid, with a fixed order (the default "
        "(-1.5, 1.5) is MorvexCoder's); morvex.tune chooses it with order=\"auto\" (its "
        "TuneResult.coef_range). Finite, min < max in single precision; the stream records it.",
    )
    format: int = setting(
        1, lambda v: _int_in("format", v, FORMATS[0], FORMATS[-1]), kind="int", stored_when_default=False,
        doc="The stream format written: 1 (the default; MorvexCoder reads it too) or 2 (series blocks, "
        "rows are channels; it chooses its own blocks and predictors, so blocksize, levels, order and "
        "coef_range do not apply). Decode reads both.",
    )
    legacy: bool = setting(
        False, _flag("legacy"), kind="bool", role=DECODE, stored_when_default=False,
        doc="Also decode streams without a trailer, as their coded 2-D int32 or float64 array: those of "
        "MorvexCoder and of the codecs' first release (a configuration stored then, which has no "
        '"checksum", loads with legacy=True). Off by default, since a stream cut at the end of its '
        "block section has no trailer either.",
    )

    @classmethod
    def checked(cls, **settings: object) -> ChunkParams:
        """The settings given (the others take their defaults), each checked by its field's
        check, then together. An unknown name is a TypeError that names it."""
        unknown = [k for k in settings if k not in SETTING_NAMES]
        if unknown:
            raise TypeError(
                f"unknown Morvex setting {', '.join(map(repr, unknown))}; the settings are {', '.join(SETTING_NAMES)}"
            )
        p = cls(**{f.name: f.metadata["check"](settings[f.name]) for f in fields(cls) if f.name in settings})
        if p.order == AUTO and p.coef_range != DEFAULT_COEF_RANGE:
            raise ValueError('coef_range goes with a fixed order; with order="auto" the tuner chooses it')
        warn_costly(p.blocksize, p.levels, p.order)
        return p

    def config(self) -> dict[str, Any]:
        """The settings as JSON values, in the fields' order; those that are not
        `stored_when_default` only when they differ from the default."""
        out = {}
        for f in fields(self):
            v = getattr(self, f.name)
            if f.metadata["stored_when_default"] or v != f.default:
                out[f.name] = f.metadata["to_json"](v)
        return out

    def arguments(self) -> str:
        """The settings as a constructor's arguments, for repr: those of `config`, as Python values."""
        shown = self.config()
        return ", ".join(f"{f.name}={getattr(self, f.name)!r}" for f in fields(self) if f.name in shown)

    @property
    def lossless(self) -> bool:
        return self.step is None

    def describe(self) -> str:
        return "lossless (integer samples)" if self.step is None else f"uniform with step {self.step!r} (float samples)"

    def check_array(self, a: npt.NDArray[Any], what: str = "array") -> None:
        check_sample_type(a.dtype, self.step, what)
        if a.size == 0:
            raise ValueError(f"Morvex cannot code an empty {what} (shape {a.shape})")

    def resolved(self) -> Resolved:
        """blocksize, levels, order and coefficient range when none of them is "auto" (format 2
        chooses its blocks and predictors itself, so it takes the defaults' values)."""
        if self.format != 1:
            return DEFAULT_BLOCKSIZE, 1, 1, DEFAULT_COEF_RANGE
        return self.blocksize, self.levels, self.order, self.coef_range  # type: ignore[return-value]

    def encode(self, a: npt.NDArray[Any], what: str = "array") -> bytes:
        """Checks `a` and encodes it through the chunk layer, in its own type and shape."""
        return self.encode_tuned(a, what)[0]

    def encode_tuned(self, a: npt.NDArray[Any], what: str = "array") -> tuple[bytes, Resolved]:
        """As encode, with the blocksize, levels, order and coefficient range it coded with (the
        tuner's for "auto")."""
        refuse_masked(a)
        self.check_array(a, what)
        if self.format != 1 or AUTO not in (self.blocksize, self.levels, self.order):
            settings = self.resolved()
            return encode_chunk(a, self, *settings), settings
        # The tuner's choice, never larger than the defaults.
        from morvex.tuning import encode_tuned

        return encode_tuned(a, self)

    def check_stream(self, info: dict[str, Any]) -> None:
        """A lossless codec reads integer streams only, a uniform one float streams only: a stream
        of the other kind is a foreign chunk, not data to reinterpret."""
        uniform = info["kind"] == "uniform"
        if uniform == self.lossless:
            got = "a uniform (float) stream" if uniform else "a lossless (integer) stream"
            raise ValueError(f"this Morvex codec is {self.describe()}; the chunk holds {got}")

    def decode_options(self, limits_by_default: bool) -> dict[str, Any]:
        """What morvex._chunks.decode checks from the header before it decodes: the limits (None
        takes the default ones where `limits_by_default`, else none; 0 lifts a limit), whether a
        stream without a trailer is read, and the pool's size."""

        def limit(value: int | None, default: int) -> int | None:
            return (default if limits_by_default else None) if value is None else value

        return {
            "max_samples": limit(self.max_samples, DEFAULT_MAX_SAMPLES),
            "max_work": limit(self.max_work, DEFAULT_MAX_WORK),
            "legacy": self.legacy,
            "threads": self.threads,
        }


SETTING_NAMES = tuple(f.name for f in fields(ChunkParams))
# What morvex.encode takes: the settings of the stream written (not the limits of reading).
ENCODE_SETTINGS = frozenset(f.name for f in fields(ChunkParams) if f.metadata["role"] != DECODE)


def settings_doc(names: tuple[str, ...] = SETTING_NAMES, indent: str = "    ") -> str:
    """numpydoc "Parameters" entries for the settings `names`, from their schema."""
    import textwrap

    by_name = {f.name: f for f in fields(ChunkParams)}
    lines = []
    for name in names:
        f = by_name[name]
        lines.append(f"{indent}{name} : {f.metadata['kind']}")
        lines.extend(textwrap.wrap(f.metadata["doc"], 96, initial_indent=indent * 2, subsequent_indent=indent * 2))
    return "\n".join(lines)


def _chunks() -> Any:
    """The chunk layer's module (inside morvex.compute), imported on first use (a plain
    `import morvex` stays light)."""
    return importlib.import_module("morvex._chunks")


def encode_chunk(
    a: npt.NDArray[Any],
    p: ChunkParams,
    blocksize: tuple[int, int],
    levels: int,
    order: int,
    coef_range: tuple[float, float] = DEFAULT_COEF_RANGE,
) -> bytes:
    stream: bytes = _chunks().encode(
        a,
        step=p.step,
        blocksize=blocksize,
        levels=levels,
        order=order,
        coef_range=coef_range,
        threads=p.threads,
        checksum=p.checksum,
        missing=p.missing,
        layout=p.layout,
        format=p.format,
    )
    return stream


def chunk_info(data: bytes | memoryview) -> dict[str, Any]:
    """The stream's header and trailer fields, read without decoding."""
    info: dict[str, Any] = _chunks().info(data)
    return info


def chunk_crc32c(data: bytes | memoryview, value: int = 0, threads: int = 0) -> int:
    """The CRC32C of `data` continuing `value`, as the trailer's checksum is taken."""
    crc: int = _chunks().crc32c(data, value, threads)
    return crc


def decode_chunk(data: bytes | memoryview, **expect: Any) -> npt.NDArray[Any]:
    """The chunk in its own type and shape; `expect` (dtype, shape, out, max_samples, max_work,
    legacy) is checked against the header and trailer before anything is allocated or decoded."""
    arr: npt.NDArray[Any] = _chunks().decode(data, **expect)
    return arr
