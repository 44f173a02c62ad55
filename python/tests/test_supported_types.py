"""The "Supported types" lists of the docstrings against what the operations
accept: every listed type is taken, and where the table admits only its own
types (no promotion), nothing else is."""

import re

import numpy
import pytest

import golden_names
import nuv

DTYPES = {"bool": numpy.bool_, "u8": numpy.uint8, "i8": numpy.int8, "u16": numpy.uint16,
          "i16": numpy.int16, "u32": numpy.uint32, "i32": numpy.int32, "u64": numpy.uint64,
          "i64": numpy.int64, "f16": numpy.float16, "f32": numpy.float32, "f64": numpy.float64,
          "Complex<f32>": numpy.complex64, "Complex<f64>": numpy.complex128}
INTEGERS = ["u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64"]
PHRASES = {"the eight integer types": INTEGERS, "the integer types": INTEGERS,
           "every scalar type": list(DTYPES)}

# How each operation is called on one array; the others take it alone.
CALLS = {
    "bitwise_rotate_left": lambda x: nuv.bitwise_rotate_left(x, numpy.uint32(1)),
    "bitwise_rotate_right": lambda x: nuv.bitwise_rotate_right(x, numpy.uint32(1)),
    "isclose": lambda x: nuv.isclose(x, x, 0.0, 0.0),
    "clamp": lambda x: nuv.clamp(x, 0, 1),
    "log": lambda x: nuv.log(x),
}
TABLES = golden_names.tables()
# Called as f(x, x): the operations over tables of two operands.
BINARY = {name for name, (_, operands, _, _) in TABLES.items() if operands == 2}
# Tables whose entries admit exactly their own type: the list is all they take.
# square's docstring says in words what it refuses instead of listing types.
EXACT = {name for name, (_, _, exact, _) in TABLES.items() if exact} - {"square"}


def listed_types(doc):
    """The type names of the docstring's "Supported types" sentence."""
    sentence = re.sub(r"\s*\(.*?\)", "", doc.split("Supported types: ")[1], flags=re.S)
    text = re.split(r"[.;]\s| for | only| exactly|, counted|, whose", sentence)[0].replace("\n", " ")
    names = []
    for part in re.split(r",\s*|\s+and\s+", text):
        names += PHRASES.get(part.strip(), [part.strip()])
    assert set(names) <= set(DTYPES), text
    return names


def supported_functions():
    out = []
    for name in nuv.__all__:
        doc = getattr(getattr(nuv, name), "__doc__", None) or ""
        if "Supported types:" in doc and name not in ("pow", "abs", "clip"):
            out.append(name)
    return out


def accepts(name, dtype):
    x = numpy.ones(3, dtype=DTYPES[dtype])
    function = getattr(nuv, name)
    call = CALLS.get(name, (lambda x: function(x, x)) if name in BINARY else function)
    try:
        call(x).numpy()
    except RuntimeError as error:
        assert "does not support operands" in str(error)
        return False
    return True


@pytest.mark.parametrize("name", supported_functions())
def test_listed_types_are_accepted(name):
    listed = listed_types(getattr(nuv, name).__doc__)
    assert listed
    assert [t for t in listed if not accepts(name, t)] == []
    if name in EXACT:
        assert [t for t in DTYPES if t not in listed and accepts(name, t)] == []


def test_every_exact_function_has_a_list():
    assert EXACT <= set(supported_functions())
    assert len(EXACT) == 26

