"""The fenced code blocks of README.md and docs/**/*.md, for tests/test_doc_examples.py.

Conventions (also in docs/contributing.md):
- Every fence names its language. `python` blocks are executed and type-checked; `sh` (or
  `bash`) blocks are run with bash; `c` and `cpp` (or `c++`) blocks are compiled against
  libmorvex, with warnings as errors, and run; `text` blocks (output, a synopsis) and `markdown`
  blocks (Markdown source) are not run. Any other language fails the test until a runner for it
  is added here, so that nothing goes untested silently.
- A C or C++ block that defines `int main(` is a whole program. Any other is a fragment: its
  leading preprocessor lines (`#include`, `#define`) stay at the top and the rest becomes the body
  of `int main(void)`, so it may declare, call and `return 1;` on failure. A program that exits
  non-zero fails the example. Compiler messages point at the document's own lines.
- A block that must not run in the tests (an install command, a long benchmark) is preceded by an
  HTML comment that says why, on the line just before the fence (blank lines between are allowed):
  `<!-- not-tested: installs the package -->`. A C or C++ block that needs another library names
  its pkg-config packages the same way, `<!-- links: hdf5 -->`; one that links `hdf5` runs with
  HDF5_PLUGIN_PATH set to the installed package's plugin directory.
- MyST directives (```{toctree}, ```{eval-rst}, ...) are not code; the Markdown inside
  admonitions (```{note} and the like) is searched for code blocks too.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Languages with a runner, by the name used in the fence (aliases map to one runner).
RUNNABLE = {"python": "python", "py": "python", "sh": "sh", "bash": "sh", "c": "c", "cpp": "cpp", "c++": "cpp"}
NATIVE = {"c", "cpp"}
# Blocks that show text (program output, a synopsis, a file layout) and hold nothing to run.
NOT_CODE = {"text", "markdown"}
# Directives whose body is Markdown: code fences inside them are examples like any other.
MARKDOWN_DIRECTIVES = {"note", "tip", "warning", "important", "caution", "seealso", "admonition", "attention"}
# Directives that would hide code from this extractor: plain fences are used instead.
CODE_DIRECTIVES = {"code", "code-block", "code-cell", "sourcecode", "literalinclude"}

FENCE = re.compile(r"^(?P<indent> {0,3}|\s*)(?P<fence>`{3,}|~{3,})(?P<info>.*)$")
SKIP = re.compile(r"^\s*<!--\s*not-tested:\s*(?P<reason>.*?)\s*-->\s*$")
LINKS = re.compile(r"^\s*<!--\s*links:\s*(?P<packages>.*?)\s*-->\s*$")
MAIN = re.compile(r"^\s*int\s+main\s*\(", re.M)


@dataclass(frozen=True)
class Block:
    path: Path
    line: int  # 1-based line of the first line of code (the line after the opening fence)
    lang: str  # the fence's first word, "" when none
    code: str
    skip_reason: str | None  # from a preceding <!-- not-tested: ... --> comment
    links: tuple[str, ...] = ()  # pkg-config packages, from a preceding <!-- links: ... --> comment

    @property
    def where(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line}"

    @property
    def kind(self) -> str | None:
        """"python", "sh", "c", "cpp", "text" or None (a language without a runner)."""
        if self.lang in NOT_CODE:
            return "text"
        return RUNNABLE.get(self.lang)


class DocFormatError(ValueError):
    """A code block that the tests cannot take as it is written."""


def documents() -> list[Path]:
    docs = sorted(p for p in (ROOT / "docs").rglob("*.md") if "_build" not in p.parts)
    return [ROOT / "README.md", ROOT / "CHANGELOG.md", *docs]


def blocks(path: Path) -> list[Block]:
    return _scan(path, path.read_text(encoding="utf-8").splitlines(), 0)


def _scan(path: Path, lines: list[str], offset: int) -> list[Block]:
    out: list[Block] = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info, indent = m["fence"], m["info"].strip(), len(m["indent"])
        start = i + 1
        end = start
        while end < len(lines):
            close = FENCE.match(lines[end])
            if close and close["fence"][0] == fence[0] and len(close["fence"]) >= len(fence) and not close["info"].strip():
                break
            end += 1
        if end == len(lines):
            raise DocFormatError(f"{path.relative_to(ROOT)}:{i + 1}: code fence is never closed")
        body = [line[indent:] if line[:indent].strip() == "" else line.lstrip() for line in lines[start:end]]
        if info.startswith("{"):
            name = info[1:].split("}", 1)[0].strip()
            if name in CODE_DIRECTIVES:
                raise DocFormatError(
                    f"{path.relative_to(ROOT)}:{i + 1}: ```{{{name}}} hides code from the examples test; "
                    "use a plain fence with the language")
            if name in MARKDOWN_DIRECTIVES:
                out += _scan(path, body, offset + start)
        else:
            skip, links = _marker(lines, i)
            out.append(Block(path, offset + start + 1, info.split()[0] if info else "", "\n".join(body) + "\n",
                             skip, links))
        i = end + 1
    return out


def _marker(lines: list[str], fence_index: int) -> tuple[str | None, tuple[str, ...]]:
    """The not-tested reason or the linked packages that the comment before a fence gives."""
    j = fence_index - 1
    while j >= 0 and not lines[j].strip():
        j -= 1
    if j < 0:
        return None, ()
    m = SKIP.match(lines[j])
    if m is not None:
        if not m["reason"]:
            raise ValueError(f"line {j + 1}: a not-tested comment needs a reason")
        return m["reason"], ()
    m = LINKS.match(lines[j])
    if m is not None:
        if not m["packages"]:
            raise ValueError(f"line {j + 1}: a links comment needs a package")
        return None, tuple(m["packages"].split())
    return None, ()


def padded_module(python_blocks: list[Block]) -> str:
    """The blocks of one file as one module whose line numbers are those of the Markdown file, so
    that a type checker's messages point at the document."""
    out: list[str] = []
    for b in python_blocks:
        out += [""] * (b.line - 1 - len(out))
        out += b.code.splitlines()
    return "\n".join(out) + "\n"


def native_source(b: Block) -> str:
    """A C or C++ block as a translation unit (a fragment wrapped in main), numbered as in the
    document by #line directives."""
    name = str(b.path.relative_to(ROOT))
    if MAIN.search(b.code):
        return f'#line {b.line} "{name}"\n' + b.code
    lines = b.code.splitlines()
    head = 0
    while head < len(lines) and (not lines[head].strip() or lines[head].lstrip().startswith("#")):
        head += 1
    out = [f'#line {b.line} "{name}"', *lines[:head], "int main(void) {", f'#line {b.line + head} "{name}"',
           *lines[head:], "}"]
    return "\n".join(out) + "\n"


@dataclass(frozen=True)
class Native:
    """How C and C++ blocks are built: the compilers, and the prefix libmorvex is installed in
    (cmake --install). Read from MORVEX_DOC_CC, MORVEX_DOC_CXX and MORVEX_DOC_PREFIX."""

    cc: str | None = None
    cxx: str | None = None
    prefix: Path | None = None

    @classmethod
    def from_environment(cls) -> Native:
        import os

        prefix = os.environ.get("MORVEX_DOC_PREFIX")
        return cls(os.environ.get("MORVEX_DOC_CC"), os.environ.get("MORVEX_DOC_CXX"), Path(prefix) if prefix else None)


def run_native(b: Block, native: Native, env: dict[str, str]) -> str | None:
    """Builds and runs one C or C++ block in the current directory; exits on a failure. Returns
    why the block could not be built (no compiler, no libmorvex, a package pkg-config lacks)."""
    import subprocess
    import sys

    compiler = native.cc if b.kind == "c" else native.cxx
    if compiler is None:
        return f"no {'C' if b.kind == 'c' else 'C++'} compiler given"
    if native.prefix is None:
        return "no libmorvex prefix given"
    libdir = next(native.prefix.rglob("libmorvex.so")).parent
    flags = ["-std=c99" if b.kind == "c" else "-std=c++17", "-Wall", "-Wextra", "-pedantic", "-Werror",
             f"-I{native.prefix / 'include'}"]
    libs = [f"-L{libdir}", "-lmorvex", f"-Wl,-rpath,{libdir}"]
    run_env = dict(env)
    for package in b.links:
        pc = subprocess.run(["pkg-config", "--cflags", "--libs", package], capture_output=True, text=True)
        if pc.returncode != 0:
            return f"pkg-config does not know {package}"
        libs += pc.stdout.split()
        if package == "hdf5":
            import morvex.hdf5

            run_env["HDF5_PLUGIN_PATH"] = morvex.hdf5.PLUGIN_PATH
    stem = f"example_{b.line}"
    source = Path(f"{stem}.{b.kind}")
    source.write_text(native_source(b))
    made = subprocess.run([compiler, *flags, str(source), "-o", stem, *libs], capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"example does not compile: {b.where}\n{made.stdout}{made.stderr}")
    done = subprocess.run([f"./{stem}"], env=run_env)
    if done.returncode != 0:
        sys.exit(f"example failed with exit status {done.returncode}: {b.where}")
    return None


def run_file(path: Path, native: Native | None = None) -> list[str]:
    """Runs the blocks of one document in order in the current directory: Python blocks share one
    namespace, shell blocks run in bash with this interpreter's scripts first on PATH, C and C++
    blocks are built with `native` and run. Returns what was not run (C and C++ blocks that could
    not be built here, and why)."""
    import os
    import subprocess
    import sys
    import traceback

    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    # The blocks run as a script would: what a script keeps under `if __name__ == "__main__":`
    # (starting worker processes) runs, and a worker importing this runner again does not rerun it.
    namespace: dict[str, object] = {"__name__": "__main__"}
    not_run: list[str] = []
    for b in blocks(path):
        if b.skip_reason is not None or b.kind == "text":
            continue
        print(f"--- {b.where} ({b.lang})", flush=True)
        if b.kind == "python":
            try:
                exec(compile("\n" * (b.line - 1) + b.code, str(b.path), "exec"), namespace)
            except BaseException:
                traceback.print_exc()
                sys.exit(f"example failed: {b.where}")
        elif b.kind == "sh":
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", b.code], env=env)
            if done.returncode != 0:
                sys.exit(f"example failed with exit status {done.returncode}: {b.where}")
        elif b.kind in NATIVE:
            reason = run_native(b, native or Native(), env)
            if reason is not None:
                not_run.append(f"{b.where}: {reason}")
        else:
            sys.exit(f"no runner for language {b.lang!r}: {b.where}")
    return not_run


if __name__ == "__main__":
    import sys

    for line in run_file(Path(sys.argv[1]), Native.from_environment()):
        print(f"not run: {line}")
