"""Signatures with types for the extension module, read from its stub.

autodoc sees the compiled module's text signatures, which carry names and defaults but no types.
This extension parses the stub (a .pyi file) once and, for every function, method, class and
property of the module that the stub declares, replaces the signature and return annotation by the
stub's. Docstrings still come from the module itself, unchanged.

autodoc shows a class whose `__name__` differs from the name it is reached by (the quantizer's
variants, `Quantizer.Uniform` is named `Quantizer_Uniform`) as an alias; the directive
`stubclass` documents such a class from the stub instead, with its properties.
"""

from __future__ import annotations

import ast
import importlib
from typing import Any

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective


def _signature(fn: ast.FunctionDef, drop_first: bool) -> tuple[str, str | None]:
    a = fn.args
    positional = [*a.posonlyargs, *a.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    parts: list[str] = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if drop_first and i == 0:
            continue
        text = arg.arg + (f": {ast.unparse(arg.annotation)}" if arg.annotation else "")
        if default is not None:
            text += f" = {ast.unparse(default)}"
        parts.append(text)
        if a.posonlyargs and arg is a.posonlyargs[-1]:
            parts.append("/")
    if drop_first and parts[:1] == ["/"]:
        parts = parts[1:]  # `self, /` alone says nothing once self is dropped
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        text = arg.arg + (f": {ast.unparse(arg.annotation)}" if arg.annotation else "")
        if default is not None:
            text += f" = {ast.unparse(default)}"
        parts.append(text)
    returns = ast.unparse(fn.returns) if fn.returns else None
    return "(" + ", ".join(parts) + ")", returns


def _collect(tree: ast.Module, module: str) -> dict[str, tuple[str, str | None]]:
    """Maps dotted names (module.Class.method) to (signature, return annotation)."""
    out: dict[str, tuple[str, str | None]] = {}

    def visit(body: list[ast.stmt], prefix: str, in_class: bool) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                name = f"{prefix}.{node.name}"
                visit(node.body, name, True)
                new = next((n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__new__"), None)
                if new is not None:
                    out[name] = (_signature(new, drop_first=True)[0], None)
            elif isinstance(node, ast.FunctionDef):
                is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
                sig, ret = _signature(node, drop_first=in_class)
                out[f"{prefix}.{node.name}"] = ("" if is_property else sig, ret)

    visit(tree.body, module, False)
    return out


TABLE: dict[str, tuple[str, str | None]] = {}


def _runtime_doc(dotted: str) -> str | None:
    module, _, rest = dotted.partition(".compute.")
    obj: Any = importlib.import_module(module + ".compute")
    for part in rest.split("."):
        obj = getattr(obj, part)
    doc = obj.__doc__
    return doc if isinstance(doc, str) and doc.strip() else None


class StubClass(SphinxDirective):
    """.. stubclass:: morvex.compute.Quantizer.Uniform -- the class and its properties, from the stub."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        if name not in TABLE:
            raise self.error(f"{name} is not in the stub")
        lines = [f".. py:class:: {name}{TABLE[name][0]}", ""]
        doc = _runtime_doc(name)
        if doc:
            lines += ["   " + line for line in doc.splitlines()] + [""]
        for member, (sig, ret) in TABLE.items():
            short = member[len(name) + 1:]
            if member.startswith(name + ".") and "." not in short and sig == "" and ret:
                lines += [f"   .. py:property:: {short}", f"      :type: {ret}", ""]
        node = nodes.section()
        self.state.nested_parse(StringList(lines, source=self.get_source_info()[0]), self.content_offset, node)
        return list(node.children)


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("stub_signatures_file", "", "env")
    app.add_config_value("stub_signatures_module", "", "env")
    app.add_directive("stubclass", StubClass)
    table = TABLE

    def load(app: Sphinx) -> None:
        path = app.config.stub_signatures_file
        with open(path, encoding="utf-8") as f:
            table.update(_collect(ast.parse(f.read(), path), app.config.stub_signatures_module))

    def process(app: Sphinx, what: str, name: str, obj: Any, options: Any, signature: str | None,
                return_annotation: str | None) -> tuple[str | None, str | None] | None:
        if name not in table:
            return None
        sig, ret = table[name]
        if what == "property":
            return None, ret
        return sig, ret

    app.connect("builder-inited", load)
    app.connect("autodoc-process-signature", process)
    return {"parallel_read_safe": True, "version": "1"}
