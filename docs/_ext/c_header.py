"""The C API reference, read from the header's own comments.

The directive ``c-header`` takes a header's path (relative to the repository) and documents what
it declares with Sphinx's C domain, in the header's order: the opening comment as the overview,
each function (and each run of functions that share one comment), each enum with its
enumerators, each struct with its members, and each macro, with the comment written just before
it (or, for enumerators and members, after it on the same line). A function without a comment is
a warning, so the docs build (warnings are errors) fails until it is documented.

The header is read as the project writes it: block comments, ``typedef enum`` and
``typedef struct`` blocks, opaque ``typedef struct`` names and function-pointer typedefs,
``MORVEX_API`` function declarations ending in ``;``, ``#define`` lines; the include guard's conditional is kept, every other ``#if`` region (platform and C++
wrappers) is skipped.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# Macros that are the header's machinery, not its API.
HIDDEN_MACROS = {"MORVEX_H", "MORVEX_API"}
EXPORT = "MORVEX_API"


@dataclass
class Item:
    kind: str  # "comment", "define", "decl"
    text: str
    line: int  # of its first character
    end_line: int  # of its last


@dataclass
class Entry:
    """One documented thing: its C-domain directive, signatures, comment and nested entries."""

    directive: str
    signatures: list[str]
    comment: str = ""
    values: list[str] = field(default_factory=list)  # a macro's, one a signature
    children: list[Entry] = field(default_factory=list)


def scan(source: str) -> list[Item]:
    """Comments, #define lines and declarations (up to their ';' outside braces), in order."""
    items: list[Item] = []
    i, n, depth_if = 0, len(source), 0
    skipping_from = None  # the #if nesting depth at which a skipped region began
    line_of = lambda pos: source.count("\n", 0, pos) + 1  # noqa: E731
    while i < n:
        if source[i].isspace():
            i += 1
            continue
        if source.startswith("/*", i):
            end = source.index("*/", i) + 2
            if skipping_from is None:
                items.append(Item("comment", source[i:end], line_of(i), line_of(end)))
            i = end
            continue
        if source[i] == "#":
            end = source.find("\n", i)
            end = n if end < 0 else end
            directive = source[i:end].strip()
            word = directive[1:].split(maxsplit=1)[0] if len(directive) > 1 else ""
            if word in ("if", "ifdef", "ifndef"):
                depth_if += 1
                if depth_if > 1 and skipping_from is None:
                    skipping_from = depth_if
            elif word == "endif":
                if skipping_from == depth_if:
                    skipping_from = None
                depth_if -= 1
            elif word == "define" and skipping_from is None:
                items.append(Item("define", directive, line_of(i), line_of(i)))
            i = end
            continue
        if skipping_from is not None:  # a skipped region: on to the next line
            end = source.find("\n", i)
            i = n if end < 0 else end
            continue
        # A declaration: up to the ';' at brace depth 0, comments inside it kept in its text.
        start, depth = i, 0
        while i < n:
            if source.startswith("/*", i):
                i = source.index("*/", i) + 2
                continue
            c = source[i]
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
            elif c == ";" and depth == 0:
                i += 1
                break
            elif c == "#" and depth == 0:
                break
            i += 1
        items.append(Item("decl", source[start:i].strip(), line_of(start), line_of(i - 1)))
    return items


def comment_text(comment: str) -> str:
    """A block comment's text: delimiters and the leading ' * ' of each line removed."""
    body = comment[2:-2]
    lines = []
    for line in body.splitlines():
        s = line.rstrip()
        m = re.match(r"^\s*\* ?", s)
        lines.append(s[m.end():] if m else s.strip())
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return "\n".join(lines)


_TOKEN = re.compile(r"\b(?P<func>morvex_\w+)\(\)|(?P<quote>\"[^\"\n]*\")")
_SPECIAL = re.compile(r"([\\*`|_])")
_LABEL = re.compile(r"^(In|Out|Errors|Threads):\s+")


def inline(text: str) -> str:
    """Plain text as reST: markup characters escaped, 'morvex_x()' linked to the function, and a
    quoted text (a message, a name) set as a literal, straight quotes kept."""
    out, pos = [], 0
    for m in _TOKEN.finditer(text):
        out.append(_SPECIAL.sub(r"\\\1", text[pos:m.start()]))
        out.append(f":c:func:`{m['func']}`" if m["func"] else f"``{m['quote']}``")
        pos = m.end()
    out.append(_SPECIAL.sub(r"\\\1", text[pos:]))
    return "".join(out)


def paragraphs(text: str) -> list[str]:
    """reST paragraphs from a comment: blank lines part them, and so does a line that starts
    with one of the header's labels ('In:', 'Out:', 'Errors:', 'Threads:'), set in bold."""
    paras: list[list[str]] = []
    current: list[str] = []
    for line in text.splitlines():
        if not line.strip():
            if current:
                paras.append(current)
            current = []
            continue
        if current and _LABEL.match(line):
            paras.append(current)
            current = []
        current.append(line)
    if current:
        paras.append(current)
    out = []
    for lines in paras:
        joined = " ".join(s.strip() for s in lines)
        m = _LABEL.match(joined)
        if m:
            out.append(f"**{m[1]}:** " + inline(joined[m.end():]))
        else:
            out.append(inline(joined))
    return out


def squash(decl: str) -> str:
    return re.sub(r"\s+", " ", decl).replace("( ", "(").replace(" )", ")").strip()


def parse_body(body: str) -> list[tuple[str, str]]:
    """The entries of an enum or struct body with their comments: (entry, comment). A comment
    before an entry belongs to it; one after it on the same line too."""
    out: list[tuple[str, str]] = []
    pending = ""
    entry_end = 0
    token = re.compile(r"/\*.*?\*/|[^,;/]+[,;]?|/", re.S)
    for m in token.finditer(body):
        t = m[0]
        if t.startswith("/*"):
            text = comment_text(t)
            # A comment on the line of the entry before it (no newline in between) is that entry's.
            if out and "\n" not in body[entry_end:m.start()] and not out[-1][1]:
                out[-1] = (out[-1][0], text)
            else:
                pending = text
        elif t.strip().rstrip(",;").strip():
            out.append((squash(t.strip().rstrip(",;")), pending))
            pending = ""
            entry_end = m.end()
    return out


def entries(items: list[Item], source_name: str) -> tuple[str, list[Entry]]:
    overview = ""
    result: list[Entry] = []
    pending: str | None = None
    last_function: Entry | None = None
    previous_end = 0
    first_comment = True
    for item in items:
        if item.kind == "comment":
            if first_comment and not result:
                overview = comment_text(item.text)
                first_comment = False
                continue
            pending = comment_text(item.text)
            last_function = None
            continue
        if item.kind == "define":
            m = re.match(r"#\s*define\s+(\w+)(?:\s+(.*))?$", item.text)
            if m and m[1] not in HIDDEN_MACROS:
                value = (m[2] or "").strip()
                last = result[-1] if result else None
                if pending is None and last is not None and last.directive == "c:macro" and previous_end + 1 == item.line:
                    last.signatures.append(m[1])  # the line after one: shares its comment
                    last.values.append(value)
                else:
                    result.append(Entry("c:macro", [m[1]], pending or "", [value]))
            pending, last_function, previous_end = None, None, item.end_line
            continue
        decl = item.text
        enum = re.match(r"typedef\s+(enum|struct)\s+(\w+)\s*\{(.*)\}\s*(\w+)\s*;?$", decl, re.S)
        if enum:
            kind, tag, body, name = enum.groups()
            parent = Entry("c:enum" if kind == "enum" else "c:struct", [name], pending or "")
            child = "c:enumerator" if kind == "enum" else "c:member"
            parent.children = [Entry(child, [e], c) for e, c in parse_body(body)]
            result.append(parent)
        elif opaque := re.match(r"typedef\s+struct\s+\w+\s+(\w+)\s*;$", decl):
            result.append(Entry("c:struct", [opaque[1]], pending or ""))
        elif callback := re.match(r"typedef\s+(.*\(\s*\*\s*\w+\s*\)\s*\(.*\))\s*;$", decl, re.S):
            result.append(Entry("c:type", [squash(callback[1])], pending or ""))
        elif decl.startswith(EXPORT):
            signature = squash(decl[len(EXPORT):].rstrip(";"))
            if pending is None and last_function is not None and previous_end + 1 == item.line:
                last_function.signatures.append(signature)  # the line after one: shares its comment
            else:
                if pending is None:
                    logger.warning(f"{source_name}:{item.line}: function without a comment: {signature}")
                last_function = Entry("c:function", [signature], pending or "")
                result.append(last_function)
            pending, previous_end = None, item.end_line
            continue
        else:
            logger.warning(f"{source_name}:{item.line}: declaration not understood: {squash(decl)[:80]}")
        pending, last_function = None, None
    return overview, result


def render(entry: Entry, indent: str = "") -> list[str]:
    lines = [f"{indent}.. {entry.directive}:: {entry.signatures[0]}"]
    lines += [f"{indent}   {' ' * len(entry.directive)}    {s}" for s in entry.signatures[1:]]
    lines.append("")
    for para in paragraphs(entry.comment):
        lines += [f"{indent}   {para}", ""]
    if len(entry.values) == 1 and entry.values[0]:
        lines += [f"{indent}   Value: ``{entry.values[0]}``", ""]
    elif any(entry.values):
        listed = ", ".join(f"``{n}`` = ``{v}``" for n, v in zip(entry.signatures, entry.values))
        lines += [f"{indent}   Values: {listed}", ""]
    for child in entry.children:
        lines += render(child, indent + "   ")
    return lines


class CHeader(SphinxDirective):
    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        root = Path(self.env.srcdir).parent
        path = root / self.arguments[0]
        self.env.note_dependency(str(path))
        overview, found = entries(scan(path.read_text(encoding="utf-8")), self.arguments[0])
        lines: list[str] = []
        for para in paragraphs(overview):
            lines += [para, ""]
        for entry in found:
            lines += render(entry)
        # The page is MyST Markdown, whose parser reads what a directive hands back; the reST
        # goes through MyST's own reST block.
        fence = "`" * 3
        lines = [fence + "{eval-rst}", *lines, fence]
        container = nodes.container()
        self.state.nested_parse(StringList(lines, source=str(path)), self.content_offset, container)
        return container.children


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("c-header", CHeader)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
