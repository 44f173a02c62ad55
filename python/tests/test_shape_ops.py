"""Shape operations against NumPy: results, shortcuts that return the input,
argument handling and the exact error types and texts."""

import inspect

import numpy as np
import pytest

import nuv
from conftest import random_array, read_in_pieces, same_bits


def base(shape, dtype="int32"):
    return np.arange(int(np.prod(shape)), dtype=dtype).reshape(shape)


def compressed(shape, dtype="int32"):
    """The same values as base(), compressed in small blocks."""
    block = [max(1, (e + 1) // 2) for e in shape]
    return nuv.compact(base(shape, dtype), params={"block_shape": block})


# The Array methods and the T property are registered by the class; until
# then their tests are skipped.
needs_methods = pytest.mark.skipif(not hasattr(nuv.Array, "reshape"),
                                   reason="Array shape methods not registered")

SOURCES = [pytest.param(base, id="numpy"), pytest.param(compressed, id="compressed")]


def check(result, expected):
    assert isinstance(result, nuv.Array)
    assert result.shape == expected.shape
    got = result.numpy()
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


# ---- results against NumPy, for NumPy and compressed inputs

CASES = [
    # (shape, nuv call, NumPy reference)
    ((1, 3), lambda a: nuv.broadcast(a, [2, 3]), lambda x: np.broadcast_to(x, (2, 3))),
    ((1, 3), lambda a: nuv.broadcast(a, [4, -1]), lambda x: np.broadcast_to(x, (4, 3))),
    ((3, 1, 2), lambda a: nuv.broadcast(a, (3, 0, 2)), lambda x: np.broadcast_to(x, (3, 0, 2))),
    ((), lambda a: nuv.broadcast(a, []), lambda x: x),
    ((6,), lambda a: nuv.reshape(a, [2, -1]), lambda x: x.reshape(2, 3)),
    ((2, 3, 4), lambda a: nuv.reshape(a, (4, 6)), lambda x: x.reshape(4, 6)),
    ((2, 3, 4), lambda a: nuv.reshape(a, -1), lambda x: x.reshape(-1)),
    ((4, 1, 6), lambda a: nuv.reshape(a, [4, 6]), lambda x: x.reshape(4, 6)),
    ((6, 4), lambda a: nuv.reshape(a, [2, 3, 4]), lambda x: x.reshape(2, 3, 4)),
    ((1,), lambda a: nuv.reshape(a, []), lambda x: x.reshape(())),
    ((0, 3), lambda a: nuv.reshape(a, [3, 0]), lambda x: x.reshape(3, 0)),
    ((2, 3), lambda a: nuv.flatten(a), lambda x: x.reshape(-1)),
    ((), lambda a: nuv.flatten(a), lambda x: x.reshape(1)),
    ((2, 3), lambda a: nuv.permute_axes(a, [1, 0]), lambda x: x.T),
    ((2, 3, 4), lambda a: nuv.permute_axes(a), lambda x: x.transpose()),
    ((2, 3, 4), lambda a: nuv.permute_axes(a, (2, 0, 1)), lambda x: x.transpose(2, 0, 1)),
    ((3,), lambda a: nuv.insert_axis(a, [0, 2]), lambda x: np.expand_dims(x, (0, 2))),
    ((3,), lambda a: nuv.insert_axis(a, [-1, 0]), lambda x: np.expand_dims(x, (-1, 0))),
    ((2, 3), lambda a: nuv.unsqueeze(a, 1), lambda x: np.expand_dims(x, 1)),
    ((), lambda a: nuv.insert_axis(a, [0, 1]), lambda x: x.reshape(1, 1)),
    ((1, 3, 1), lambda a: nuv.remove_axis(a, [2, 0]), lambda x: x.reshape(3)),
    ((1, 3, 1), lambda a: nuv.remove_axis(a, -1), lambda x: np.squeeze(x, -1)),
    ((1, 3, 1), lambda a: nuv.squeeze(a), lambda x: np.squeeze(x)),
    ((1, 1), lambda a: nuv.squeeze(a), lambda x: np.squeeze(x)),
    ((1, 3, 1), lambda a: nuv.squeeze(a, 0), lambda x: np.squeeze(x, 0)),
    ((5,), lambda a: nuv.roll(a, 2), lambda x: np.roll(x, 2)),
    ((5,), lambda a: nuv.roll(a, -1), lambda x: np.roll(x, -1)),
    ((5,), lambda a: nuv.roll(a, 5), lambda x: x),
    ((2, 3), lambda a: nuv.roll(a, 1, 0), lambda x: np.roll(x, 1, 0)),
    ((2, 3), lambda a: nuv.roll(a, 7, axis=-1), lambda x: np.roll(x, 7, -1)),
    ((0, 3), lambda a: nuv.roll(a, 3, 0), lambda x: x),
    ((2, 3), lambda a: nuv.flip(a), lambda x: np.flip(x)),
    ((2, 3), lambda a: nuv.flip(a, 0), lambda x: np.flip(x, 0)),
    ((2, 3, 4), lambda a: nuv.flip(a, [-1, 0]), lambda x: np.flip(x, (-1, 0))),
    ((3,), lambda a: nuv.tile(a, 2), lambda x: np.tile(x, 2)),
    ((2, 3), lambda a: nuv.tile(a, 3, 1), lambda x: np.tile(x, (1, 3))),
    ((2, 3), lambda a: nuv.tile(a, 0, axis=0), lambda x: x[:0]),
    ((3,), lambda a: nuv.repeat(a, 2, None), lambda x: np.repeat(x, 2)),
    ((2, 3), lambda a: nuv.repeat(a, 2, axis=-1), lambda x: np.repeat(x, 2, -1)),
    ((2, 3), lambda a: nuv.repeat(a, 3, 0), lambda x: np.repeat(x, 3, 0)),
    ((3, 4), lambda a: nuv.slice(a, 1), lambda x: x[1]),
    ((3, 4), lambda a: nuv.slice(a, (slice(0, 2), slice(1, 3))), lambda x: x[0:2, 1:3]),
    ((3, 4), lambda a: nuv.slice(a, (..., 2)), lambda x: x[..., 2]),
    ((3, 4), lambda a: nuv.slice(a, ...), lambda x: x),
    ((2, 3, 4), lambda a: nuv.slice(a, (1, ..., -1)), lambda x: x[1, ..., -1]),
    ((), lambda a: nuv.slice(a, ()), lambda x: x),
    ((0,), lambda a: nuv.slice(a, ...), lambda x: x),
    ((2, 3), lambda a: nuv.concatenate([a, a], axis=1), lambda x: np.concatenate([x, x], 1)),
    ((2, 3), lambda a: nuv.stack([a, a, a]), lambda x: np.stack([x, x, x])),
    ((2, 3), lambda a: nuv.stack([a, a], axis=-1), lambda x: np.stack([x, x], -1)),
    ((2, 3), lambda a: nuv.stack([a]), lambda x: np.stack([x])),
    ((2, 3), lambda a: nuv.stack([a], axis=2), lambda x: np.stack([x], 2)),
    ((), lambda a: nuv.stack([a, a]), lambda x: np.stack([x, x])),
]


@pytest.mark.parametrize("make", SOURCES)
@pytest.mark.parametrize("shape, call, reference", CASES)
def test_matches_numpy(make, shape, call, reference):
    check(call(make(shape)), reference(base(shape)))


@pytest.mark.parametrize("make", SOURCES)
def test_every_region_of_a_pipeline(make):
    x = base((6, 4, 5))
    a = make((6, 4, 5))
    lazy = nuv.roll(nuv.flip(nuv.tile(nuv.reshape(nuv.permute_axes(
        nuv.slice(a, (slice(1, 5), ..., slice(1, 4))), [2, 0, 1]), [3, 2, 8]), 2, 1), [0, 2]),
        3, 2)
    want = np.roll(np.flip(np.tile(x[1:5, :, 1:4].transpose(2, 0, 1).reshape(3, 2, 8),
                                   (1, 2, 1)), (0, 2)), 3, 2)
    check(lazy, want)
    for i in range(3):
        for j in range(0, 4, 3):
            np.testing.assert_array_equal(lazy[i, j:, 2:7], want[i, j:, 2:7])
    # Compacting realigns the storage; the values stay.
    np.testing.assert_array_equal(lazy.compact().numpy(), want)


def test_mixed_joins_and_dtypes():
    a = base((2, 3))
    b = compressed((1, 3))
    check(nuv.concatenate([a, b, np.zeros((0, 3), "int32"), a]),
          np.concatenate([a, base((1, 3)), a]))
    check(nuv.concatenate([[1.5, 2.5], np.array([3.0])]), np.array([1.5, 2.5, 3.0]))
    for dtype in ["bool", "float16", "complex128", "uint64"]:
        x = base((2, 3), "int64").astype(dtype)
        check(nuv.stack([x, x], 1), np.stack([x, x], 1))
        check(nuv.flip(nuv.permute_axes(x)), np.flip(x.T))


def test_eight_dimensions():
    shape = (2, 1, 2, 1, 3, 1, 2, 2)
    x = base(shape)
    a = compressed(shape)
    check(nuv.permute_axes(a), x.T)
    check(nuv.flip(a), np.flip(x))
    check(nuv.broadcast(a, [2, 3, 2, 2, 3, 1, 2, 2]), np.broadcast_to(x, (2, 3, 2, 2, 3, 1, 2, 2)))
    check(nuv.roll(a, -1, 4), np.roll(x, -1, 4))
    check(nuv.squeeze(a), np.squeeze(x))
    check(nuv.insert_axis(nuv.squeeze(a), [1, 2, 3]), np.expand_dims(np.squeeze(x), (1, 2, 3)))
    check(nuv.reshape(a, [1, 2, 2, 1, 3, 2, 1, 2]), x.reshape(1, 2, 2, 1, 3, 2, 1, 2))
    seven = base((2, 1, 2, 3, 1, 2, 2))
    check(nuv.tile(seven, 2, 3), np.tile(seven, (1, 1, 1, 2, 1, 1, 1)))
    check(nuv.repeat(seven, 3, 6), np.repeat(seven, 3, 6))
    check(nuv.stack([seven, seven], 7), np.stack([seven, seven], 7))


# ---- shortcuts: the very input comes back, or a new Array on the same node

def test_shortcuts_return_the_input_object():
    a = nuv.asarray(base((2, 3)))
    one = nuv.asarray(base((3,)))
    same = [
        nuv.insert_axis(a, []), nuv.unsqueeze(a, []), nuv.remove_axis(a, []), nuv.squeeze(a),
        nuv.broadcast(a, [2, 3]), nuv.broadcast(a, [-1, -1]), nuv.tile(a, 1, 0),
        nuv.repeat(a, 1, 1), nuv.permute_axes(a, [0, 1]), nuv.roll(a, 0, 1), nuv.flip(a, []),
        nuv.concatenate([a]), nuv.concatenate([a], axis=-1),
    ]
    for result in same:
        assert result is a
    assert nuv.permute_axes(one) is one
    assert nuv.roll(one, 0) is one
    assert nuv.repeat(one, 1, None) is one
    scalar = nuv.asarray(np.int8(3))
    assert nuv.permute_axes(scalar) is scalar
    assert nuv.squeeze(scalar) is scalar
    assert nuv.flip(scalar) is scalar
    eight = nuv.asarray(base((1,) * 8))
    assert nuv.tile(eight, 1, 0) is eight
    assert nuv.repeat(eight, 1, 0) is eight


def test_reshape_to_the_same_shape_is_a_new_array():
    a = nuv.asarray(base((2, 3)))
    b = nuv.reshape(a, [2, 3])
    assert b is not a and b.shape == a.shape
    f = nuv.flatten(nuv.asarray(base((4,))))
    assert f.shape == (4,)
    np.testing.assert_array_equal(f.numpy(), base((4,)))


def test_numpy_inputs_are_converted():
    x = base((3,))
    r = nuv.concatenate([x])
    assert isinstance(r, nuv.Array)
    check(r, x)
    check(nuv.squeeze([[1, 2, 3]]), np.array([1, 2, 3]))
    check(nuv.flip(np.float32(2.5)), np.array(2.5, "float32"))


# ---- methods and the T property

@needs_methods
def test_method_shortcuts_return_the_array_itself():
    a = nuv.asarray(base((2, 3)))
    for result in [a.squeeze(), a.tile(1, 0), a.flip([]), a.permute_axes([0, 1]), a.roll(0, 1),
                   a.broadcast([-1, 3]), a.insert_axis([]), a.remove_axis([])]:
        assert result is a
    one = nuv.asarray(base((3,)))
    assert one.T is one
    scalar = nuv.asarray(np.int8(3))
    assert scalar.T is scalar


@needs_methods
def test_methods_forward():
    x = base((2, 1, 3))
    a = nuv.asarray(x)
    check(a.reshape([3, 2]), x.reshape(3, 2))
    check(a.flatten(), x.reshape(-1))
    check(a.permute_axes([2, 0, 1]), x.transpose(2, 0, 1))
    check(a.T, x.T)
    check(a.broadcast([2, 4, 3]), np.broadcast_to(x, (2, 4, 3)))
    check(a.slice((0, ..., 1)), x[0, ..., 1])
    check(a.squeeze(), np.squeeze(x))
    check(a.unsqueeze(0), np.expand_dims(x, 0))
    check(a.insert_axis(-1), np.expand_dims(x, -1))
    check(a.remove_axis(1), np.squeeze(x, 1))
    check(a.repeat(2, 2), np.repeat(x, 2, 2))
    check(a.tile(2, 0), np.tile(x, (2, 1, 1)))
    check(a.roll(1, axis=2), np.roll(x, 1, 2))
    check(a.flip(), np.flip(x))
    check(nuv.asarray(base((3,))).repeat(2, None), np.repeat(base((3,)), 2))


@pytest.mark.parametrize("function, signature", [
    (nuv.broadcast, "(array, shape)"), (nuv.concatenate, "(arrays, axis=0)"),
    (nuv.flatten, "(array)"), (nuv.flip, "(array, axis=None)"),
    (nuv.insert_axis, "(array, axis)"), (nuv.permute_axes, "(array, axes=None)"),
    (nuv.remove_axis, "(array, axis)"), (nuv.repeat, "(array, repeats, axis)"),
    (nuv.reshape, "(array, shape)"), (nuv.roll, "(array, shift, axis=None)"),
    (nuv.slice, "(array, index)"), (nuv.squeeze, "(array, axis=None)"),
    (nuv.stack, "(arrays, axis=0)"), (nuv.tile, "(array, repeats, axis=None)"),
    (nuv.unsqueeze, "(array, axis)"),
])
def test_text_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "nuv"
    assert function.__doc__.strip()


@needs_methods
@pytest.mark.parametrize("method, signature", [
    ("reshape", "(self, /, shape)"), ("flatten", "(self, /)"),
    ("permute_axes", "(self, /, axes=None)"), ("broadcast", "(self, /, shape)"),
    ("slice", "(self, /, index)"), ("squeeze", "(self, /, axis=None)"),
    ("unsqueeze", "(self, /, axis)"), ("insert_axis", "(self, /, axis)"),
    ("remove_axis", "(self, /, axis)"), ("repeat", "(self, /, repeats, axis)"),
    ("tile", "(self, /, repeats, axis=None)"), ("roll", "(self, /, shift, axis=None)"),
    ("flip", "(self, /, axis=None)"),
])
def test_method_text_signatures(method, signature):
    assert str(inspect.signature(getattr(nuv.Array, method))) == signature



# ---- errors: exact types and texts

A23 = base((2, 3))
A8 = base((1,) * 8)

ERRORS = [
    # insert_axis / unsqueeze
    (lambda: nuv.insert_axis(base((3,)), [0, 0]), ValueError,
     "repeated axis 0 in `axis` argument to insert_axis"),
    (lambda: nuv.unsqueeze(base((3,)), [0, -3]), ValueError,
     "repeated axis 0 in `axis` argument to insert_axis"),
    (lambda: nuv.insert_axis(base((3,)), 3), ValueError,
     "axis 3 is out of bounds for array of dimension 2"),
    (lambda: nuv.insert_axis(A8, 0), RuntimeError, "Too many dimensions: 9 (max=8)"),
    # remove_axis / squeeze
    (lambda: nuv.remove_axis(np.int8(1), 0), ValueError,
     "axis 0 is out of bounds for array of dimension 0"),
    (lambda: nuv.remove_axis(base((1, 3, 1)), [0, 0]), RuntimeError, "duplicate axis 0"),
    (lambda: nuv.remove_axis(base((1, 3, 1)), 1), RuntimeError,
     "cannot remove axis 1 with size 3 (only size-1 axes can be removed)"),
    (lambda: nuv.squeeze(base((1, 3, 1)), [0, -3]), RuntimeError, "duplicate axis 0"),
    # broadcast
    (lambda: nuv.broadcast(base((1, 3)), [3]), ValueError,
     "Cannot broadcast array of shape [1, 3] to shape [3]: different number of dimensions"),
    (lambda: nuv.broadcast(base((1, 3)), [1, -1, 3]), ValueError,
     "Cannot broadcast array of shape [1, 3] to shape [1, -1, 3]: different number of dimensions"),
    (lambda: nuv.broadcast(base((1, 3)), [-2, 3]), ValueError,
     "Invalid broadcast shape dimension: expected non-negative or -1, got -2"),
    (lambda: nuv.broadcast(base((0, 3)), [2, 3]), RuntimeError,
     "cannot broadcast dim 0 from length 0 to length 2"),
    # reshape
    (lambda: nuv.reshape(A23, [-1, -1]), ValueError, "Only one dimension can be inferred (-1)"),
    (lambda: nuv.reshape(A23, [-2, -1, -1]), ValueError, "shape must be non negative or -1"),
    (lambda: nuv.reshape(A23, [-1, -3]), ValueError, "shape must be non negative or -1"),
    (lambda: nuv.reshape(base((0,)), [-1]), ValueError, "Cannot infer dimension size"),
    (lambda: nuv.reshape(A23, [0, -1]), ValueError, "Cannot infer dimension size"),
    (lambda: nuv.reshape(A23, [4, -1]), ValueError, "Cannot infer dimension size"),
    (lambda: nuv.reshape(A23, [1] * 9), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: nuv.reshape(A23, [4, 2]), RuntimeError,
     "cannot reshape array of shape [2, 3] into shape [4, 2]"),
    (lambda: nuv.reshape(base((0,)), [2**32, 2**32, 0]), RuntimeError,
     "cannot reshape array of shape [0] into shape [4294967296, 4294967296, 0]"),
    # concatenate / stack
    (lambda: nuv.concatenate([]), ValueError, "arrays must contain at least one array"),
    (lambda: nuv.stack([]), ValueError, "arrays must contain at least one array"),
    (lambda: nuv.concatenate([A23, base((3,))]), ValueError,
     "All arrays must have the same number of dimensions"),
    (lambda: nuv.stack([A23, base((3,))]), ValueError,
     "All arrays must have the same number of dimensions"),
    (lambda: nuv.concatenate([A23], axis=2), ValueError,
     "axis 2 is out of bounds for array of dimension 2"),
    (lambda: nuv.concatenate([np.int8(1), np.int8(2)]), ValueError,
     "axis 0 is out of bounds for array of dimension 0"),
    (lambda: nuv.stack([A23, A23], axis=-4), ValueError,
     "axis -4 is out of bounds for array of dimension 3"),
    (lambda: nuv.concatenate([base((2, 3)), base((1, 3)), base((2, 4))]), RuntimeError,
     "cannot stack arrays of different shapes: [3, 3] != [2, 4]"),
    (lambda: nuv.concatenate([base((2,), "int32"), base((2,), "float64")]), RuntimeError,
     "cannot stack arrays of different dtypes: i32 != f64"),
    (lambda: nuv.stack([A23, base((3, 2))]), RuntimeError,
     "cannot stack arrays of different shapes: [2, 3] != [3, 2]"),
    (lambda: nuv.stack([A8]), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: nuv.stack([A8, A8], axis=-1), RuntimeError, "Too many dimensions: 9 (max=8)"),
    # slice
    (lambda: nuv.slice(base((4,)), slice(4, None)), IndexError,
     "slice start 4 is out of bounds for axis 0 with size 4"),
    (lambda: nuv.slice(base((4,)), slice(None, None, 2)), ValueError, "slice step must be 1"),
    (lambda: nuv.slice(base((4,)), None), TypeError,
     "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (lambda: nuv.slice(base((3,)), -4), IndexError,
     "index -4 is out of bounds for axis 0 with size 3"),
    (lambda: nuv.slice(base((3,)), (0, 0)), IndexError,
     "too many indices for array: array is 1-dimensional, but 2 were indexed"),
    # roll / flip
    (lambda: nuv.roll(A23, 1), ValueError, "axis must be specified for arrays with ndim != 1"),
    (lambda: nuv.roll(np.int8(1), 1), ValueError,
     "axis must be specified for arrays with ndim != 1"),
    (lambda: nuv.roll(np.int8(1), 1, 0), ValueError,
     "axis 0 is out of bounds for array of dimension 0"),
    (lambda: nuv.flip(A23, [0, 0]), RuntimeError, "duplicate axis 0 in flip"),
    (lambda: nuv.flip(A23, [0, -2]), RuntimeError, "duplicate axis 0 in flip"),
    (lambda: nuv.flip(A23, 2), ValueError, "axis 2 is out of bounds for array of dimension 2"),
    # tile / repeat
    (lambda: nuv.tile(A23, 2), ValueError, "axis must be specified for arrays with ndim != 1"),
    (lambda: nuv.repeat(A23, 2, None), ValueError,
     "axis must be specified for arrays with ndim != 1"),
    (lambda: nuv.tile(A23, 1, 5), ValueError, "axis 5 is out of bounds for array of dimension 2"),
    (lambda: nuv.tile(A8, 2, 0), RuntimeError,
     "tile requires ndim < NDIM_MAX (8); got 8 (one extra axis is used internally during reads)"),
    (lambda: nuv.repeat(A8, 2, 0), RuntimeError,
     "repeat requires ndim < NDIM_MAX (8); got 8 (one extra axis is used internally during "
     "reads)"),
    (lambda: nuv.tile(nuv.broadcast(base((1,)), [2**62]), 4), RuntimeError,
     "tile overflow: shape[0] (4611686018427387904) * repeats (4) exceeds u64"),
    (lambda: nuv.repeat(nuv.broadcast(base((1,)), [2**62]), 4, 0), RuntimeError,
     "repeat overflow: shape[0] (4611686018427387904) * repeats (4) exceeds u64"),
    # permute_axes
    (lambda: nuv.permute_axes(base((2, 2, 2)), [0, 0, 5]), RuntimeError,
     "duplicate axis 0 in axes [0, 0, 5]"),
    (lambda: nuv.permute_axes(base((2, 2, 2)), [5, 0, 0]), RuntimeError,
     "axis 5 out of bounds for array of ndim 3"),
    (lambda: nuv.permute_axes(base((2, 2, 2)), [0, 1]), RuntimeError,
     "axes length 2 does not match array ndim 3"),
    (lambda: nuv.permute_axes(A23, [1, 1]), RuntimeError, "duplicate axis 1 in axes [1, 1]"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


ARGUMENT_ERRORS = [
    # (call, exception type, parameter named in the note)
    (lambda: nuv.insert_axis(A23, "0"), TypeError, "axis"),
    (lambda: nuv.insert_axis(A23, 1.5), TypeError, "axis"),
    (lambda: nuv.flip(A23, 2**40), TypeError, "axis"),
    (lambda: nuv.reshape(A23, "6"), TypeError, "shape"),
    (lambda: nuv.broadcast(A23, [2, None]), TypeError, "shape"),
    (lambda: nuv.roll(A23, 1.0, 0), TypeError, "shift"),
    (lambda: nuv.roll(A23, 2**64, 0), OverflowError, "shift"),
    (lambda: nuv.roll(A23, 1, axis=2**40), OverflowError, "axis"),
    (lambda: nuv.tile(A23, -1, 0), OverflowError, "repeats"),
    (lambda: nuv.repeat(A23, 2.0, 0), TypeError, "repeats"),
    (lambda: nuv.permute_axes(A23, [1, -1]), OverflowError, "axes"),
    (lambda: nuv.permute_axes(A23, "10"), TypeError, "axes"),
    (lambda: nuv.permute_axes(A23, 1), TypeError, "axes"),
    (lambda: nuv.concatenate(A23.tolist()[0][0]), TypeError, "arrays"),
    (lambda: nuv.concatenate("ab"), TypeError, "arrays"),
    (lambda: nuv.stack([A23], axis=1.0), TypeError, "axis"),
]


@pytest.mark.parametrize("call, error, parameter", ARGUMENT_ERRORS)
def test_argument_conversion_errors(call, error, parameter):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert f"while processing '{parameter}'" in getattr(info.value, "__notes__", [])


def test_item_or_sequence_message_for_a_str_axis():
    with pytest.raises(TypeError) as info:
        nuv.flip(A23, "0")
    text = str(info.value)
    assert text.startswith("failed to extract enum ItemOrSequence ('Item | Sequence')\n- variant Item")
    assert "\n- variant Sequence (Sequence): " in text
    assert info.value.__notes__ == ["axis must be an int or a sequence of ints, got str.",
                                    "while processing 'axis'"]


def test_missing_arguments():
    with pytest.raises(TypeError, match=r"repeat\(\) missing required argument 'axis' \(pos 3\)"):
        nuv.repeat(A23, 2)
    with pytest.raises(TypeError, match=r"insert_axis\(\) missing required argument 'axis'"):
        nuv.insert_axis(A23)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'axes'"):
        nuv.flip(A23, axes=0)


def test_argument_errors_come_before_conversion_of_the_array():
    with pytest.raises(TypeError) as info:
        nuv.roll("not an array", 1.5, 0)
    assert info.value.__notes__ == ["while processing 'shift'"]


def test_arguments_by_keyword():
    x = base((2, 3))
    check(nuv.reshape(shape=[3, 2], array=x), x.reshape(3, 2))
    check(nuv.concatenate(axis=1, arrays=[x, x]), np.concatenate([x, x], 1))
    check(nuv.repeat(x, axis=0, repeats=2), np.repeat(x, 2, 0))
    check(nuv.permute_axes(x, axes=None), x.T)


@needs_methods
def test_method_argument_errors():
    a = nuv.asarray(A23)
    with pytest.raises(TypeError, match=r"repeat\(\) missing required argument 'axis'"):
        a.repeat(2)
    with pytest.raises(OverflowError) as info:
        a.roll(1, axis=2**40)
    assert info.value.__notes__ == ["while processing 'axis'"]
    with pytest.raises(ValueError, match="axis must be specified for arrays with ndim != 1"):
        a.tile(2)


def test_slice_of_an_axis_longer_than_2_to_the_63():
    # Tiling enlarges an axis past the signed 64-bit range without reading.
    long = nuv.tile(nuv.broadcast(np.array([7], "int16"), [2**62]), 3)
    assert long.shape == (3 * 2**62,)
    last = nuv.slice(long, -1)
    assert last.shape == ()
    assert last.numpy() == 7
    tail = nuv.slice(long, slice(-3, None))
    assert tail.shape == (3,)
    np.testing.assert_array_equal(tail.numpy(), [7, 7, 7])
    assert nuv.slice(long, ...).shape == (3 * 2**62,)
    assert nuv.slice(long, slice(2**62, -2**62 + 5)).shape == (2**62 + 5,)


# Materialising a transposed compressed array, or an element-wise tree over
# one, in many chunks: the output is written in the output's layout without a
# buffer in between. Odd extents, blocks that do not divide them, every small
# item size and a struct.
@pytest.mark.parametrize("dtype", ["u1", "i2", "f4", "f8", "c16", [("a", "u1"), ("b", "<i2")]])
@pytest.mark.parametrize("shape,block", [((67, 131), [8, 16]), ((130, 9), [64, 4]),
                                         ((1, 300), [1, 32]), ((5, 7, 33), [2, 3, 8])])
def test_chunked_transpose_reads_match_numpy(dtype, shape, block):
    rng = np.random.default_rng(3)
    x = rng.integers(0, 250, size=shape).astype(np.dtype(dtype) if isinstance(dtype, str) else "u1")
    if not isinstance(dtype, str):
        x = x.astype(np.dtype(dtype))
    a = nuv.compact(x, params={"block_shape": block, "read_size": 64})
    axes = list(range(x.ndim))[::-1]
    np.testing.assert_array_equal(a.permute_axes(axes).numpy(), x.transpose(axes))
    np.testing.assert_array_equal(a.T.numpy(np.s_[1:, :-1]), x.T[1:, :-1])
    if isinstance(dtype, str):
        # Against the same tree read in one piece.
        whole = nuv.compact(x, params={"block_shape": block})
        np.testing.assert_array_equal((a * 3).numpy(), (whole * 3).numpy())
        np.testing.assert_array_equal((a.T - a.T * 2.5).numpy(), (whole.T - whole.T * 2.5).numpy())


# Flips of compressed arrays along each axis and sets of axes, for every small
# item size, complex, and structs of odd sizes (past the sizes copied with a
# fixed size too), in blocks that do not divide the axes, so that mirrored
# regions start and end inside blocks: read whole, in windows, rows, columns and
# single elements, in small chunks, compacted, and under a transpose.
FLIP_DTYPES = ["u1", "i2", "f4", "f8", "c8", "c16",
               np.dtype([("a", "u1"), ("b", "<i2")]),
               np.dtype([("inner", [("a", "u1"), ("b", "<i4")], (2,)), ("flag", "?")]),
               np.dtype([("x", "<f4", (2, 3)), ("n", "<i8")], align=True),
               np.dtype([("v", "<f8", (5,))])]
FLIP_AXES = [0, 1, 2, [0, 2], [1, 2], [0, 1], None]


@pytest.mark.parametrize("dtype", FLIP_DTYPES, ids=str)
@pytest.mark.parametrize("block, read_size", [([8, 4, 16], None), ([5, 11, 7], 96),
                                              ([37, 3, 53], None)])
@pytest.mark.parametrize("axis", FLIP_AXES, ids=str)
def test_flips_match_numpy(dtype, block, read_size, axis):
    x = random_array(dtype, (37, 11, 53), seed=4)
    params = {"block_shape": block}
    if read_size is not None:
        params["read_size"] = read_size
    a = nuv.compact(x, params=params)
    flipped, want = nuv.flip(a, axis), np.flip(x, axis)
    assert same_bits(flipped.numpy(), want)
    for index in [np.s_[3:30, 1:10, 5:50], np.s_[1:-1], np.s_[-2], np.s_[:, 2, 7:41],
                  np.s_[4:5, :, 9:10], np.s_[..., 52], np.s_[36, 10, 0]]:
        assert same_bits(flipped.numpy(index), want[index]), index
    assert same_bits(read_in_pieces(flipped), want)
    assert same_bits(flipped.permute_axes([2, 0, 1]).numpy(), want.transpose(2, 0, 1))
    assert same_bits(nuv.flip(a.T, axis).numpy(), np.flip(x.T, axis))
    if want.dtype.fields is None:
        # An element-wise node reads the flip in its own chunks.
        plain = nuv.asarray(np.ascontiguousarray(want))
        assert same_bits((flipped * 1).numpy(), (plain * 1).numpy())


# Flips read in chunks that cut the source's blocks, with rows long enough to go
# slab by slab straight into place: under an element-wise node, compacted into
# other blocks, and over sources that do and do not write strided outputs.
@pytest.mark.parametrize("dtype", ["u1", "f8", np.dtype([("a", "<f8"), ("b", "u1")])], ids=str)
@pytest.mark.parametrize("axis", [0, 1, [0, 1], [0, 2], None], ids=str)
def test_flips_read_in_chunks_with_long_rows(dtype, axis):
    x = random_array(dtype, (23, 3, 4500), seed=6)
    a = nuv.compact(x, params={"block_shape": [5, 2, 4500]})
    want = np.flip(x, axis)
    assert same_bits(nuv.compact(nuv.flip(a, axis), params={"block_shape": [7, 3, 900]}).numpy(),
                     want)
    assert same_bits(nuv.flip(nuv.roll(a, 2, 0), axis).numpy(), np.flip(np.roll(x, 2, 0), axis))
    if want.dtype.fields is None:
        assert same_bits((nuv.flip(a, axis) * 1).numpy(),
                         (nuv.asarray(np.ascontiguousarray(want)) * 1).numpy())
        assert same_bits(nuv.flip(a * 1, axis).numpy(), np.flip((nuv.asarray(x) * 1).numpy(), axis))


# Reshapes, alone and among other views, read whole and in large and small
# regions out of compressed blocks that divide nothing evenly, in many chunks:
# the source is walked in its own block order and scattered into place.
REMAP_TREES = [
    # (name, nuv tree, NumPy reference) over a (60, 84) source
    ("other_row_width", lambda a: a.reshape([120, 42]), lambda x: x.reshape(120, 42)),
    ("wider_rows", lambda a: a.reshape([35, 144]), lambda x: x.reshape(35, 144)),
    ("flatten", lambda a: nuv.flatten(a), lambda x: x.reshape(-1)),
    ("three_axes", lambda a: a.reshape([12, 5, 84]), lambda x: x.reshape(12, 5, 84)),
    ("split_rows", lambda a: a.reshape([60, 7, 12]), lambda x: x.reshape(60, 7, 12)),
    ("transpose_then_reshape", lambda a: a.T.reshape([42, 120]), lambda x: x.T.reshape(42, 120)),
    ("reshape_then_transpose", lambda a: a.reshape([120, 42]).T, lambda x: x.reshape(120, 42).T),
    ("permuted_three_axes", lambda a: a.reshape([12, 5, 84]).permute_axes([2, 0, 1]),
     lambda x: x.reshape(12, 5, 84).transpose(2, 0, 1)),
    ("slice_of_reshape", lambda a: nuv.slice(a.reshape([120, 42]), np.s_[7:113, 3:40]),
     lambda x: x.reshape(120, 42)[7:113, 3:40]),
    ("reshape_of_slice", lambda a: nuv.slice(a, np.s_[2:58, 4:80]).reshape([76, 56]),
     lambda x: x[2:58, 4:80].reshape(76, 56)),
    ("column_of_reshape", lambda a: nuv.slice(a.reshape([120, 42]), np.s_[:, 5]),
     lambda x: x.reshape(120, 42)[:, 5]),
    ("axes_around_reshape",
     lambda a: nuv.squeeze(nuv.unsqueeze(a, 1).reshape([1, 120, 1, 42]), 2).permute_axes([2, 1, 0]),
     lambda x: x.reshape(1, 120, 1, 42)[:, :, 0, :].transpose(2, 1, 0)),
    ("reshape_of_reshape", lambda a: a.reshape([120, 42]).reshape([36, 140]).T,
     lambda x: x.reshape(36, 140).T),
    ("flip_of_reshape", lambda a: nuv.flip(a.reshape([120, 42]), [0, 1]),
     lambda x: np.flip(x.reshape(120, 42))),
    ("concatenated_reshapes", lambda a: nuv.concatenate([a.reshape([120, 42]), a.T.reshape([120, 42])]),
     lambda x: np.concatenate([x.reshape(120, 42), x.T.reshape(120, 42)])),
    ("reshape_of_arithmetic", lambda a: (a * 1).reshape([42, 120]), lambda x: (x * 1).reshape(42, 120)),
]


@pytest.mark.parametrize("dtype", ["u1", "i2", "f8", "c16", [("a", "u1"), ("b", "<i2")]])
@pytest.mark.parametrize("block, read_size", [([7, 9], 64), ([60, 5], 200), ([1, 84], 1000),
                                              ([13, 84], None)])
@pytest.mark.parametrize("name, tree, reference", REMAP_TREES, ids=[c[0] for c in REMAP_TREES])
def test_remapped_reads_match_numpy(dtype, block, read_size, name, tree, reference):
    if name == "reshape_of_arithmetic" and not isinstance(dtype, str):
        pytest.skip("no arithmetic on structs")
    x = np.random.default_rng(5).integers(0, 250, size=(60, 84)).astype("u1").astype(np.dtype(dtype))
    params = {"block_shape": block}
    if read_size is not None:
        params["read_size"] = read_size
    lazy = tree(nuv.compact(x, params=params))
    want = reference(x)
    np.testing.assert_array_equal(lazy.numpy(), want)
    # Regions that are not whole: row bands (one run), windows at odd offsets
    # (many runs), single rows and columns, one element.
    for index in [np.s_[1:-2], np.s_[5:], np.s_[3:-1, 1:-3], np.s_[-1], np.s_[:, 2], np.s_[2:9, 1:4]]:
        index = index[:want.ndim] if isinstance(index, tuple) else index
        np.testing.assert_array_equal(lazy.numpy(index), want[index])
    np.testing.assert_array_equal(lazy.numpy((0,) * want.ndim), want[(0,) * want.ndim])
