"""Module registration: names, __all__, text signatures, classes."""

import difflib
import importlib.metadata
import inspect
import types

import pytest

import golden_names
import nuv


def test_version_and_all():
    # One literal, in pyproject.toml: the module and the installed metadata agree.
    assert nuv.__version__ == importlib.metadata.version("nuv-arrays")
    assert all(part.isdigit() for part in nuv.__version__.split("."))
    assert nuv.__all__ == golden_names.all_names()
    assert len(nuv.__all__) == len(golden_names.all_names()) == 95


def test_golden_names_match_the_registries():
    # Rewrite the file with `python python/tests/golden_names.py` after a deliberate change.
    live, golden = golden_names.live_text(), golden_names.GOLDEN.read_text()
    diff = "".join(difflib.unified_diff(golden.splitlines(True), live.splitlines(True),
                                        "golden/names.txt", "registries"))
    assert live == golden, diff


def test_every_core_table_has_a_binding_and_every_binding_its_table():
    # The dump looks every operation's table up first; a missing one is its error.
    records = golden_names.stub_records()
    assert "error" not in records
    bound = [r["table"]["name"] for r in records["functions"] if r["table"] is not None]
    assert sorted(bound) == sorted(records["operation_tables"])
    assert len(set(bound)) == len(bound) == 66


@pytest.mark.parametrize("alias, name", golden_names.aliases())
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
