"""Every fenced code block of README.md, CHANGELOG.md and docs/**/*.md runs here, so that no
example in the documentation can rot: Python blocks are executed (each document's blocks in order,
sharing one namespace, in a fresh interpreter inside a temporary directory) and type-checked with
`mypy --strict`; shell blocks run in bash in the same directory; C and C++ blocks are built against
libmorvex (built and installed by the tests) and run there. The conventions (languages, fragments,
the not-tested and links comments) are in tests/doc_blocks.py and docs/contributing.md."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import cmake_build
import doc_blocks
from doc_blocks import ROOT, Block, DocFormatError

DOCS = doc_blocks.documents()


def all_blocks() -> list[Block]:
    return [b for path in DOCS for b in doc_blocks.blocks(path)]


def runnable(path: Path) -> list[Block]:
    return [b for b in doc_blocks.blocks(path) if b.skip_reason is None and b.kind not in (None, "text")]


@pytest.fixture(scope="session")
def native_env(tmp_path_factory):
    """The runner's settings for C and C++ blocks: the compilers, and libmorvex installed into a
    temporary prefix; without a compiler (the wheel's test run) none, and those blocks are not run."""
    cc, cxx = cmake_build.find_compiler("c"), cmake_build.find_compiler("c++")
    if cc is None or cxx is None:
        return {}
    prefix = cmake_build.install_libmorvex(tmp_path_factory.mktemp("libmorvex"))
    return {"MORVEX_DOC_CC": cc, "MORVEX_DOC_CXX": cxx, "MORVEX_DOC_PREFIX": str(prefix)}


def test_every_block_has_a_runner_or_a_reason():
    unknown = [f"{b.where}: {b.lang or 'no language'}" for b in all_blocks() if b.kind is None and b.skip_reason is None]
    assert unknown == [], "code blocks without a runner (name the language, or add <!-- not-tested: why -->):\n" + "\n".join(unknown)
    assert "docs/index.md" in {str(p.relative_to(ROOT)) for p in DOCS}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("```python\nx = 1\n```\n", [("python", 2, "x = 1\n", None)]),
        ("<!-- not-tested: installs it -->\n\n```sh\npip install .\n```\n", [("sh", 4, "pip install .\n", "installs it")]),
        ("- item:\n\n  ```sh\n  morvex info a.mvx\n  ```\n", [("sh", 4, "morvex info a.mvx\n", None)]),
        ("````{note}\n```python\ny = 2\n```\n````\n", [("python", 3, "y = 2\n", None)]),
        ("```{toctree}\npage\n```\n```\nbare\n```\n", [("", 5, "bare\n", None)]),
        ("````markdown\n```python\nnot a block\n```\n````\n", [("markdown", 2, "```python\nnot a block\n```\n", None)]),
    ],
    ids=["python", "skip-comment", "indented", "inside-note", "directive-then-bare", "nested-fence"],
)
def test_extractor(tmp_path, monkeypatch, text, expected):
    monkeypatch.setattr(doc_blocks, "ROOT", tmp_path)
    page = tmp_path / "page.md"
    page.write_text(text)
    assert [(b.lang, b.line, b.code, b.skip_reason) for b in doc_blocks.blocks(page)] == expected


def test_c_fragments_become_the_body_of_main(tmp_path, monkeypatch):
    monkeypatch.setattr(doc_blocks, "ROOT", tmp_path)
    page = tmp_path / "page.md"
    page.write_text('<!-- links: hdf5 m -->\n```c\n#include <stdio.h>\n\nputs("hi");\n```\n'
                    "```cpp\nint main() { return 0; }\n```\n")
    fragment, program = doc_blocks.blocks(page)
    assert (fragment.kind, fragment.links, program.kind, program.links) == ("c", ("hdf5", "m"), "cpp", ())
    assert doc_blocks.native_source(fragment) == (
        '#line 3 "page.md"\n#include <stdio.h>\n\nint main(void) {\n#line 5 "page.md"\nputs("hi");\n}\n')
    assert doc_blocks.native_source(program) == '#line 8 "page.md"\nint main() { return 0; }\n'


@pytest.mark.parametrize("text", ["```python\nx = 1\n", "```{code-block} python\nx = 1\n```\n", "<!-- not-tested: -->\n```sh\nls\n```\n",
                                  "<!-- links: -->\n```c\nint x;\n```\n"],
                         ids=["unclosed", "code-directive", "empty-reason", "empty-links"])
def test_extractor_refuses(tmp_path, monkeypatch, text):
    monkeypatch.setattr(doc_blocks, "ROOT", tmp_path)
    page = tmp_path / "page.md"
    page.write_text(text)
    with pytest.raises(ValueError):
        doc_blocks.blocks(page)


@pytest.mark.slow
@pytest.mark.parametrize("path", [p for p in DOCS if runnable(p)], ids=lambda p: str(p.relative_to(ROOT)))
def test_examples_run(path, tmp_path, request):
    env = dict(os.environ)
    if any(b.kind in doc_blocks.NATIVE for b in runnable(path)):
        env.update(request.getfixturevalue("native_env"))
    done = subprocess.run([sys.executable, str(Path(doc_blocks.__file__)), str(path)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=900, env=env)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-6000:]
    not_run = [line.removeprefix("not run: ") for line in done.stdout.splitlines() if line.startswith("not run: ")]
    if not_run:  # every other block of the document ran and passed
        pytest.skip("C/C++ blocks not built here: " + "; ".join(not_run))


@pytest.mark.slow
def test_python_examples_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    files = []
    for i, path in enumerate(p for p in DOCS if any(b.kind == "python" for b in runnable(p))):
        module = tmp_path / f"doc{i}_{path.stem.replace('-', '_').lower()}.py"
        module.write_text(doc_blocks.padded_module([b for b in runnable(path) if b.kind == "python"]))
        files.append((module, path))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", str(ROOT / "pyproject.toml"),
                           "--no-incremental", *[str(m) for m, _ in files]],
                          cwd=ROOT, capture_output=True, text=True, timeout=900)
    report = done.stdout
    for module, path in files:  # messages name the document and its own line numbers
        report = report.replace(str(module), str(path.relative_to(ROOT)))
    assert done.returncode == 0, report + done.stderr
