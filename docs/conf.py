"""Sphinx configuration of the Morvex documentation (MyST Markdown pages in this folder).

Build: pip install ".[docs]" && sphinx-build -W --keep-going -b html docs docs/_build/html
The package must be installed: the API reference imports it.
"""

from __future__ import annotations

import sys
from importlib.metadata import version as _version
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

# Imported here, so that autodoc documents the compiled module (its own docstrings and text
# signatures) rather than executing its stub in its place, which it would do for an extension
# module that is not yet imported. The stub's types are added by _ext/stub_signatures.py.
import morvex._chunks  # noqa: E402,F401
import morvex.codecs  # noqa: E402,F401
import morvex.compute  # noqa: E402,F401
import morvex.hdf5  # noqa: E402,F401
import morvex.streaminfo  # noqa: E402,F401
import morvex.tuning  # noqa: E402,F401
import morvex.zarr  # noqa: E402,F401

project = "Morvex"
author = "The Morvex developers"
copyright = "The Morvex developers, MIT license"
release = _version("morvex")
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "stub_signatures",
    "c_header",
]

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "plots", "Thumbs.db", ".DS_Store"]

myst_enable_extensions = ["colon_fence", "dollarmath", "deflist"]
myst_heading_anchors = 3

# The extension module's classes and functions keep their docstrings and text signatures as they
# are; the types come from the stub python/morvex/compute.pyi (see _ext/stub_signatures.py).
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"undoc-members": False}
napoleon_numpy_docstring = True
napoleon_google_docstring = False
napoleon_use_ivar = True  # a class's Attributes section as one field list
stub_signatures_file = str(HERE.parent / "python" / "morvex" / "compute.pyi")
stub_signatures_module = "morvex.compute"

html_theme = "furo"
html_title = f"Morvex {release}"
html_static_path = ["_static"]
