"""where and struct sub-field extraction: where against np.where over every
dtype and layout, condition bytes, struct elements copied whole, structured-array
field access (inner shapes, nested, packed and aligned fields), signatures and
every error text."""

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, odd_layouts, random_array, read_in_pieces, same_bits

NAMES = [name for name, _ in SCALAR_DTYPES]


def values(dtype, shape=(3, 67), seed=0):
    return random_array(dtype, shape, seed)


def assert_same(got, expected):
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


# ---- where


@pytest.mark.parametrize("name", NAMES)
def test_where_against_numpy(name):
    x, y = values(name, seed=13), values(name, seed=14)
    condition = values("bool", seed=15)
    got = nuv.where(condition, x, y).numpy()
    expected = np.where(condition, x, y)
    assert got.dtype == expected.dtype
    assert got.tobytes() == expected.tobytes()  # NaN payloads included


def test_where_example_and_partial_read():
    got = nuv.where(
        np.array([True, False, True, False]),
        np.array([1, 2, 3, 4], np.int32),
        np.array([10, 20, 30, 40], np.int32),
    )
    assert got.numpy().tolist() == [1, 20, 3, 40]
    assert got[1:3].tolist() == [20, 3]
    assert got[2].tolist() == 3
    assert got[1:1].tolist() == []


@pytest.mark.parametrize("dtype", ["uint8", "int16", "float32", "complex128"])
def test_where_takes_every_non_zero_condition_byte_as_true(dtype):
    raw = np.resize(np.array([2, 0, 0x80, 0xFE, 1, 0, 0xFF, 3], np.uint8), (5, 19))
    condition = raw.view(bool)
    x, y = values(dtype, seed=16, shape=(5, 19)), values(dtype, seed=17, shape=(5, 19))
    expected = np.where(condition, x, y)
    for cond in odd_layouts(condition):
        got = nuv.where(cond, x, y)
        assert same_bits(got.numpy(), expected)
        assert same_bits(read_in_pieces(got), expected)


def test_where_copies_struct_elements_whole():
    dtype = np.dtype([("a", "u1"), ("b", "<i4"), ("c", "<u2")], align=True)
    assert dtype.itemsize == 12
    x = np.zeros(5, dtype)
    y = np.zeros(5, dtype)
    # Fill padding bytes too: they must travel with their elements.
    x.view(np.uint8)[:] = np.arange(60, dtype=np.uint8)
    y.view(np.uint8)[:] = 255 - np.arange(60, dtype=np.uint8)
    condition = np.array([True, False, False, True, False])
    got = nuv.where(condition, x, y).numpy()
    assert got.dtype == dtype
    x_bytes, y_bytes = x.view(np.uint8).reshape(5, 12), y.view(np.uint8).reshape(5, 12)
    expected = np.where(condition[:, None], x_bytes, y_bytes)
    assert got.view(np.uint8).reshape(5, 12).tolist() == expected.tolist()


@pytest.mark.parametrize(
    "condition, x, y, message",
    [
        (
            np.array([1, 0, 1], np.int32),
            np.zeros(3, np.int32),
            np.zeros(3, np.int32),
            "expected dtype bool but got i32",
        ),
        (
            np.array([True, False, True]),
            np.zeros(3, np.int32),
            np.zeros(3, np.int64),
            "x and y arrays must have the same dtype, got i32 and i64",
        ),
        (
            np.array([True, False, True]),
            np.zeros(3, np.int32),
            np.zeros(1, np.int32),
            "condition, x, and y arrays must have the same shape, got [3], [3], and [1]",
        ),
        (
            np.array([True, False, True]),
            np.zeros(3, np.int32),
            np.zeros(1, np.int64),
            "x and y arrays must have the same dtype, got i32 and i64",
        ),
        (
            np.ones(4, bool),
            1,
            2,
            "condition, x, and y arrays must have the same shape, got [4], [], and []",
        ),
        (np.ones(4, bool), 1, 2.0, "x and y arrays must have the same dtype, got i64 and f64"),
        (
            np.ones((2, 3), bool),
            np.zeros((3, 2), np.uint8),
            np.zeros((2, 3), np.uint8),
            "condition, x, and y arrays must have the same shape, got [2, 3], [3, 2], and [2, 3]",
        ),
    ],
)
def test_where_errors(condition, x, y, message):
    with pytest.raises(RuntimeError) as err:
        nuv.where(condition, x, y)
    assert str(err.value) == message


def test_where_arguments():
    got = nuv.where(x=np.array([1]), y=np.array([2]), condition=np.array([False]))
    assert got.numpy().tolist() == [2]
    with pytest.raises(TypeError):
        nuv.where(np.array([True]), np.array([1]))
    with pytest.raises(TypeError):
        nuv.where(np.array([True]), np.array([1]), np.array([1]), np.array([1]))
    # The condition is checked before x is converted.
    with pytest.raises(RuntimeError, match="^expected dtype bool but got i64$"):
        nuv.where(1, object(), 2)


# ---- dtype_sub_field


def test_sub_field_of_a_structured_array():
    s = np.array([(1, 10), (2, 20), (3, 30)], dtype=[("x", "<i4"), ("y", "<i4")])
    assert_same(nuv.dtype_sub_field(s, "x").numpy(), s["x"])
    assert_same(nuv.dtype_sub_field(s, "y").numpy(), s["y"])
    square = s[[0, 1, 2, 0]].reshape(2, 2)
    got = nuv.dtype_sub_field(nuv.compact(square), sub_field="y")
    assert_same(got.numpy(), square["y"])
    assert_same(got[1, :1], square["y"][1, :1])


def test_sub_field_with_an_inner_shape():
    dtype = np.dtype([("id", "<u2"), ("v", "<f4", (3,))])
    s = np.zeros(4, dtype)
    s["id"] = [1, 2, 3, 4]
    s["v"] = np.arange(12, dtype=np.float32).reshape(4, 3)
    got = nuv.dtype_sub_field(s, "v")
    assert got.shape == (4,)
    np.testing.assert_array_equal(got.numpy(), s["v"])


def test_nested_and_packed_fields():
    inner = np.dtype([("a", "u1"), ("b", "<i4")])  # packed: b at offset 1
    outer = np.dtype([("tag", "u1"), ("inner", inner)])
    s = np.zeros(5, outer)
    s["tag"] = np.arange(5)
    s["inner"]["a"] = np.arange(5) + 100
    s["inner"]["b"] = -1000 * np.arange(5)
    nested = nuv.dtype_sub_field(s, "inner")
    assert_same(nuv.dtype_sub_field(nested, "b").numpy(), s["inner"]["b"])
    assert_same(nuv.dtype_sub_field(nested, "a").numpy(), s["inner"]["a"])


def test_aligned_struct_fields():
    dtype = np.dtype([("c", "u1"), ("d", "<f8"), ("e", "<i2")], align=True)
    s = np.zeros(7, dtype)
    s["c"], s["d"], s["e"] = np.arange(7), np.linspace(-1, 1, 7), -np.arange(7)
    for name in ["c", "d", "e"]:
        assert_same(nuv.dtype_sub_field(s, name).numpy(), s[name])


@pytest.mark.parametrize(
    "array, name, message",
    [
        (np.zeros(3, np.float32), "x", "dtype f32 does not have a field named 'x'"),
        (np.zeros(3, [("x", "<i4")]), "X", None),
        (np.zeros(3, [("x", "<i4")]), "", None),
    ],
)
def test_sub_field_missing(array, name, message):
    with pytest.raises(RuntimeError) as err:
        nuv.dtype_sub_field(array, name)
    text = str(err.value)
    if message is not None:
        assert text == message
    else:
        assert text.startswith("dtype ") and text.endswith(f" does not have a field named '{name}'")


@pytest.mark.parametrize("bad", [b"x", 1, None])
def test_sub_field_name_must_be_a_str(bad):
    # Checked before the array is converted (object() cannot be).
    with pytest.raises(TypeError) as err:
        nuv.dtype_sub_field(object(), bad)
    assert "sub_field" in " ".join(getattr(err.value, "__notes__", [])) + str(err.value)


def test_sub_field_arguments():
    with pytest.raises(TypeError):
        nuv.dtype_sub_field(np.zeros(3, [("x", "<i4")]))
    with pytest.raises(TypeError):
        nuv.dtype_sub_field(np.zeros(3, [("x", "<i4")]), "x", "y")


# ---- signatures


@pytest.mark.parametrize(
    "name, signature, first",
    [
        ("where", "(condition, x, y)",
         "Selects elements element-wise from `x` or `y` based on `condition`."),
        ("dtype_sub_field", "(array, sub_field)",
         "Extracts one named field from a struct dtype array."),
    ],
)
def test_signatures_and_docstrings(name, signature, first):
    function = getattr(nuv, name)
    assert function.__text_signature__ == signature
    assert function.__doc__.startswith(first)
