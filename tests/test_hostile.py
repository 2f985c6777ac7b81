"""Decoding streams that nobody trusts: real streams cut and patched at every
field of every structure, and streams whose headers declare far more than
they carry. Every case ends in its documented outcome: the array, a
ValueError with its exact text, the internal-failure exception, or a
MemoryError for an allocation that cannot be served; never another class,
never a crash, never a hang."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import streams
from morvex.compute import MorvexCoder, Quantizer

CODER = MorvexCoder()
TESTS = Path(__file__).resolve().parent
# Under AddressSanitizer (the sanitizer run of CI) the shadow memory needs
# the whole address space; its allocator refuses oversized requests itself.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(code: str, timeout: float = 120, address_space: int | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (with tests/ on the path), optionally
    under an address-space limit (not under ASan), and fails on a hang."""
    prelude = "import sys\nsys.path.insert(0, %r)\n" % str(TESTS)
    if address_space is not None and not SANITIZED:
        prelude += "import resource\nresource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n" % (address_space, address_space)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_rows_without_columns_cost_nothing():
    # 2^32 - 1 rows of no columns: a 51-byte stream that used to keep the
    # uniform decoder walking empty rows for seconds.
    child = run_child("""
        import numpy as np, streams
        from morvex.compute import MorvexCoder, Quantizer
        c = MorvexCoder()
        s = streams.parse(c.encode(np.ones((2, 2)), Quantizer.Uniform(0.5)))
        for kind, qrecord in [(1, s.qrecord), (2, b"")] * 3:
            out = c.decode(s.replace(rows=2**32 - 1, cols=0, section=bytes(4), kind=kind, qrecord=qrecord).bytes())
            assert out.shape == (2**32 - 1, 0) and out.dtype == (np.float64 if kind == 1 else np.int32)
        print("ok")
    """, timeout=20)
    assert child.returncode == 0 and child.stdout == "ok\n", child.stderr


@pytest.mark.parametrize("rows, cols", [(65535, 65537), (16384, 16384)])
def test_block_count_larger_than_the_section_allocates_nothing(rows, cols):
    # One block per sample: the count field says rows * cols records but the
    # section ends after it. The records' list used to be reserved from the
    # count first (68 GB for 2^32 - 1 records, MemoryError from 51 bytes).
    child = run_child(f"""
        import numpy as np, streams
        from morvex.compute import MorvexCoder, Quantizer
        c = MorvexCoder()
        s = streams.parse(c.encode(np.ones((2, 2), np.int32), Quantizer.Lossless()))
        p = streams.Params(block_rows=1, block_cols=1).record()
        try:
            c.decode(s.replace(params=p, rows={rows}, cols={cols}, section=({rows} * {cols}).to_bytes(4, "little")).bytes())
        except ValueError as e:
            print(e)
    """, address_space=1 << 30)
    assert child.stdout == "failed to fill whole buffer\n", child.stderr
