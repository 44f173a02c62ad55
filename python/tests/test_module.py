"""Module registration: names, __all__, text signatures, classes."""

import importlib.metadata
import inspect
import types

import pytest

import nuv


def test_version_and_all():
    # One literal, in pyproject.toml: the module and the installed metadata agree.
    assert nuv.__version__ == importlib.metadata.version("nuv-arrays")
    assert all(part.isdigit() for part in nuv.__version__.split("."))
    assert nuv.__all__ == ["Array", "ReadContext", "compact", "read_array", "write_array",
                           "asarray", "astype", "add", "divide", "floor_divide", "multiply",
                           "power", "subtract", "bitwise_and", "bitwise_left_shift", "bitwise_not",
                           "bitwise_or", "bitwise_right_shift", "bitwise_rotate_left",
                           "bitwise_rotate_right", "bitwise_xor", "count_ones", "count_zeros",
                           "leading_zeros", "logical_and", "logical_not", "logical_or",
                           "logical_xor", "reverse_bits", "swap_bytes", "trailing_zeros", "where",
                           "equal", "greater", "greater_equal", "isclose", "less",
                           "less_equal", "maximum", "minimum", "not_equal", "broadcast", "concatenate", "flatten", "flip",
                           "insert_axis", "permute_axes", "remove_axis", "repeat", "reshape",
                           "roll", "slice", "squeeze", "stack", "tile", "unsqueeze",
                           "absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor",
                           "log", "negative", "round", "sign", "sin", "sqrt", "square", "tan",
                           "is_finite", "is_infinite", "is_nan",
                           "all", "any", "argmax", "argmin", "clamp", "max", "mean", "min", "product",
                           "std", "sum", "var", "dtype_sub_field", "imag", "real", "__version__",
                           "pow", "abs", "concat", "clip"]
    assert len(nuv.__all__) == 95


@pytest.mark.parametrize("alias, name", [("pow", "power"), ("abs", "absolute"),
                                         ("concat", "concatenate"), ("clip", "clamp")])
def test_aliases_are_the_registered_functions(alias, name):
    assert getattr(nuv, alias) is getattr(nuv, name)


def test_no_attribute_outside_all():
    interpreter_own = {"__name__", "__doc__", "__loader__", "__spec__", "__file__", "__package__",
                       "__all__"}
    assert set(dir(nuv)) - interpreter_own == set(nuv.__all__)


def test_no_exception_types():
    for name in nuv.__all__:
        obj = getattr(nuv, name)
        assert not (isinstance(obj, type) and issubclass(obj, BaseException)), name


@pytest.mark.parametrize(
    "function, signature",
    [
        (nuv.compact, "(array, *, dtype=None, params=None, context=None)"),
        (nuv.asarray, "(value)"),
        (nuv.Array.numpy, "(self, /, index=None, *, context=None)"),
        (nuv.Array.compact, "(self, /, *, params=None, context=None)"),
        (nuv.Array.read_ctx, "(self, /)"),
        (nuv.ReadContext, "()"),
    ],
)
def test_text_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("function", [nuv.compact, nuv.asarray])
def test_functions_are_builtins_of_the_module(function):
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__module__ == "nuv"
    assert function.__doc__.strip()


def test_module_docstring():
    assert nuv.__doc__.startswith(
        "\nMulti-dimensional array library with block-compressed storage and lazy-evaluated "
        "operations.")


def test_classes():
    assert nuv.Array.__module__ == "nuv"
    assert nuv.ReadContext.__module__ == "nuv"
    assert nuv.Array.__doc__.startswith("A multi-dimensional compressed array.")
    with pytest.raises(TypeError):
        nuv.Array()
    with pytest.raises(TypeError):
        type("Sub", (nuv.Array,), {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: nuv.asarray(), "asarray() missing required argument 'value' (pos 1)"),
        (lambda: nuv.asarray(1, 2), "asarray() takes 1 positional argument but 2 were given"),
        (lambda: nuv.asarray(1, value=2), "asarray() got multiple values for argument 'value'"),
        (lambda: nuv.asarray(x=1), "asarray() got an unexpected keyword argument 'x'"),
        (lambda: nuv.compact([1], {}), "compact() takes 1 positional argument but 2 were given"),
        (lambda: nuv.compact(params={}), "compact() missing required argument 'array' (pos 1)"),
        (lambda: nuv.asarray([1]).numpy(None, None),
         "numpy() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: nuv.asarray([1]).compact({}), "compact() takes 0 positional arguments but 1 was given"),
        # dtype belongs to the module function only
        (lambda: nuv.asarray([1]).compact(dtype="f4"),
         "compact() got an unexpected keyword argument 'dtype'"),
        (lambda: nuv.compact([1], "f4"), "compact() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_arguments_by_name():
    a = nuv.asarray(value=[1, 2])
    assert nuv.compact(array=a).numpy().tolist() == [1, 2]
    assert a.numpy(index=1) == 2
