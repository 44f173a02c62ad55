"""Writes the type stubs of the built nuv extension from the records it carries.

Usage: write_stubs.py MODULE_FILE OUTPUT_PYI

The signatures come from the module's load-time stub records (read through the
C-level JSON dump); the names and their order, aliases included, from the
module's own `__all__`.
"""

import ctypes
import importlib.util
import json
import pathlib
import re
import sys

# Methods whose nuv result (an element-wise Array) is deliberately not what
# `object` promises.
OVERRIDES = {"__eq__", "__ne__"}


def load(module_file):
    spec = importlib.util.spec_from_file_location("nuv", module_file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    dump = ctypes.PyDLL(module_file).nuv_stub_registry_dump
    dump.argtypes = []
    dump.restype = ctypes.c_char_p
    return module, json.loads(dump())


def docstring(text, indent):
    if not text:
        return []
    body = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    first, *rest = body.splitlines()
    if not rest:
        return [f'{indent}"""{first}"""']
    return [f'{indent}"""{first}', *(f"{indent}{line}" if line else "" for line in rest),
            f'{indent}"""']


class Types:
    """Writes the records' type expressions, importing a module under a private
    name where the stub defines a name that would hide it (`Array.numpy` hides
    the `numpy` package inside the class body)."""

    def __init__(self, modules, defined):
        self.imports = {m: f"_{m.replace('.', '_')}" if m.split(".")[0] in defined else None
                        for m in modules}

    def import_lines(self):
        return [f"import {m} as {alias}" if alias else f"import {m}"
                for m, alias in sorted(self.imports.items())]

    def __call__(self, type_record):
        text = type_record["expr"]
        for module in sorted(self.imports, key=len, reverse=True):
            if self.imports[module]:
                text = re.sub(rf"(?<![\w.]){re.escape(module)}\.", f"{self.imports[module]}.", text)
        return text


def signature(types, name, params, returns, receiver=None):
    parts = [receiver] if receiver else []
    for i, p in enumerate(params):
        if p["kind"] == "keyword_only" and (i == 0 or params[i - 1]["kind"] != "keyword_only"):
            parts.append("*")
        text = f'{p["name"]}: {types(p["type"])}'
        if p["default"] is not None:
            text += f' = {p["default"]["text"]}'
        parts.append(text)
    return f'def {name}({", ".join(parts)}) -> {types(returns)}:'


def definition(header, doc, indent, comment=""):
    body = docstring(doc, indent + "    ")
    if not body:
        return [f"{indent}{header} ...{comment}"]
    return [f"{indent}{header}{comment}", *body]


def class_lines(types, record, methods):
    lines = [f'class {record["name"]}:', *docstring(record["doc"], "    ")]
    for getter in methods["getters"]:
        lines += ["    @property", *definition(
            f'def {getter["name"]}(self) -> {types(getter["type"])}:', getter["doc"], "    ")]
    for method in methods["methods"]:
        constructor = method["kind"] == "constructor"
        header = signature(types, method["name"], method["params"], method["returns"],
                           "cls" if constructor else "self")
        comment = "  # type: ignore[override]" if method["name"] in OVERRIDES else ""
        lines += definition(header, method["doc"], "    ", comment)
    return lines


def typed_dict_lines(types, record):
    """A dict type of known keys, each of which may be left out. It exists for
    type checkers only: the module takes a plain dict."""
    return [f'class {record["name"]}(typing.TypedDict, total=False):',
            *(f'    {f["name"]}: {types(f["type"])}' for f in record["fields"])]


def imports(records):
    """The modules that the records' type expressions and defaults name."""
    needed = set()
    for function in records["functions"]:
        needed.update(function["returns"]["imports"])
        for p in function["params"]:
            needed.update(p["type"]["imports"])
    for block in records["methods"]:
        for getter in block["getters"]:
            needed.update(getter["type"]["imports"])
        for method in block["methods"]:
            needed.update(method["returns"]["imports"])
            for p in method["params"]:
                needed.update(p["type"]["imports"])
    for variable in records["variables"]:
        needed.update(variable["type"]["imports"])
    for typed_dict in records["typed_dicts"]:
        needed.add("typing")
        for field in typed_dict["fields"]:
            needed.update(field["type"]["imports"])
    return sorted(needed - {"nuv"})


def render(module, records):
    functions = {r["name"]: r for r in records["functions"] if r["module"] is None}
    classes = {r["name"]: r for r in records["classes"] if r["module"] == "nuv"}
    methods = {r["class"]: r for r in records["methods"]}
    variables = {r["name"]: r for r in records["variables"] if r["module"] == "nuv"}
    typed_dicts = sorted((r for r in records["typed_dicts"] if r["module"] == "nuv"),
                         key=lambda r: r["name"])
    names = list(module.__all__)
    by_object = {id(getattr(module, name)): name for name in functions}

    defined = set(names) | {r["name"] for r in typed_dicts} | {m["name"] for block in methods.values()
                            for m in [*block["getters"], *block["methods"]]}
    types = Types(imports(records), defined)

    doc = next(r["doc"] for r in records["module_docs"] if r["module"] == "nuv")
    lines = [*docstring(doc, ""), "", *types.import_lines(), ""]
    lines.append("__all__ = [")
    lines += [f'    "{name}",' for name in names]
    lines.append("]")
    for record in typed_dicts:
        lines += ["", *typed_dict_lines(types, record)]
    aliases = []
    for name in names:
        lines.append("")
        if name in classes:
            lines += class_lines(types, classes[name], methods[name])
        elif name in functions:
            r = functions[name]
            lines += definition(signature(types, name, r["params"], r["returns"]), r["doc"], "")
        elif name in variables:
            lines.append(f'{name}: {types(variables[name]["type"])}')
        elif id(getattr(module, name)) in by_object:
            lines.pop()
            aliases.append(f"{name} = {by_object[id(getattr(module, name))]}")
        else:
            raise SystemExit(f"no stub record for nuv.{name}")
    lines += ["", *aliases]
    return "\n".join(lines) + "\n"


def main():
    module_file, output = sys.argv[1:]
    module, records = load(module_file)
    pathlib.Path(output).write_text(render(module, records))


if __name__ == "__main__":
    main()
