"""The fenced code blocks of README.md and docs/**/*.md, for tests/test_doc_examples.py.

Conventions (also in docs/contributing.md):
- Every fence names its language. `python` blocks are executed and type-checked; `sh` (or
  `bash`) blocks are run with bash; `text` blocks (output, a synopsis) and `markdown` blocks
  (Markdown source) are not run. Any other language fails the test until a runner for it is
  added here, so that nothing goes untested silently.
- A block that must not run in the tests (an install command, a long benchmark) is preceded by an
  HTML comment that says why, on the line just before the fence (blank lines between are allowed):
  `<!-- not-tested: installs the package -->`.
- MyST directives (```{toctree}, ```{eval-rst}, ...) are not code; the Markdown inside
  admonitions (```{note} and the like) is searched for code blocks too.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Languages with a runner, by the name used in the fence (aliases map to one runner).
RUNNABLE = {"python": "python", "py": "python", "sh": "sh", "bash": "sh"}
# Blocks that show text (program output, a synopsis, a file layout) and hold nothing to run.
NOT_CODE = {"text", "markdown"}
# Directives whose body is Markdown: code fences inside them are examples like any other.
MARKDOWN_DIRECTIVES = {"note", "tip", "warning", "important", "caution", "seealso", "admonition", "attention"}
# Directives that would hide code from this extractor: plain fences are used instead.
CODE_DIRECTIVES = {"code", "code-block", "code-cell", "sourcecode", "literalinclude"}

FENCE = re.compile(r"^(?P<indent> {0,3}|\s*)(?P<fence>`{3,}|~{3,})(?P<info>.*)$")
SKIP = re.compile(r"^\s*<!--\s*not-tested:\s*(?P<reason>.*?)\s*-->\s*$")


@dataclass(frozen=True)
class Block:
    path: Path
    line: int  # 1-based line of the first line of code (the line after the opening fence)
    lang: str  # the fence's first word, "" when none
    code: str
    skip_reason: str | None  # from a preceding <!-- not-tested: ... --> comment

    @property
    def where(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line}"

    @property
    def kind(self) -> str | None:
        """"python", "sh", "text" or None (a language without a runner)."""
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
            out.append(Block(path, offset + start + 1, info.split()[0] if info else "", "\n".join(body) + "\n",
                             _skip_reason(lines, i)))
        i = end + 1
    return out


def _skip_reason(lines: list[str], fence_index: int) -> str | None:
    j = fence_index - 1
    while j >= 0 and not lines[j].strip():
        j -= 1
    if j < 0:
        return None
    m = SKIP.match(lines[j])
    if m is None:
        return None
    if not m["reason"]:
        raise ValueError(f"line {j + 1}: a not-tested comment needs a reason")
    return m["reason"]


def padded_module(python_blocks: list[Block]) -> str:
    """The blocks of one file as one module whose line numbers are those of the Markdown file, so
    that a type checker's messages point at the document."""
    out: list[str] = []
    for b in python_blocks:
        out += [""] * (b.line - 1 - len(out))
        out += b.code.splitlines()
    return "\n".join(out) + "\n"


def run_file(path: Path) -> None:
    """Runs the blocks of one document in order in the current directory: Python blocks share one
    namespace, shell blocks run in bash with this interpreter's scripts first on PATH."""
    import os
    import subprocess
    import sys
    import traceback

    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    namespace: dict[str, object] = {"__name__": "__doc_example__"}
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
        else:
            sys.exit(f"no runner for language {b.lang!r}: {b.where}")


if __name__ == "__main__":
    import sys

    run_file(Path(sys.argv[1]))
