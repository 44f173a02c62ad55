"""The module's public names, read from the live module and its stub records,
against one committed golden file (golden/names.txt).

The tests that used to list names by hand (test_module.py, test_stub_records.py,
test_supported_types.py) take their lists from the golden file, and
test_module.py checks that the file says what the registries hold. After a
deliberate change to the names, rewrite the file and review its diff:

    .venv/bin/python python/tests/golden_names.py
"""

import ctypes
import json
import pathlib
import sys
import types

import nuv

GOLDEN = pathlib.Path(__file__).parent / "golden" / "names.txt"
HEADER = ("# The public names of nuv, written from the module's registries by\n"
          "# python/tests/golden_names.py; see there before editing.\n")


def stub_records():
    """The module's stub records (its C-level JSON dump)."""
    dump = ctypes.PyDLL(nuv.__file__).nuv_stub_registry_dump
    dump.argtypes = []
    dump.restype = ctypes.c_char_p
    return json.loads(dump())


def kind_of(name):
    value = getattr(nuv, name)
    if isinstance(value, type):
        return "class"
    if isinstance(value, types.BuiltinFunctionType):
        # An alias is the registered function under a second name.
        return "function" if value.__name__ == name else f"alias {value.__name__}"
    return f"variable {type(value).__name__}"


def live_lines():
    """The golden file's lines as the built module gives them."""
    records = stub_records()
    lines = [f"all {name} {kind_of(name)}" for name in nuv.__all__]
    array = next(block for block in records["methods"] if block["class"] == "Array")
    lines += [f'getter {g["name"]} {g["type"]["expr"]}' for g in array["getters"]]
    lines += [f'method {m["name"]}' for m in array["methods"]]
    for record in sorted(records["functions"], key=lambda r: r["name"]):
        table = record["table"]
        if table is not None:
            cast = "exact" if table["exact"] else "promotes"
            lines.append(f'table {record["name"]} {table["name"]} {table["operands"]} {cast}: '
                         + " ".join(table["types"]))
    lines += [f"registered {name}" for name in sorted(records["operation_tables"])]
    return lines


def live_text():
    return HEADER + "".join(line + "\n" for line in live_lines())


def golden_lines():
    return [line for line in GOLDEN.read_text().splitlines() if not line.startswith("#")]


def _fields(kind):
    return [line.split(" ", 1)[1] for line in golden_lines() if line.startswith(kind + " ")]


def all_names():
    """__all__ in order."""
    return [entry.split()[0] for entry in _fields("all")]


def names_of_kind(kind):
    return [entry.split()[0] for entry in _fields("all") if entry.split()[1] == kind]


def aliases():
    """(alias, the function's own name) pairs."""
    return [(entry.split()[0], entry.split()[2]) for entry in _fields("all")
            if entry.split()[1] == "alias"]


def array_getters():
    """(name, type) of the Array's properties in stub order."""
    return [tuple(entry.split(" ", 1)) for entry in _fields("getter")]


def array_methods():
    """The Array's methods and operators in stub order."""
    return _fields("method")


def tables():
    """Function name -> (table name, operand count, exact, element types)."""
    out = {}
    for entry in _fields("table"):
        head, type_list = entry.split(": ")
        function, table, operands, cast = head.split()
        out[function] = (table, int(operands), cast == "exact", type_list.split())
    return out


def registered_tables():
    """The names of the core's registered dispatch tables."""
    return _fields("registered")


if __name__ == "__main__":
    GOLDEN.parent.mkdir(exist_ok=True)
    GOLDEN.write_text(live_text())
    sys.stdout.write(f"wrote {GOLDEN}\n")
