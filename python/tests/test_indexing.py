"""Basic indexing and numpy(index): regions, dropped axes, every refusal."""

import collections

import numpy as np
import pytest

import nuv
from conftest import random_array, same_bits

SHAPES = {"3x4": (3, 4), "2x3x4": (2, 3, 4), "4": (4,), "0": (0,), "scalar": (), "3": (3,)}
Pair = collections.namedtuple("Pair", "first second")

# (shape, index, the equivalent NumPy index where it differs)
VALID = [
    ("3x4", 1, None), ("3x4", -1, None), ("3x4", (1, 2), None), ("3x4", (-3, -4), None),
    ("3x4", (slice(None), slice(1, 3)), None), ("3x4", Ellipsis, None), ("3x4", (), None),
    ("3x4", (Ellipsis, 0), None), ("3x4", (0, Ellipsis), None), ("3x4", np.int64(2), 2),
    ("3x4", (np.uint8(1), slice(np.int32(1), None)), None),
    ("3x4", slice(0, 0), None),
    ("2x3x4", (Ellipsis, 0), None), ("2x3x4", (0, Ellipsis), None),
    ("2x3x4", (1, Ellipsis, 2, 3), None), ("2x3x4", (slice(None), 1), None),
    ("2x3x4", Pair(1, slice(1, 3)), (1, slice(1, 3))), ("2x3x4", (1, 2), None),
    ("4", slice(1, 3), None), ("4", slice(-3, -1), None), ("4", slice(None), None),
    ("4", slice(3, None), None), ("4", slice(2, 2), None), ("4", slice(None, None, 1), None),
    ("4", slice(-4, 4), None), ("4", slice(0, -4), None),
    ("0", Ellipsis, None), ("0", (), None),
    ("scalar", (), None), ("scalar", Ellipsis, None),
]


@pytest.fixture(params=["view", "compressed"])
def source(request):
    def make(shape):
        x = random_array("float64", SHAPES[shape], seed=len(shape))
        a = nuv.asarray(x) if request.param == "view" else nuv.compact(x)
        return x, a
    return make


@pytest.mark.parametrize("shape, index, numpy_index", VALID)
def test_valid_indices_match_numpy(source, shape, index, numpy_index):
    x, a = source(shape)
    expected = x[index if numpy_index is None else numpy_index]
    for out in (a[index], a.numpy(index)):
        assert isinstance(out, np.ndarray)
        assert out.flags.c_contiguous and out.flags.writeable
        assert out.dtype is a.dtype
        assert same_bits(out, expected)


def test_absent_index_reads_everything(source):
    for shape in SHAPES:
        x, a = source(shape)
        assert same_bits(a.numpy(), x)
        assert same_bits(a.numpy(None), x)
        assert same_bits(a.numpy(index=None), x)


def test_results_are_independent_of_the_array():
    x = np.arange(12.0).reshape(3, 4)
    a = nuv.asarray(x)
    row = a[1]
    row[:] = -1
    assert x[1, 0] == 4.0 and a[1, 0] == 4.0


TYPE_MESSAGE = "only integers, slices (`:`), and ellipsis (`...`) are valid indices"

ERRORS = [
    ("3", -4, IndexError, "index -4 is out of bounds for axis 0 with size 3"),
    ("3", 3, IndexError, "index 3 is out of bounds for axis 0 with size 3"),
    ("3x4", (0, 4), IndexError, "index 4 is out of bounds for axis 1 with size 4"),
    ("3x4", 2.0, TypeError, TYPE_MESSAGE),
    ("3x4", [0, 1], TypeError, TYPE_MESSAGE),
    ("3x4", None, TypeError, TYPE_MESSAGE),
    ("3x4", (1, (2,)), TypeError, TYPE_MESSAGE),
    ("3x4", "x", TypeError, TYPE_MESSAGE),
    ("3x4", 2**70, TypeError, TYPE_MESSAGE),
    ("3x4", np.array([1, 2]), TypeError, TYPE_MESSAGE),
    # NumPy reads a bool as a mask that adds an axis, never as the position 0 or 1.
    ("3x4", True, TypeError, TYPE_MESSAGE),
    ("3x4", False, TypeError, TYPE_MESSAGE),
    ("3x4", np.True_, TypeError, TYPE_MESSAGE),
    ("3x4", (0, True), TypeError, TYPE_MESSAGE),
    # The interpreter's own conversion errors pass unchanged (their text varies by version).
    ("3x4", slice(2**70, None), OverflowError, None),
    ("3x4", slice(1.5, None), TypeError, "'float' object cannot be interpreted as an integer"),
    ("4", slice(4, None), IndexError, "slice start 4 is out of bounds for axis 0 with size 4"),
    ("4", slice(4, 4), IndexError, "slice start 4 is out of bounds for axis 0 with size 4"),
    ("4", slice(-5, None), IndexError, "slice start -5 is out of bounds for axis 0 with size 4"),
    ("4", slice(None, 5), IndexError, "slice stop 5 is out of bounds for axis 0 with size 4"),
    ("4", slice(None, -5), IndexError, "slice stop -5 is out of bounds for axis 0 with size 4"),
    ("4", slice(3, 1), IndexError, "slice start 3 must be <= stop 1 for axis 0"),
    ("4", slice(-1, -2), IndexError, "slice start -1 must be <= stop -2 for axis 0"),
    ("0", slice(None), IndexError, "slice start 0 is out of bounds for axis 0 with size 0"),
    ("4", slice(None, None, 2), ValueError, "slice step must be 1"),
    ("4", slice(None, None, -1), ValueError, "slice step must be 1"),
    ("0", slice(None, None, 2), ValueError, "slice step must be 1"),
    ("4", (Ellipsis, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')"),
    ("4", (0, 0), IndexError,
     "too many indices for array: array is 1-dimensional, but 2 were indexed"),
    ("scalar", 0, IndexError,
     "too many indices for array: array is 0-dimensional, but 1 were indexed"),
    ("2x3x4", (0, Ellipsis, 0, 0, 0), IndexError,
     "too many indices for array: array is 3-dimensional, but 4 were indexed"),
    # Every item is classified before counting, and counting comes before bounds.
    ("4", (slice(None, None, 2), "x"), TypeError, TYPE_MESSAGE),
    ("4", (slice(None, None, 2), Ellipsis, Ellipsis), IndexError,
     "an index can only have a single ellipsis ('...')"),
    ("3x4", (5, slice(None, None, 2)), IndexError,
     "index 5 is out of bounds for axis 0 with size 3"),
    ("3x4", (slice(None, None, 2), 5), ValueError, "slice step must be 1"),
]


@pytest.mark.parametrize("shape, index, exception, message", ERRORS)
def test_index_errors(source, shape, index, exception, message):
    _, a = source(shape)
    with pytest.raises(exception) as info:
        a[index]
    if message is not None:
        assert info.value.args == (message,)
    if index is not None:
        with pytest.raises(exception):
            a.numpy(index)


def test_every_region_of_a_small_array():
    x = random_array("int32", (5, 4), seed=9)
    a = nuv.compact(x, params={"block_shape": [2, 3]})
    for i0 in range(5):
        for i1 in range(i0, 6):
            for j0 in range(4):
                for j1 in range(j0, 5):
                    assert same_bits(a[i0:i1, j0:j1], x[i0:i1, j0:j1])
            assert same_bits(a[i0, :], x[i0, :])
