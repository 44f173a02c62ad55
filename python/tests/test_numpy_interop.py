"""NumPy meeting Array: truth values, conversion by numpy.asarray / numpy.array,
and ndarray operators deferring to Array's reflected ones, each against what
NumPy itself does with the same values."""

import io
import operator

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, random_array, same_bits

NUMPY_2 = np.lib.NumpyVersion(np.__version__) >= "2.0.0"
AMBIGUOUS = ("The truth value of an array with more than one element is ambiguous. "
             "Use a.any() or a.all()")
EMPTY = ("The truth value of an empty array is ambiguous. "
         "Use `array.size > 0` to check that an array is not empty.")


@pytest.fixture
def pair():
    x = np.arange(24.0).reshape(4, 6)
    return x, nuv.compact(x)


# The idioms a new user tries first, each against NumPy's own answer.
def test_numpy_functions_see_the_values(pair):
    x, a = pair
    assert not np.allclose(a, x + 100) and not np.allclose(x, x + 100)
    assert np.array_equal(np.isclose(a, x + 100), np.isclose(x, x + 100))
    assert np.allclose(a, x)
    converted = np.asarray(a)
    assert type(converted) is np.ndarray and same_bits(converted, x)
    buffer = io.BytesIO()
    np.save(buffer, a)
    buffer.seek(0)
    assert same_bits(np.load(buffer), x)


def test_comparison_truth_raises_as_numpy(pair):
    x, a = pair
    with pytest.raises(ValueError) as theirs:
        bool(x > 100)
    with pytest.raises(ValueError) as ours:
        bool(a > 100)
    assert ours.value.args == theirs.value.args == (AMBIGUOUS,)


def test_ndarray_on_the_left_gives_a_lazy_array(pair):
    x, a = pair
    result = x + a
    assert type(result) is nuv.Array
    assert same_bits(result.numpy(), x + x)


def test_truth_of_a_reduction_is_its_value(pair):
    x, a = pair
    assert bool(a.sum() > 0) is bool(x.sum() > 0) is True
    assert bool(a.min() > 0) is bool(x.min() > 0) is False


@pytest.mark.parametrize(
    "value",
    [0.0, 1.0, -0.0, np.nan, 0j, 1j, True, False, 0, 7, np.uint8(0), np.float16(0.5)],
    ids=repr,
)
def test_truth_of_one_element(value):
    expected = bool(np.asarray(value))
    for a in (nuv.asarray(value), nuv.asarray([value]), nuv.asarray([[value]]),
              nuv.compact(np.full((1, 1, 1), value))):
        assert bool(a) is expected
    # A lazy tree is evaluated for its one element.
    lazy = nuv.asarray(np.arange(10.0)) - 3
    assert bool(nuv.slice(lazy, np.s_[3:4])) is False
    assert bool(nuv.slice(lazy, np.s_[4:5])) is True


@pytest.mark.parametrize("shape", [(2,), (2, 1), (1, 3), (4, 6)])
def test_truth_of_several_elements_is_ambiguous(shape):
    x = np.ones(shape)
    with pytest.raises(ValueError) as theirs:
        bool(x)
    with pytest.raises(ValueError) as ours:
        bool(nuv.asarray(x))
    assert ours.value.args == theirs.value.args


@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 1)])
def test_truth_of_an_empty_array_raises_as_numpy_2(shape):
    with pytest.raises(ValueError) as ours:
        bool(nuv.asarray(np.zeros(shape)))
    assert ours.value.args == (EMPTY,)
    if NUMPY_2:
        with pytest.raises(ValueError) as theirs:
            bool(np.zeros(shape))
        assert ours.value.args == theirs.value.args


# numpy.asarray over every element-type family, structs included.
STRUCTS = [
    np.dtype([("a", "<i4"), ("b", "<f8")], align=True),
    np.dtype([("a", "u1"), ("b", "<i2"), ("c", "<c8")]),
    np.dtype([("p", "<f4", (2, 3)), ("q", "?")]),
    np.dtype([("outer", [("x", "<i8"), ("y", "<u2")]), ("z", "<f2")]),
]


def struct_values(dtype, shape):
    raw = np.random.default_rng(3).integers(0, 256, size=(*shape, dtype.itemsize), dtype=np.uint8)
    values = raw.view(dtype).reshape(shape)
    # Bool fields must hold 0 or 1 to be valid.
    for name in dtype.names:
        if dtype[name].kind == "b":
            values[name] = values[name].view(np.uint8) & 1
    return values


def same_values(got, expected):
    """Bit-exact field by field: the padding of an aligned struct holds no value, and
    NumPy 1.x does not keep it when it copies."""
    if expected.dtype.names is None:
        return same_bits(got, expected)
    return got.dtype == expected.dtype and all(
        same_values(got[name], expected[name]) for name in expected.dtype.names)


@pytest.mark.parametrize(
    "make",
    [*(lambda shape, d=d: random_array(d, shape) for d, _ in SCALAR_DTYPES),
     *(lambda shape, d=d: struct_values(d, shape) for d in STRUCTS)],
    ids=[d for d, _ in SCALAR_DTYPES] + [f"struct{i}" for i in range(len(STRUCTS))],
)
@pytest.mark.parametrize("shape", [(5, 7), (), (0, 3)])
def test_asarray_and_array_give_the_values(make, shape):
    x = make(shape)
    for a in (nuv.asarray(x), nuv.compact(x)):
        for converted in (np.asarray(a), np.array(a), a.__array__(), a.__array__(None, True)):
            assert type(converted) is np.ndarray
            assert same_values(converted, x)
        if x.dtype.names is None:
            wide = np.complex128 if x.dtype.kind == "c" else np.float64
            assert same_bits(np.array(a, dtype=wide), x.astype(wide))


def test_conversion_is_a_fresh_copy():
    x = np.arange(6.0)
    a = nuv.asarray(x)
    converted = np.asarray(a)
    converted[:] = -1
    assert x[0] == 0.0 and a[0] == 0.0
    assert converted.flags.writeable and converted.flags.owndata


def test_conversion_casts_to_the_asked_dtype():
    a = nuv.asarray(np.array([1.7, -2.5, 300.0]))
    for dtype in ("float32", np.int16, np.dtype("complex64")):
        expected = np.array([1.7, -2.5, 300.0]).astype(dtype)
        assert same_bits(np.asarray(a, dtype=dtype), expected)
        assert same_bits(a.__array__(dtype), expected)


def test_copy_false_cannot_be_honoured():
    a = nuv.asarray(np.arange(3))
    with pytest.raises(ValueError, match="Unable to avoid copy"):
        a.__array__(copy=False)
    if NUMPY_2:
        with pytest.raises(ValueError, match="Unable to avoid copy"):
            np.array(a, copy=False)


def test_conversion_errors_pass_through():
    a = nuv.asarray(np.arange(3))
    with pytest.raises(TypeError):
        a.__array__("not a dtype")
    with pytest.raises(TypeError):
        a.__array__(None, None, None)


# Every reflected operator: an ndarray (or NumPy scalar) on the left defers to
# Array, which computes what the nuv function computes with that operand order.
REFLECTED = [
    (operator.add, nuv.add), (operator.sub, nuv.subtract), (operator.mul, nuv.multiply),
    (operator.truediv, nuv.divide), (operator.floordiv, nuv.floor_divide),
    (operator.pow, nuv.power), (operator.lshift, nuv.bitwise_left_shift),
    (operator.and_, nuv.bitwise_and), (operator.xor, nuv.bitwise_xor),
    (operator.or_, nuv.bitwise_or), (operator.lt, nuv.less), (operator.le, nuv.less_equal),
    (operator.eq, nuv.equal), (operator.ne, nuv.not_equal), (operator.gt, nuv.greater),
    (operator.ge, nuv.greater_equal),
]


@pytest.mark.parametrize("op, function", REFLECTED, ids=[op.__name__ for op, _ in REFLECTED])
@pytest.mark.parametrize("left_kind", ["ndarray", "numpy scalar"])
def test_ndarray_operators_defer_to_array(op, function, left_kind):
    # Positive values and small counts, where nuv's rules and NumPy's agree.
    x = np.arange(1, 13, dtype=np.int32).reshape(3, 4) % 5 + 1
    y = np.arange(12, dtype=np.int32).reshape(3, 4) % 3 + 1
    left = x if left_kind == "ndarray" else np.int32(3)
    a = nuv.compact(y)
    result = op(left, a)
    assert type(result) is nuv.Array
    expected = function(left, a)
    assert same_bits(result.numpy(), expected.numpy())
    assert np.array_equal(result.numpy(), op(left, y))


def test_ufuncs_and_unsupported_operators_refuse_arrays(pair):
    x, a = pair
    with pytest.raises(TypeError, match="does not support ufuncs"):
        np.sin(a)
    with pytest.raises(TypeError):
        np.arange(3) >> nuv.asarray(np.arange(3))
    y = x.copy()
    with pytest.raises(TypeError):
        y += a  # NumPy refuses to write an Array into an ndarray in place
    assert same_bits(y, x)
