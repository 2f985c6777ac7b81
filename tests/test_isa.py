"""Instruction-set variants: with MORVEX_ISA forcing each variant in a fresh
interpreter (the variable is read once per process), the fixed arrays of
test_stream_digests.py give the streams pinned there and decode back, and
the golden streams decode to their committed arrays. A variant that this
processor lacks, or an unknown name, is refused instead of being replaced."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_stream_digests import CASES

TESTS = Path(__file__).resolve().parent
VARIANTS = ["scalar", "sse2", "avx2", "neon"]

SCRIPT = textwrap.dedent("""
    import hashlib, json, sys
    from pathlib import Path
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import test_stream_digests
    from morvex.compute import MorvexCoder

    coder = MorvexCoder()
    try:
        digests, mismatches = {}, []
        for name, (build, quantizer, kwargs, _) in test_stream_digests.CASES.items():
            data = build()
            stream = coder.encode(data, quantizer, **kwargs)
            digests[name] = hashlib.sha256(stream).hexdigest()
            back = coder.decode(stream)
            if data.dtype == np.int32 and not np.array_equal(back, data):
                mismatches.append(name)
        golden = Path(sys.argv[1]) / "golden"
        for path in sorted(golden.glob("*.mvx")):
            want = np.load(golden / ("lossless.npy" if path.name.startswith("lossless") else "uniform_step0.1.npy"))
            if coder.decode(path.read_bytes()).tobytes() != want.tobytes():
                mismatches.append(path.name)
        print(json.dumps({"digests": digests, "mismatches": mismatches}))
    except BaseException as e:
        print(json.dumps({"refused": f"{type(e).__name__}: {e}"}))
""")


def run_with(isa: str) -> dict:
    env = {**os.environ, "MORVEX_ISA": isa}
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(TESTS)], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("isa", VARIANTS)
def test_every_variant_writes_the_pinned_streams(isa):
    result = run_with(isa)
    if "refused" in result:
        # Only a variant this processor lacks may be refused, in these words.
        assert result["refused"].startswith(f"InternalFailure: MORVEX_ISA={isa}: not supported by this build and "
                                            "processor (scalar"), result["refused"]
        pytest.skip(f"this processor has no {isa}")
    assert result["mismatches"] == []
    assert result["digests"] == {name: case[3] for name, case in CASES.items()}


@pytest.mark.parametrize("value, refusal", [
    ("avx512", "MORVEX_ISA=avx512: unknown instruction set (scalar, sse2, avx2 or neon)"),
    ("AVX2", "MORVEX_ISA=AVX2: unknown instruction set (scalar, sse2, avx2 or neon)"),
])
def test_unknown_variants_are_refused(value, refusal):
    assert run_with(value) == {"refused": "InternalFailure: " + refusal}
