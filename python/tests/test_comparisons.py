"""Comparisons, minimum and maximum: every dtype pair against NumPy, weak
Python numbers, the NaN and signed-zero rules, signatures and error texts."""

import warnings

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES
from test_arithmetic import values

NAMES = [name for name, _ in SCALAR_DTYPES]
COMPLEX = {"complex64", "complex128"}
RELATIONS = {
    "equal": np.equal,
    "not_equal": np.not_equal,
    "less": np.less,
    "less_equal": np.less_equal,
    "greater": np.greater,
    "greater_equal": np.greater_equal,
}
EXTREMA = {"maximum": np.maximum, "minimum": np.minimum}


def promoted(a, b):
    """The type the operation computes in: NumPy's, except u8 for two bools."""
    if a.dtype == b.dtype == np.dtype(bool):
        return np.dtype("uint8")
    return np.result_type(a, b)


def numpy_in(op, a, b, dtype):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return op(a.astype(dtype), b.astype(dtype))


@pytest.mark.parametrize("op", sorted(RELATIONS))
@pytest.mark.parametrize("left", NAMES)
@pytest.mark.parametrize("right", NAMES)
def test_relations_over_every_pair(op, left, right):
    a, b = values(left, seed=11), values(right, seed=12)
    # Equal values where the pair allows, so that == and <= see ties.
    b.flat[::7] = a.flat[::7].astype(b.dtype) if np.can_cast(a.dtype, b.dtype) else b.flat[::7]
    ordered = op not in ("equal", "not_equal")
    if ordered and (left in COMPLEX or right in COMPLEX):
        with pytest.raises(RuntimeError, match=f"^Op {op} does not support operands with dtypes"):
            getattr(nuv, op)(a, b)
        return
    result = getattr(nuv, op)(a, b).numpy()
    assert result.dtype == np.dtype(bool)
    np.testing.assert_array_equal(result, numpy_in(RELATIONS[op], a, b, promoted(a, b)))


@pytest.mark.parametrize("op", sorted(EXTREMA))
@pytest.mark.parametrize("left", [n for n in NAMES if n not in COMPLEX])
@pytest.mark.parametrize("right", [n for n in NAMES if n not in COMPLEX])
def test_extrema_over_every_pair(op, left, right):
    a, b = values(left, seed=13), values(right, seed=14)
    result = getattr(nuv, op)(a, b).numpy()
    dtype = promoted(a, b)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, numpy_in(EXTREMA[op], a, b, dtype))


def bits(x, dtype):
    return np.asarray(x).view(dtype).tolist()


def test_float_extrema_give_the_canonical_nan_and_order_signed_zeros():
    nan = np.array([0xFFC01234], dtype="uint32").view("float32")[0]
    a = np.array([nan, 1.0, 0.0, -0.0], dtype="float32")
    b = np.array([1.0, nan, -0.0, 0.0], dtype="float32")
    assert bits(nuv.minimum(a, b).numpy(), "uint32") == [0x7FC00000, 0x7FC00000, 0x80000000,
                                                          0x80000000]
    assert bits(nuv.maximum(a, b).numpy(), "uint32") == [0x7FC00000, 0x7FC00000, 0, 0]
    assert bits(nuv.maximum(np.float64(-np.nan), 2.0).numpy(), "uint64") == 0x7FF8000000000000
    # f16 keeps the first of two equal values.
    h = np.array([0.0, -0.0], dtype="float16")
    flipped = np.array([-0.0, 0.0], dtype="float16")
    assert bits(nuv.minimum(h, flipped).numpy(), "uint16") == [0x0000, 0x8000]
    assert bits(nuv.maximum(flipped, h).numpy(), "uint16") == [0x8000, 0x0000]
    assert bits(nuv.minimum(np.array([np.nan], "float16"), 1.0).numpy(), "uint16") == [0x7E00]


@pytest.mark.parametrize(
    "op, a, b, expected",
    [
        ("greater", np.array([0, 200], "uint8"), -1, [True, True]),
        ("equal", np.array([-24, 0], "int8"), -24, [True, False]),
        ("less", np.array([127, -128], "int8"), 127, [False, True]),
        ("equal", np.array([2**53 + 1], "uint64"), np.array([2**53], "int64"), [True]),
        ("less", np.array([1, 3], "int32"), np.array([2.5, 2.5], "float32"), [True, False]),
        ("equal", np.array([0.1], "float16"), 0.1, [True]),
        ("less", np.array([True, False]), 0.5, [False, True]),
        ("greater", np.array([True, False]), 0, [True, False]),
        ("equal", np.array([1 + 1j], "complex64"), 1.0, [False]),
        ("not_equal", np.array([np.nan]), np.nan, [True]),
        ("less_equal", np.array([-0.0]), 0.0, [True]),
    ],
)
def test_weak_numbers_adopt_the_array_type(op, a, b, expected):
    np.testing.assert_array_equal(getattr(nuv, op)(a, b).numpy(), expected)


@pytest.mark.parametrize("op", ["equal", "not_equal", "less", "less_equal", "greater",
                                "greater_equal", "maximum", "minimum"])
@pytest.mark.parametrize("value", [1000, -129, 2**63])
def test_python_int_outside_the_chosen_type_raises(op, value):
    a = np.array([-24, 0], "int8")
    for left, right in [(a, value), (value, a)]:
        with pytest.raises(OverflowError) as info:
            getattr(nuv, op)(left, right)
        assert str(info.value) == f"Python integer {value} out of bounds for int8"


def test_result_types():
    assert nuv.maximum(np.array([True]), np.array([False])).dtype == np.dtype("uint8")
    assert nuv.equal(np.array([True]), np.array([False])).dtype == np.dtype(bool)
    assert nuv.maximum(np.zeros(2, "int8"), 2.5).dtype == np.dtype("float16")
    two_numbers = nuv.less(1, 2.5)
    assert two_numbers.shape == () and two_numbers.dtype == np.dtype(bool)
    assert two_numbers.numpy()
    assert nuv.equal(np.zeros(2, "complex64"), 1.5).numpy().tolist() == [False, False]


def test_compressed_operands_and_broadcasting():
    a = np.arange(12, dtype="int32").reshape(3, 4)
    packed = nuv.compact(a, params={"block_shape": [2, 2]})
    row = np.array([0, 5, 5, 20], dtype="int32")
    np.testing.assert_array_equal(nuv.less(packed, row).numpy(), a < row)
    np.testing.assert_array_equal(nuv.minimum(packed, nuv.compact(row))[1:3], np.minimum(a, row)[1:3])
    assert nuv.greater(np.zeros((3, 1)), np.zeros(4)).shape == (3, 4)
    with pytest.raises(RuntimeError) as info:
        nuv.equal(np.zeros(3), np.zeros(4))
    assert str(info.value) == "operands could not be broadcast together"


@pytest.mark.parametrize(
    "op, a, b, names",
    [
        ("less", np.ones(2, "complex64"), 1, "Complex<f32>, int"),
        ("maximum", 1j, 1.0, "Complex, float"),
        ("minimum", np.ones(2, "complex128"), np.ones(2, "float32"), "Complex<f64>, f32"),
    ],
)
def test_unsupported_operands(op, a, b, names):
    with pytest.raises(RuntimeError) as info:
        getattr(nuv, op)(a, b)
    assert str(info.value) == f"Op {op} does not support operands with dtypes [{names}]"


@pytest.mark.parametrize(
    "name, summary",
    [
        ("equal", "Element-wise equality test (`a == b`)."),
        ("not_equal", "Element-wise inequality test (`a != b`)."),
        ("less", "Element-wise less-than test (`a < b`)."),
        ("less_equal", "Element-wise less-than-or-equal test (`a <= b`)."),
        ("greater", "Element-wise greater-than test (`a > b`)."),
        ("greater_equal", "Element-wise greater-than-or-equal test (`a >= b`)."),
        ("maximum", "Element-wise maximum of two arrays."),
        ("minimum", "Element-wise minimum of two arrays."),
    ],
)
def test_signatures(name, summary):
    function = getattr(nuv, name)
    assert function.__text_signature__ == "(a, b)"
    assert function.__doc__.splitlines()[0] == summary
    np.testing.assert_array_equal(function(b=2, a=np.arange(4)).numpy(),
                                  function(np.arange(4), 2).numpy())
    with pytest.raises(TypeError):
        function(np.arange(4))


needs_richcompare = pytest.mark.skipif("__lt__" not in nuv.Array.__dict__,
                                       reason="Array comparisons not wired yet")


@needs_richcompare
def test_operators_return_lazy_bool_arrays():
    a = nuv.asarray(np.array([1, 2, 3], "int16"))
    for result, expected in [
        (a < 2, [True, False, False]),
        (a <= 2, [True, True, False]),
        (a == 2, [False, True, False]),
        (a != 2, [True, False, True]),
        (a > 2, [False, False, True]),
        (a >= 2, [False, True, True]),
        (2 < a, [False, False, True]),  # reflected: a > 2
    ]:
        assert isinstance(result, nuv.Array)
        np.testing.assert_array_equal(result.numpy(), expected)
    # The conversion error of `equal`: None becomes an object array, whose
    # dtype has no element type.
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a == None  # noqa: E711
