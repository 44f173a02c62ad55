"""NumPy dtypes in and out: the 14 scalars, structs, sub-arrays, byte order, refusals."""

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, random_array, same_bits


@pytest.mark.parametrize("name, text", SCALAR_DTYPES)
def test_scalar_dtypes_map_both_ways(name, text):
    a = nuv.asarray(np.zeros(3, dtype=name))
    assert a.dtype == np.dtype(name)
    assert str(a) == f"Array(shape=(3), dtype={text})"


def test_dtype_is_cached():
    a = nuv.asarray(np.zeros(3))
    assert a.dtype is a.dtype
    assert a.numpy().dtype is a.dtype


def struct(names, formats, offsets, itemsize):
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": itemsize})


@pytest.mark.parametrize(
    "dtype, message",
    [
        (np.longdouble, "Unsupported float itemsize: 16"),
        (np.clongdouble, "Unsupported complex itemsize: 32"),
        ("U5", "Unsupported dtype: dtype('<U5')"),
        ("M8[s]", "Unsupported dtype: dtype('<M8[s]')"),
        ("m8[s]", "Unsupported dtype: dtype('<m8[s]')"),
        ("O", "Unsupported dtype: dtype('O')"),
        ("V4", "Unsupported dtype: dtype('V4')"),
        ("S65536", "Unsupported dtype: dtype('S65536')"),
        ([("a", "f4", (1, 1, 1, 1, 1))], "Unsupported dtype: too many dimensions: 5"),
        ([("a", "u1", (65536,))], "Unsupported dtype: dtype([('a', 'u1', (65536,))])"),
        ([("a", "f4", (0,))], "Unsupported dtype shape: Dtype shape has zero elements"),
        ([("a", "i4"), ("b", "U3")], "Unsupported dtype: dtype('<U3')"),
        (struct(["a", "b"], ["u1", "u1"], [0, 2], 3),
         "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"),
        # A struct without fields has item size 0: nothing can be stored in it.
        (np.dtype([]), "Unsupported struct dtype: Dtype itemsize must be at least 1"),
    ],
)
def test_refused_dtypes(dtype, message):
    with pytest.raises(ValueError) as info:
        nuv.asarray(np.zeros(2, dtype=dtype))
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_item_size_above_limit():
    dtype = np.dtype([("a", "u1", (40000,)), ("b", "u1", (40000,))])
    with pytest.raises(ValueError, match=r"^Unsupported dtype: dtype\(\["):
        nuv.asarray(np.zeros(1, dtype=dtype))


PACKED = np.dtype([("a", "u1"), ("b", "<i4")])
ALIGNED = np.dtype([("a", "u1"), ("b", "<i4")], align=True)


@pytest.mark.parametrize(
    "dtype",
    [
        PACKED,
        ALIGNED,
        np.dtype([("a", "u1"), ("b", "u1")]),
        np.dtype([("x", "<f4", (2, 3)), ("n", "<i8")], align=True),
        np.dtype([("inner", ALIGNED), ("c", "<c16"), ("h", "<f2", (3,))], align=True),
        np.dtype([("inner", PACKED, (2,)), ("flag", "?")]),
        np.dtype([("ünïcode", "<u2"), ("b", "<u8")]),
    ],
    ids=["packed", "aligned", "two-bytes", "subarray", "nested", "nested-subarray", "unicode"],
)
def test_struct_dtypes_round_trip(dtype):
    x = random_array(dtype, (5, 3), seed=1)
    a = nuv.asarray(x)
    assert a.dtype == dtype
    assert a.dtype.itemsize == dtype.itemsize
    assert a.dtype.alignment == dtype.alignment
    assert a.dtype.names == dtype.names
    assert [a.dtype.fields[n][1] for n in dtype.names] == [dtype.fields[n][1] for n in dtype.names]
    assert same_bits(a.numpy(), x)
    assert same_bits(nuv.compact(x).numpy(), x)


def test_packed_and_aligned_layouts():
    assert nuv.asarray(np.zeros(1, PACKED)).dtype.itemsize == 5
    aligned = nuv.asarray(np.zeros(1, ALIGNED)).dtype
    assert (aligned.itemsize, aligned.alignment, aligned.fields["b"][1]) == (8, 4, 4)


def test_every_float16_scalar_becomes_a_constant_of_its_value():
    """A NumPy float16 reaches the constant through a Python float, as in NumPy's own
    float16(float(x)): every value keeps its bits, a signalling NaN comes back quiet."""
    halves = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    got = np.array([nuv.asarray(h).numpy() for h in halves], np.float16)
    with np.errstate(invalid="ignore"):
        expected = halves.astype(np.float64).astype(np.float32).astype(np.float16)
    assert got.view(np.uint16).tolist() == expected.view(np.uint16).tolist()


def test_struct_scalar_is_a_zero_dimensional_view():
    x = np.zeros(2, dtype=ALIGNED)
    x[1] = (7, -3)
    a = nuv.asarray(x[1])
    assert a.shape == ()
    assert a.numpy().tolist() == (7, -3)


@pytest.mark.parametrize(
    "dtype",
    [">i2", ">u4", ">i8", ">f2", ">f4", ">f8", ">c8", ">c16",
     [("a", ">i4"), ("b", "<f8"), ("c", ">f4", (2,)), ("d", [("e", ">u2")])]],
)
def test_big_endian_input_is_converted(dtype):
    x = random_array(np.dtype(dtype).newbyteorder("="), (4, 6), seed=2).astype(dtype)
    a = nuv.asarray(x)
    native = np.dtype(dtype).newbyteorder("=")
    assert a.dtype == native
    expected = x.astype(native)
    assert same_bits(a.numpy(), expected)
    assert same_bits(nuv.compact(x).numpy(), expected)
