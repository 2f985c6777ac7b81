"""The machine a benchmark runs on, for the line under its table: CPU model, core count, the caches
(per core and shared, as lscpu reports them) and the load average, so that a figure can be read
against the cache sizes it depends on and the load it was taken under.

    python benchmarks/machine.py      # prints the description
"""

from __future__ import annotations

import os
import platform
import subprocess


def _lscpu(*args: str) -> str:
    try:
        return subprocess.run(["lscpu", *args], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def _size(text: str) -> str:
    """lscpu's '32K', '7.5M' as '32 KB', '7.5 MB'."""
    text = text.strip()
    if text and text[-1] in "KMG":
        return f"{text[:-1]} {text[-1]}B"
    return text


def model() -> str:
    for line in _lscpu().splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"


def caches() -> str:
    """'L1d 32 KB, L2 512 KB per core; L3 16 MB (1 for 15 cores)' from lscpu -C."""
    rows = [line.split() for line in _lscpu("-C").splitlines()[1:]]
    by_name = {r[0]: r for r in rows if len(r) >= 3}
    cores = os.cpu_count() or 1
    parts = []
    for name in ("L1d", "L2", "L3"):
        r = by_name.get(name)
        if not r:
            continue
        one, total = r[1], r[2]
        parts.append((name, _size(one), _size(total), one == total))
    if not parts:
        return "caches unknown"
    per_core = [f"{n} {one}" for n, one, total, shared in parts if not shared]
    shared = [f"{n} {one} shared by {cores} cores" for n, one, total, shared in parts if shared]
    out = ", ".join(per_core) + (" per core" if per_core else "")
    return "; ".join(x for x in [out, *shared] if x)


def load() -> str:
    try:
        a, b, c = os.getloadavg()
        return f"{a:.1f} / {b:.1f} / {c:.1f} (1 / 5 / 15 min)"
    except OSError:
        return "unknown"


def describe() -> str:
    """Model, cores and caches, kernel and Python (the load is reported apart, at start and end)."""
    return (f"{model()}, {os.cpu_count() or 1} cores; {caches()}; Linux {platform.release()}, "
            f"Python {platform.python_version()}")


if __name__ == "__main__":
    print(describe())
    print(f"load average {load()}")
