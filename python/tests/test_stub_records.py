"""Type-stub records: what the load-time registries hold, read through the
module's C-level JSON dump and checked against the live module."""

import ctypes
import inspect
import json
import pathlib
import re
import types

import numpy as np
import pytest

import golden_names
import nuv

ALIASES = {alias for alias, _ in golden_names.aliases()}
FUNCTION_NAMES = golden_names.names_of_kind("function")

ANY = "typing.Any"
AXES = "typing.Optional[int | typing.Sequence[int]]"
AXIS = "typing.Optional[int]"
INTS = "int | typing.Sequence[int]"
OPT_ANY = "typing.Optional[typing.Any]"
DICT = "typing.Optional[ArrayParams]"
CTX = "typing.Optional[ReadContext]"
NDARRAY = "numpy.typing.NDArray[typing.Any]"
VALIDATION = "typing.Optional[typing.Literal['minimal', 'strict']]"

# Signatures rendered as "(name: type = default, *, ...) -> return".
REDUCE = f"(array: {ANY}, axis: {AXES} = None, *, keepdims: bool = False) -> Array"
FUNCTION_SIGNATURES = {
    "add divide floor_divide multiply power subtract bitwise_and bitwise_left_shift bitwise_or "
    "bitwise_right_shift bitwise_rotate_left bitwise_rotate_right bitwise_xor logical_and "
    "logical_or logical_xor equal greater greater_equal less less_equal maximum minimum "
    "not_equal": f"(a: {ANY}, b: {ANY}) -> Array",
    "bitwise_not count_ones count_zeros leading_zeros logical_not reverse_bits swap_bytes "
    "trailing_zeros flatten absolute acos asin atan ceil cos exp floor negative round sign sin "
    "sqrt square tan is_finite is_infinite is_nan imag real": f"(array: {ANY}) -> Array",
    "all any max mean min product sum": REDUCE,
    "std var": REDUCE.replace(") -> Array", ", ddof: float = 0.0) -> Array"),
    "argmax argmin": f"(array: {ANY}, axis: {AXIS} = None, *, keepdims: bool = False) -> Array",
    "insert_axis remove_axis unsqueeze": f"(array: {ANY}, axis: {INTS}) -> Array",
    "broadcast reshape": f"(array: {ANY}, shape: {INTS}) -> Array",
    "concatenate stack": "(arrays: typing.Sequence[typing.Any], axis: int = 0) -> Array",
    "flip squeeze": f"(array: {ANY}, axis: {AXES} = None) -> Array",
    "compact": f"(array: {ANY}, *, dtype: {OPT_ANY} = None, params: {DICT} = None, "
               f"context: {CTX} = None) -> Array",
    "read_array": f"(path_or_reader: {ANY}, *, params: {DICT} = None, "
                  f"offset: typing.Optional[int] = None, len: typing.Optional[int] = None, "
                  f"mmap: bool = False, validation: {VALIDATION} = None) -> Array",
    "write_array": f"(array: Array, path_or_writer: {ANY}, *, append: bool = False, "
                   f"params: {DICT} = None, context: {CTX} = None) -> None",
    "asarray": f"(value: {ANY}) -> Array",
    "astype": f"(array: {ANY}, dtype: {ANY}) -> Array",
    "where": "(condition: {0}, x: {0}, y: {0}) -> Array".format(
        "Array | numpy.typing.NDArray[typing.Any] | typing.Sequence[typing.Any]"),
    "isclose": f"(a: {ANY}, b: {ANY}, rtol: {ANY}, atol: {ANY}) -> Array",
    "permute_axes": f"(array: {ANY}, axes: typing.Optional[typing.Sequence[int]] = None) -> Array",
    "repeat": f"(array: {ANY}, repeats: int, axis: {AXIS}) -> Array",
    "roll": f"(array: {ANY}, shift: int, axis: {AXIS} = None) -> Array",
    "tile": f"(array: {ANY}, repeats: int, axis: {AXIS} = None) -> Array",
    "slice": f"(array: {ANY}, index: {ANY}) -> Array",
    "log": f"(array: {ANY}, base: typing.Optional[float] = None) -> Array",
    "clamp": f"(array: {ANY}, min: {OPT_ANY} = None, max: {OPT_ANY} = None) -> Array",
    "dtype_sub_field": f"(array: {ANY}, sub_field: str) -> Array",
}

ARRAY_METHODS = golden_names.array_methods()

METHOD_REDUCE = f"(axis: {AXES} = None, *, keepdims: bool = False{{}}) -> Array"
# NumPy's keywords, which the methods take at their defaults only.
NONE_ONLY = ", {}: None = None"
WHERE = ", where: typing.Literal[True] = True"
METHOD_SIGNATURES = {
    "__len__": "() -> int",
    "__bool__": "() -> bool",
    "__array__": f"(dtype: {OPT_ANY} = None, copy: typing.Optional[bool] = None) -> {NDARRAY}",
    "read_ctx": "() -> ReadContext",
    "__str__ __repr__": "() -> str",
    "negative __neg__ abs __abs__ exp sqrt square ceil floor round __invert__ flatten sin cos tan "
    "asin acos atan sign is_finite is_infinite is_nan": "() -> Array",
    "add __add__ __radd__ subtract __sub__ __rsub__ multiply __mul__ __rmul__ divide __truediv__ "
    "__rtruediv__ __floordiv__ __rfloordiv__ __and__ __rand__ __or__ __ror__ __xor__ __rxor__ "
    "__lshift__ __rlshift__ __lt__ __le__ __gt__ __ge__ __eq__ __ne__": f"(other: {ANY}) -> Array",
    "pow": f"(exponent: {ANY}) -> Array",
    "__pow__": f"(exponent: {ANY}, modulo: {OPT_ANY} = None) -> Array",
    "__rpow__": f"(base: {ANY}, modulo: {OPT_ANY} = None) -> Array",
    "numpy": f"(index: {OPT_ANY} = None, *, context: {CTX} = None) -> {NDARRAY}",
    "__getitem__": f"(index: {ANY}) -> {NDARRAY}",
    "compact": f"(*, params: {DICT} = None, context: {CTX} = None) -> Array",
    "write_to": f"(path_or_writer: {ANY}, *, append: bool = False, params: {DICT} = None, "
                f"context: {CTX} = None) -> None",
    "all any": METHOD_REDUCE.format(NONE_ONLY.format("out") + WHERE),
    "max min": METHOD_REDUCE.format(NONE_ONLY.format("out") + NONE_ONLY.format("initial") + WHERE),
    "sum prod": METHOD_REDUCE.format(NONE_ONLY.format("dtype") + NONE_ONLY.format("out")
                                     + NONE_ONLY.format("initial") + WHERE),
    "mean": METHOD_REDUCE.format(NONE_ONLY.format("dtype") + NONE_ONLY.format("out") + WHERE),
    "std var": METHOD_REDUCE.format(", ddof: float = 0.0" + NONE_ONLY.format("dtype")
                                    + NONE_ONLY.format("out") + WHERE + NONE_ONLY.format("mean")
                                    + NONE_ONLY.format("correction")),
    "argmax argmin": f"(axis: {AXIS} = None, *, keepdims: bool = False, out: None = None) -> Array",
    "__reduce__": "() -> typing.NoReturn",
    "__copy__": "() -> Array",
    "__deepcopy__": f"(memo: {ANY}) -> Array",
    "astype": f"(dtype: {ANY}) -> Array",
    "reshape broadcast": f"(shape: {INTS}) -> Array",
    "permute_axes": "(axes: typing.Optional[typing.Sequence[int]] = None) -> Array",
    "slice": f"(index: {ANY}) -> Array",
    "squeeze flip": f"(axis: {AXES} = None) -> Array",
    "unsqueeze insert_axis remove_axis": f"(axis: {INTS}) -> Array",
    "repeat": f"(repeats: int, axis: {AXIS}) -> Array",
    "roll": f"(shift: int, axis: {AXIS} = None) -> Array",
    "tile": f"(repeats: int, axis: {AXIS} = None) -> Array",
    "log": "(base: typing.Optional[float] = None) -> Array",
    "clamp": f"(min: {OPT_ANY} = None, max: {OPT_ANY} = None) -> Array",
}

GETTERS = golden_names.array_getters()

# Definitions whose files are still being written by others carry the record's own location.


def by_name(table):
    return {name: value for names, value in table.items() for name in names.split()}


def render(params, returns):
    parts, keyword_only = [], False
    for p in params:
        if p["kind"] == "keyword_only" and not keyword_only:
            parts.append("*")
            keyword_only = True
        text = f'{p["name"]}: {p["type"]["expr"]}'
        if p["default"] is not None:
            text += f' = {p["default"]["text"]}'
        parts.append(text)
    return f'({", ".join(parts)}) -> {returns["expr"]}'


def expected_imports(expr):
    modules = set()
    if "typing." in expr.replace("numpy.typing.", ""):
        modules.add("typing")
    if "numpy.typing." in expr:
        modules.add("numpy.typing")
    if "numpy.dtype" in expr:
        modules.add("numpy")
    if re.search(r"(?<![\w.])(Array|ReadContext|ArrayParams)\b", expr):
        modules.add("nuv")
    return modules


@pytest.fixture(scope="module")
def records():
    dump = ctypes.PyDLL(nuv.__file__).nuv_stub_registry_dump
    dump.argtypes = []
    dump.restype = ctypes.c_char_p
    return json.loads(dump())


@pytest.fixture(scope="module")
def functions(records):
    return {r["name"]: r for r in records["functions"]}


@pytest.fixture(scope="module")
def methods(records):
    return {r["class"]: r for r in records["methods"]}


def all_params_and_types(records):
    for r in records["functions"]:
        yield r["params"], r["returns"]
    for block in records["methods"]:
        for m in block["methods"]:
            yield m["params"], m["returns"]


def test_record_counts(records):
    assert {kind: len(items) for kind, items in records.items()} == {
        "functions": len(FUNCTION_NAMES), "classes": 2, "methods": 2, "variables": 1,
        "typed_dicts": 1, "module_docs": 1, "operation_tables": 66}


def test_one_function_record_per_registered_function(records):
    names = [r["name"] for r in records["functions"]]
    assert len(FUNCTION_NAMES) == 88
    assert sorted(names) == sorted(FUNCTION_NAMES)
    assert FUNCTION_NAMES == [n for n in nuv.__all__
                              if isinstance(getattr(nuv, n), types.BuiltinFunctionType)
                              and n not in ALIASES]
    assert all(r["module"] is None for r in records["functions"])


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_record_matches_registered_function(functions, name):
    record, function = functions[name], getattr(nuv, name)
    assert record["doc"] == function.__doc__
    params = list(inspect.signature(function).parameters.values())
    assert [p["name"] for p in record["params"]] == [p.name for p in params]
    assert [p["kind"] for p in record["params"]] == [
        "keyword_only" if p.kind is p.KEYWORD_ONLY else "positional_or_keyword" for p in params]
    # std and var show their ddof default as "..." in the text signature.
    assert [p["default"] and p["default"]["text"] for p in record["params"]] == [
        None if p.default is p.empty else "0.0" if p.default is Ellipsis else repr(p.default)
        for p in params]


def test_function_typed_signatures(functions):
    expected = by_name(FUNCTION_SIGNATURES)
    assert sorted(expected) == sorted(functions)
    assert {n: render(r["params"], r["returns"]) for n, r in functions.items()} == expected


def test_type_imports_and_default_modules(records):
    for params, returns in all_params_and_types(records):
        assert set(returns["imports"]) == expected_imports(returns["expr"])
        for p in params:
            assert set(p["type"]["imports"]) == expected_imports(p["type"]["expr"]), p
            if p["default"] is not None:
                typing_type = p["type"]["expr"].startswith("typing.")
                assert p["default"]["module"] == ("typing" if typing_type else None), p


def source_lines(source):
    """The recorded line and the one after it (a location macro stands on its own line just
    above the definition it locates)."""
    path = pathlib.Path(source["file"])
    if not path.is_absolute():
        # A compiler cache with a base directory records paths relative to the
        # build tree (build/py), two levels below the source root.
        path = pathlib.Path(__file__).resolve().parents[2] / pathlib.Path(*path.parts[2:])
    assert path.is_file(), path
    lines = path.read_text().splitlines() + [""]
    assert 1 <= source["line"] < len(lines) and source["column"] >= 1
    return path, "\n".join(lines[source["line"] - 1:source["line"] + 1])


def in_invocation(path, line, macro_start):
    """Whether `line` lies within the invocation that begins with `macro_start`: g++ records
    the first line of a macro invocation that spans several, clang the last."""
    text = path.read_text()
    found = re.search(rf"^{macro_start}", text, re.MULTILINE)
    if not found:
        return False
    depth, at, quoted = 0, text.index("(", found.start()), False
    while True:  # to the parenthesis that closes the invocation, skipping string literals
        c = text[at]
        if quoted:
            at += c == "\\"
            quoted = c != '"'
        elif c == '"':
            quoted = True
        elif c in "()":
            depth += 1 if c == "(" else -1
            if depth == 0:
                break
        at += 1
    first = text.count("\n", 0, found.start()) + 1
    return first <= line <= text.count("\n", 0, at) + 1


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_source_is_its_definition(functions, name):
    path, lines = source_lines(functions[name]["source"])
    at_definition = rf"^NUV_STUB_SOURCE\({name}_def\)\nPyMethodDef {name}_def = "
    in_macro = rf"NUV_FUNCTION\({name},"
    assert re.search(at_definition, lines) or in_invocation(
        path, functions[name]["source"]["line"], in_macro), lines
    assert path.parent.name != "stubs", path
    assert "/python/src/" in path.as_posix()


def test_class_records(records):
    classes = {r["name"]: r for r in records["classes"]}
    assert sorted(classes) == ["Array", "ReadContext"]
    for name, record in classes.items():
        assert record["module"] == "nuv"
        assert record["flags"] == 0
        assert record["doc"] == getattr(nuv, name).__doc__
    assert classes["Array"]["doc"].startswith("A multi-dimensional compressed array.")


def test_array_getters(methods):
    getters = methods["Array"]["getters"]
    assert [(g["name"], g["type"]["expr"]) for g in getters] == GETTERS
    for g in getters:
        descriptor = nuv.Array.__dict__[g["name"]]
        assert isinstance(descriptor, types.GetSetDescriptorType)
        assert g["doc"] == descriptor.__doc__


def test_array_method_names_and_typed_signatures(methods):
    records = methods["Array"]["methods"]
    assert [m["name"] for m in records] == ARRAY_METHODS
    assert all(m["kind"] == "instance" for m in records)
    assert all(p["name"] != "self" for m in records for p in m["params"])
    expected = by_name(METHOD_SIGNATURES)
    assert sorted(expected) == sorted(ARRAY_METHODS)
    assert {m["name"]: render(m["params"], m["returns"]) for m in records} == expected


@pytest.mark.parametrize("name", ARRAY_METHODS)
def test_array_method_record_matches_class(methods, name):
    record = next(m for m in methods["Array"]["methods"] if m["name"] == name)
    member = getattr(nuv.Array, name)
    if isinstance(member, types.MethodDescriptorType):
        assert record["doc"] == member.__doc__
        params = list(inspect.signature(member).parameters.values())[1:]
        assert [(p["name"], p["kind"] == "keyword_only", p["default"] and p["default"]["text"])
                for p in record["params"]] == [
            (p.name, p.kind is p.KEYWORD_ONLY, None if p.default is p.empty else repr(p.default))
            for p in params]
    else:
        # Operators: the interpreter's slot wrappers have generic docs of their own.
        assert isinstance(member, types.WrapperDescriptorType)
        assert record["doc"].strip()
        if name not in ("__len__", "__getitem__", "__str__", "__repr__", "__bool__"):
            assert "`nuv." in record["doc"]


def test_operator_docs_name_the_function_they_forward_to(methods):
    docs = {m["name"]: m["doc"] for m in methods["Array"]["methods"]}
    assert docs["__add__"] == docs["__radd__"] == nuv.Array.add.__doc__
    assert docs["__floordiv__"] == (
        nuv.floor_divide.__doc__.split("\n\n")[0] + " See `nuv.floor_divide`.")
    assert docs["__lt__"].endswith("See `nuv.less`.")
    assert docs["__invert__"].endswith("See `nuv.bitwise_not`.")


def test_read_context_methods(methods):
    block = methods["ReadContext"]
    assert block["getters"] == []
    assert [(m["name"], m["kind"], m["params"], m["returns"]["expr"])
            for m in block["methods"]] == [("__new__", "constructor", [], "ReadContext")]
    assert block["methods"][0]["doc"] == nuv.ReadContext.__doc__


@pytest.mark.parametrize("cls, file, definition", [
    ("Array", "array.cpp", "array_type"), ("ReadContext", "codec.cpp", "read_context_type")])
def test_methods_record_sources(methods, cls, file, definition):
    path, lines = source_lines(methods[cls]["source"])
    assert path.name == file and path.parent.name == "src"
    definition = rf"^NUV_STUB_SOURCE\({definition}\)\s+PyTypeObject\* {definition}\(\) {{"
    assert re.search(definition, lines), lines


def test_version_and_module_doc_records(records):
    assert records["variables"] == [{"name": "__version__", "module": "nuv",
                                     "type": {"expr": "str", "imports": []}, "value": None}]
    assert records["module_docs"] == [{"module": "nuv", "doc": nuv.__doc__}]


# The params keys with their stub types, and a value of each that compact takes.
PARAMS_FIELDS = [
    ("block_shape", "typing.Sequence[int]", [4]),
    ("block_shape_tag", "typing.Sequence[typing.Literal['fixed', 'multiple-of', 'any']]",
     ["multiple-of"]),
    ("block_size", "int", 4096),
    ("read_size", "int", 1 << 20),
    ("codec", "typing.Literal['zstd']", "zstd"),
    ("compression_level", "int", 9),
    ("filters", "typing.Sequence[typing.Literal['byte-shuffle', 'bit-shuffle']]",
     ["bit-shuffle", "byte-shuffle"]),
]


def test_params_typed_dict_record(records):
    assert records["typed_dicts"] == [{
        "module": "nuv", "name": "ArrayParams",
        "fields": [{"name": name, "type": {"expr": expr, "imports": sorted(expected_imports(expr))}}
                   for name, expr, _ in PARAMS_FIELDS]}]


@pytest.mark.parametrize("name, expr, value", PARAMS_FIELDS)
def test_params_field_is_a_key_compact_takes(name, expr, value):
    x = np.arange(16.0)
    assert np.array_equal(nuv.compact(x, params={name: value}).numpy(), x)
    # Every word the Literal admits is taken; a word beside them is refused.
    for word in re.findall(r"'([^']*)'", expr):
        nuv.compact(x, params={name: [word] if expr.startswith("typing.Sequence") else word})
    if "Literal" in expr:
        with pytest.raises(ValueError):
            nuv.compact(x, params={name: ["zip"] if expr.startswith("typing.Sequence") else "zip"})
