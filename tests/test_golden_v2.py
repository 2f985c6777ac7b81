"""Golden streams of stream format 2: the streams under tests/golden/format2/ must decode to the
committed digests forever, and today's encoder must write them byte for byte (regenerate with
tests/golden/make_golden_v2.py only for a deliberate change of what format 2 writes)."""

import hashlib
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from morvex import _chunks

GOLDEN = Path(__file__).resolve().parent / "golden"
_spec = importlib.util.spec_from_file_location("make_golden_v2", GOLDEN / "make_golden_v2.py")
make_golden_v2 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_golden_v2)
EXPECTED = json.loads((GOLDEN / "format2" / "expected.json").read_text())
NAMES = list(make_golden_v2.CASES)


def test_every_case_has_a_stream_and_a_digest():
    assert sorted(EXPECTED) == sorted(NAMES)
    assert all((GOLDEN / "format2" / f"{n}.mvx").is_file() for n in NAMES)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [1, 3])
def test_golden_stream_decodes_to_the_committed_digest(name, threads):
    out = _chunks.decode((GOLDEN / "format2" / f"{name}.mvx").read_bytes(), threads=threads)
    e = EXPECTED[name]
    assert (out.dtype.name, list(out.shape)) == (e["dtype"], e["shape"])
    assert hashlib.sha256(out.tobytes()).hexdigest() == e["sha256"]
    make, kw = make_golden_v2.CASES[name]
    a = make()
    if "step" in kw:
        assert np.abs(out.astype(np.float64) - a).max() <= kw["step"] / 2 * (1 + 1e-6)
    else:
        np.testing.assert_array_equal(out, a)


def with_trailer_version_2(s: bytes) -> bytes:
    """The golden stream as today's writer ends it: the golden files carry a version-1 trailer,
    which writers now write as version 2 (the checksum section's id 0x81, the footer's version 2
    and checksum flag); the CRC covers the bytes before the id, so it holds as it is."""
    out = bytearray(s)
    assert out[-8] == 1 and out[-4:] == b"MVXT"
    checksum = out[-22] == 0x01
    if checksum:
        out[-22] = 0x81
    out[-8], out[-7] = 2, int(checksum)
    return bytes(out)


@pytest.mark.parametrize("name", NAMES)
def test_encoder_reproduces_the_golden_stream(name):
    golden = (GOLDEN / "format2" / f"{name}.mvx").read_bytes()
    assert make_golden_v2.encode(name) == with_trailer_version_2(golden)


def first_block_kind(s: bytes) -> int:
    p = int.from_bytes(s[5:9], "little")
    q = int.from_bytes(s[10 + p : 14 + p], "little")
    at = 14 + p + q + 12  # the block section: LEB128 lengths, then the payloads
    blocks = -(-int.from_bytes(s[14 + p + q : 18 + p + q], "little") // int.from_bytes(s[11:15], "little")) * -(
        -int.from_bytes(s[18 + p + q : 22 + p + q], "little") // int.from_bytes(s[15:19], "little")
    )
    for _ in range(blocks):
        while s[at] & 0x80:
            at += 1
        at += 1
    return s[at]


def test_golden_streams_cover_every_block_kind():
    kinds = {first_block_kind((GOLDEN / "format2" / f"{n}.mvx").read_bytes()) for n in NAMES}
    assert kinds == {0, 1, 2}  # raw, constant, series


ISA_SCRIPT = """
import importlib.util, json, sys
found = importlib.util.spec_from_file_location("make_golden_v2", sys.argv[1])
m = importlib.util.module_from_spec(found)
found.loader.exec_module(m)
import hashlib
from pathlib import Path
from morvex import _chunks
golden = Path(sys.argv[1]).parent / "format2"
try:
    streams = {n: m.encode(n).hex() for n in m.CASES}
    decoded = {n: hashlib.sha256(_chunks.decode((golden / f"{n}.mvx").read_bytes()).tobytes()).hexdigest()
               for n in m.CASES}
    print(json.dumps({"streams": streams, "decoded": decoded}))
except BaseException as e:  # a variant this processor lacks
    print(json.dumps({"refused": f"{type(e).__name__}: {e}"}))
"""


@pytest.mark.parametrize("isa", ["scalar", "sse2", "avx2", "neon"])
def test_every_instruction_set_writes_and_reads_the_golden_streams(isa):
    env = {**os.environ, "MORVEX_ISA": isa}
    run = subprocess.run([sys.executable, "-c", ISA_SCRIPT, str(GOLDEN / "make_golden_v2.py")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout)
    if "refused" in got:
        assert f"MORVEX_ISA={isa}: not supported by this build and processor" in got["refused"], got["refused"]
        pytest.skip(f"this processor has no {isa}")
    for name in NAMES:
        golden = with_trailer_version_2((GOLDEN / "format2" / f"{name}.mvx").read_bytes())
        assert bytes.fromhex(got["streams"][name]) == golden, name
        assert got["decoded"][name] == EXPECTED[name]["sha256"], name
