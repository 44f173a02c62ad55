"""Bitwise and logical operations: result types over every dtype pair, values
against NumPy (shift counts reduced modulo the width where NumPy gives 0
instead), bit counts against np.bitwise_count and bit references, the logical
operations over every dtype, signatures and every error text."""

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, random_array

NAMES = [name for name, _ in SCALAR_DTYPES]
TEXT = dict(SCALAR_DTYPES)
INTS = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64"]
LOGIC = ["bool"] + INTS
NON_INTEGER = ["float16", "float32", "float64", "complex64", "complex128"]


def values(dtype, shape=(3, 67), seed=0):
    return random_array(dtype, shape, seed)


def unsigned(dtype):
    return np.dtype(dtype.str.replace("i", "u"))


def width(dtype):
    return np.dtype(dtype).itemsize * 8


def dispatch_error(op, *types):
    return f"Op {op} does not support operands with dtypes [{', '.join(types)}]"


def bit_count(u):
    """Set bits per element of an unsigned array (numpy.bitwise_count is NumPy 2 only)."""
    if hasattr(np, "bitwise_count"):
        return np.bitwise_count(u)
    bits = np.unpackbits(np.ascontiguousarray(u).view(np.uint8)).reshape(*u.shape, -1)
    return bits.sum(axis=-1, dtype=np.uint8)


def assert_same(got, expected):
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


# ---- and, or, xor: NumPy's promotion and values over every integer pair


LOGIC_OPS = {
    "bitwise_and": np.bitwise_and,
    "bitwise_or": np.bitwise_or,
    "bitwise_xor": np.bitwise_xor,
}


def refused_pair(left, right):
    kinds = {np.dtype(left).kind, np.dtype(right).kind}
    return "uint64" in (left, right) and "i" in kinds


@pytest.mark.parametrize("op", sorted(LOGIC_OPS))
@pytest.mark.parametrize("left", NAMES)
@pytest.mark.parametrize("right", LOGIC)
def test_logic_pairs_follow_numpy(op, left, right):
    a, b = values(left, seed=1), values(right, seed=2)
    if left not in LOGIC or refused_pair(left, right):
        with pytest.raises(RuntimeError) as err:
            getattr(nuv, op)(a, b)
        assert str(err.value) == dispatch_error(op, TEXT[left], TEXT[right])
        return
    got = getattr(nuv, op)(a, b).numpy()
    assert_same(got, LOGIC_OPS[op](a, b))


@pytest.mark.parametrize(
    "a, b, expected_type",
    [
        (np.array([1, 200], np.uint8), 1, "int16"),
        (np.array([1, 200], np.uint8), True, "uint8"),
        (np.array([1, 200], np.uint8), np.uint8(1), "uint8"),
        (np.array([True, False]), 1, "int8"),
        (np.array([True, False]), np.array([True, True]), "bool"),
        (np.array([1, 2], np.uint8), np.array([1, 2], np.uint16), "uint16"),
        (np.array([1, 2], np.int8), np.array([1, 2], np.uint16), "int32"),
        (np.array([1, 2], np.uint64), 2**63, "uint64"),
        (np.array([1, -2], np.int64), 2**63 - 1, "int64"),
        (6, 3, "int64"),
        (True, False, "bool"),
    ],
)
def test_and_with_python_numbers(a, b, expected_type):
    got = nuv.bitwise_and(a, b).numpy()
    assert got.dtype == np.dtype(expected_type)
    expected = np.bitwise_and(
        np.asarray(a).astype(expected_type), np.asarray(b).astype(expected_type)
    )
    np.testing.assert_array_equal(got, expected)


# Entry reached by an array and a Python bool, int, and int above the i64 range.
WEAK_ROWS = {
    "bool": ("bool", "int8", "uint8"),
    "uint8": ("uint8", "int16", "uint8"),
    "int8": ("int8", "int8", "int8"),
    "uint16": ("uint16", "int32", "uint16"),
    "int16": ("int16", "int16", "int16"),
    "uint32": ("uint32", "int64", "uint32"),
    "int32": ("int32", "int32", "int32"),
    "uint64": ("uint64", None, "uint64"),
    "int64": ("int64", "int64", "int64"),
}


@pytest.mark.parametrize("name", sorted(WEAK_ROWS))
@pytest.mark.parametrize("column, weak", [(0, True), (1, 3), (2, 2**63 + 5)])
@pytest.mark.parametrize("op", sorted(LOGIC_OPS))
def test_array_with_python_numbers(op, name, column, weak):
    a = values(name, seed=16)
    expected_type = WEAK_ROWS[name][column]
    for left, right in [(a, weak), (weak, a)]:
        if expected_type is None:
            with pytest.raises(RuntimeError) as err:
                getattr(nuv, op)(left, right)
            types = ["u64", "int"] if left is a else ["int", "u64"]
            assert str(err.value) == dispatch_error(op, *types)
            continue
        if expected_type != "bool" and int(weak) > np.iinfo(expected_type).max:
            # The entry's type is chosen, but the int does not fit it.
            with pytest.raises(OverflowError) as err:
                getattr(nuv, op)(left, right)
            assert str(err.value) == f"Python integer {weak} out of bounds for {expected_type}"
            continue
        got = getattr(nuv, op)(left, right).numpy()
        expected = LOGIC_OPS[op](
            np.asarray(left).astype(expected_type), np.asarray(right).astype(expected_type)
        )
        assert_same(got, expected)


@pytest.mark.parametrize(
    "a, b, expected_type",
    [(True, True, "bool"), (True, 1, "int64"), (True, 2**63, "uint64"), (1, 1, "int64"),
     (2**63, 2**63 + 1, "uint64"), (1, 2**63, None)],
)
def test_two_python_numbers(a, b, expected_type):
    if expected_type is None:
        with pytest.raises(RuntimeError) as err:
            nuv.bitwise_xor(a, b)
        assert str(err.value) == dispatch_error("bitwise_xor", "int", "uint")
        return
    got = nuv.bitwise_xor(a, b).numpy()
    assert got.shape == () and got.dtype == np.dtype(expected_type)
    assert got.tolist() == (a ^ b)


def test_weak_int_must_fit_the_chosen_type():
    got = nuv.bitwise_and(np.array([-1, 15], np.int8), -24).numpy()
    assert got.dtype == np.int8
    assert got.tolist() == [-24, 8]
    with pytest.raises(OverflowError, match="^Python integer 1000 out of bounds for int8$"):
        nuv.bitwise_and(np.array([-1, 15], np.int8), 1000)


@pytest.mark.parametrize(
    "op, a, b, types",
    [
        ("bitwise_and", np.array([1], np.uint64), 1, ["u64", "int"]),
        ("bitwise_and", np.array([1], np.uint64), np.array([1], np.int8), ["u64", "i8"]),
        ("bitwise_or", np.array([1.0]), 1, ["f64", "int"]),
        ("bitwise_xor", 1.5, 1, ["float", "int"]),
        ("bitwise_and", 1, 1j, ["int", "Complex"]),
        ("bitwise_left_shift", np.array([1.0]), 1, ["f64", "int"]),
        ("bitwise_right_shift", np.array([1], np.uint64), np.array([1], np.int64), ["u64", "i64"]),
        ("bitwise_rotate_left", np.array([1], np.uint8), 3, ["u8", "int"]),
        ("bitwise_rotate_left", np.array([1], np.uint8), np.array([3], np.int32), ["u8", "i32"]),
        ("bitwise_rotate_right", np.array([1], np.uint8), np.array([3], np.uint64), ["u8", "u64"]),
        ("bitwise_rotate_right", np.array([1.0], np.float32), np.uint32(1), ["f32", "u32"]),
        ("bitwise_rotate_left", 5, 3, ["int", "int"]),
    ],
)
def test_binary_refusals(op, a, b, types):
    with pytest.raises(RuntimeError) as err:
        getattr(nuv, op)(a, b)
    assert str(err.value) == dispatch_error(op, *types)


def test_shapes_broadcast_or_are_refused_before_dispatch():
    a = np.arange(3, dtype=np.int32).reshape(3, 1)
    b = np.arange(4, dtype=np.int32).reshape(1, 4)
    assert_same(nuv.bitwise_or(a, b).numpy(), np.bitwise_or(a, b))
    with pytest.raises(RuntimeError) as info:
        nuv.bitwise_and(np.zeros(3, np.float64), np.zeros(4, np.int8))
    assert str(info.value) == "operands could not be broadcast together"


# ---- shifts: counts keep their low log2(w) bits


def reduced_counts(b, dtype):
    return (b.astype(unsigned(dtype)) & (width(dtype) - 1)).astype(dtype)


SHIFT_OPS = {"bitwise_left_shift": np.left_shift, "bitwise_right_shift": np.right_shift}


@pytest.mark.parametrize("op", sorted(SHIFT_OPS))
@pytest.mark.parametrize("dtype", INTS)
def test_shifts_reduce_counts_modulo_the_width(op, dtype):
    a = values(dtype, seed=3)
    b = values(dtype, seed=4)
    b.flat[:40] = np.arange(-8, 32).astype(dtype)  # negative, in range and past the width
    got = getattr(nuv, op)(a, b).numpy()
    assert_same(got, SHIFT_OPS[op](a, reduced_counts(b, a.dtype)))


@pytest.mark.parametrize(
    "op, dtype, a, b, expected",
    [
        ("bitwise_left_shift", "uint8", 1, 8, 1),  # NumPy: 0
        ("bitwise_left_shift", "uint8", 1, 9, 2),  # NumPy: 0
        ("bitwise_left_shift", "uint8", 3, 7, 128),
        ("bitwise_left_shift", "uint32", 1, 32, 1),  # NumPy: 0
        ("bitwise_left_shift", "uint32", 1, 33, 2),
        ("bitwise_left_shift", "int8", 1, -1, -128),  # NumPy: 0
        ("bitwise_left_shift", "int64", 5, 64, 5),
        ("bitwise_right_shift", "int8", -128, 7, -1),
        ("bitwise_right_shift", "int8", -128, 8, -128),  # NumPy: -1
        ("bitwise_right_shift", "int8", -128, 1, -64),
        ("bitwise_right_shift", "uint8", 128, 7, 1),
        ("bitwise_right_shift", "uint8", 255, 9, 127),  # NumPy: 0
        ("bitwise_right_shift", "int16", -1, 15, -1),
    ],
)
def test_shift_edges(op, dtype, a, b, expected):
    got = getattr(nuv, op)(np.array([a], dtype), np.array([b], dtype)).numpy()
    assert got.dtype == np.dtype(dtype)
    assert got.tolist() == [expected]


@pytest.mark.parametrize(
    "a, b, expected_type, expected",
    [
        (np.array([200], np.uint8), 1, "int16", [400]),
        (np.array([7], np.uint32), 3, "int64", [56]),
        (np.array([7], np.int32), 3, "int32", [56]),
        (np.array([True, True]), np.array([False, True]), "uint8", [1, 2]),
        (True, True, "uint8", 2),
        (3, 2, "int64", 12),
    ],
)
def test_shift_promotion(a, b, expected_type, expected):
    got = nuv.bitwise_left_shift(a, b).numpy()
    assert got.dtype == np.dtype(expected_type)
    assert got.tolist() == expected


# ---- rotations


def rotate_left(a, n):
    dtype = a.dtype
    w = width(dtype)
    u = a.view(unsigned(dtype)).astype(np.uint64)
    c = (np.asarray(n).astype(np.uint64) % w).astype(np.uint64)
    mask = np.uint64((1 << w) - 1)
    with np.errstate(over="ignore"):
        r = ((u << c) | (u >> ((np.uint64(w) - c) % np.uint64(w)))) & mask
    return r.astype(unsigned(dtype)).view(dtype)


@pytest.mark.parametrize("dtype", INTS)
@pytest.mark.parametrize("amount_type", ["uint8", "uint16", "uint32", "bool"])
def test_rotations_against_shifts(dtype, amount_type):
    a = values(dtype, seed=5)
    n = values(amount_type, seed=6)
    if amount_type != "bool":
        n.flat[:70] = np.arange(70).astype(amount_type)
    left = nuv.bitwise_rotate_left(a, n).numpy()
    assert_same(left, rotate_left(a, n))
    right = nuv.bitwise_rotate_right(a, n).numpy()
    back = (width(dtype) - np.asarray(n).astype(np.uint64) % width(dtype)) % width(dtype)
    assert_same(right, rotate_left(a, back))


@pytest.mark.parametrize(
    "op, a, n, expected",
    [
        ("bitwise_rotate_left", 129, 1, 3),
        ("bitwise_rotate_left", 129, 9, 3),
        ("bitwise_rotate_left", 129, 0, 129),
        ("bitwise_rotate_right", 129, 1, 192),
        ("bitwise_rotate_right", 8, 3, 1),
        ("bitwise_rotate_right", 15, 4, 240),
        ("bitwise_rotate_left", 129, 2**32 - 1, 192),
    ],
)
def test_rotation_edges_u8(op, a, n, expected):
    got = getattr(nuv, op)(np.array([a], np.uint8), np.uint32(n)).numpy()
    assert got.dtype == np.uint8
    assert got.tolist() == [expected]


def test_rotation_values_that_become_i8():
    amounts = np.array([1, 2], np.uint32)
    got = nuv.bitwise_rotate_left(np.array([True, False]), amounts).numpy()
    assert got.dtype == np.int8 and got.tolist() == [2, 0]
    # The int -24 (0b11101000) is an i8 value.
    got = nuv.bitwise_rotate_left(-24, amounts).numpy()
    assert got.dtype == np.int8 and got.tolist() == [-47, -93]
    with pytest.raises(OverflowError, match="^Python integer 1000 out of bounds for int8$"):
        nuv.bitwise_rotate_left(1000, amounts)
    got = nuv.bitwise_rotate_left(1, True).numpy()
    assert got.dtype == np.int64 and got.tolist() == 2
    got = nuv.bitwise_rotate_left(2**63, True).numpy()
    assert got.dtype == np.uint64 and got.tolist() == 1


# ---- unary bit operations


def bit_reference(op, x):
    dtype = x.dtype
    w = width(dtype)
    out = []
    for v in x.view(unsigned(dtype)).ravel().tolist():
        if op == "leading_zeros":
            out.append(w - v.bit_length())
        elif op == "trailing_zeros":
            out.append(w if v == 0 else (v & -v).bit_length() - 1)
        elif op == "reverse_bits":
            out.append(int(format(v, f"0{w}b")[::-1], 2))
    result_type = np.uint32 if op.endswith("zeros") else unsigned(dtype)
    out = np.array(out, dtype=result_type).reshape(x.shape)
    return out if op.endswith("zeros") else out.view(dtype)


@pytest.mark.parametrize("dtype", INTS)
def test_unary_bit_operations(dtype):
    x = values(dtype, seed=7)
    x.flat[:4] = np.array([0, 1, -1, np.iinfo(dtype).min]).astype(dtype)
    # NumPy counts the bits of |x| for signed types; the pattern is wanted here.
    ones = bit_count(x.view(unsigned(x.dtype))).astype(np.uint32)
    assert_same(nuv.count_ones(x).numpy(), ones)
    assert_same(nuv.count_zeros(x).numpy(), (width(dtype) - ones).astype(np.uint32))
    for op in ["leading_zeros", "trailing_zeros", "reverse_bits"]:
        assert_same(getattr(nuv, op)(x).numpy(), bit_reference(op, x))
    assert_same(nuv.swap_bytes(x).numpy(), x.byteswap())
    assert_same(nuv.bitwise_not(x).numpy(), np.invert(x))


@pytest.mark.parametrize(
    "op, dtype, x, expected",
    [
        ("count_ones", "int8", -1, 8),
        ("count_ones", "int64", -1, 64),
        ("count_zeros", "uint64", 1, 63),
        ("leading_zeros", "uint8", 0, 8),
        ("leading_zeros", "int16", 0, 16),
        ("leading_zeros", "int32", -1, 0),
        ("trailing_zeros", "uint16", 8, 3),
        ("trailing_zeros", "int8", -128, 7),
        ("trailing_zeros", "int64", 0, 64),
        ("reverse_bits", "int8", 1, -128),
        ("reverse_bits", "uint16", 1, 32768),
        ("reverse_bits", "int64", 1, -(2**63)),
        ("swap_bytes", "uint16", 258, 513),
        ("swap_bytes", "int16", 255, -256),
        ("swap_bytes", "int8", -5, -5),
    ],
)
def test_unary_edges(op, dtype, x, expected):
    assert getattr(nuv, op)(np.array([x], dtype)).numpy().tolist() == [expected]


@pytest.mark.parametrize(
    "op",
    ["count_ones", "count_zeros", "leading_zeros", "trailing_zeros", "reverse_bits", "swap_bytes"],
)
def test_unary_bit_operation_types(op):
    result = getattr(nuv, op)(5).numpy()
    assert result.shape == ()
    counting = op.startswith(("count", "leading", "trailing"))
    assert result.dtype == (np.uint32 if counting else np.int64)
    assert getattr(nuv, op)(2**63).numpy().dtype in (np.uint32, np.uint64)
    for name in ["bool"] + NON_INTEGER:
        with pytest.raises(RuntimeError) as err:
            getattr(nuv, op)(np.zeros(2, name))
        assert str(err.value) == dispatch_error(op, TEXT[name])
    with pytest.raises(RuntimeError) as err:
        getattr(nuv, op)(1.5)
    assert str(err.value) == dispatch_error(op, "float")


def test_count_ones_of_an_int_counts_the_i64_pattern():
    assert nuv.count_ones(-1).numpy().tolist() == 64
    assert nuv.count_ones(5).numpy().tolist() == 2


@pytest.mark.parametrize(
    "value, expected_type, expected",
    [
        (np.array([True, False]), "bool", [False, True]),
        (True, "bool", False),
        (5, "int64", -6),
        (2**63, "uint64", 2**63 - 1),
        (np.array([0], np.uint8), "uint8", [255]),
        (np.array([0, 5], np.int8), "int8", [-1, -6]),
    ],
)
def test_bitwise_not_types(value, expected_type, expected):
    got = nuv.bitwise_not(value).numpy()
    assert got.dtype == np.dtype(expected_type)
    assert got.tolist() == expected


@pytest.mark.parametrize("name", NON_INTEGER)
def test_bitwise_not_refuses_floats(name):
    with pytest.raises(RuntimeError) as err:
        nuv.bitwise_not(np.zeros(2, name))
    assert str(err.value) == dispatch_error("bitwise_not", TEXT[name])


# ---- logical operations over every dtype


LOGICAL_OPS = {
    "logical_and": np.logical_and,
    "logical_or": np.logical_or,
    "logical_xor": np.logical_xor,
}


def truthy(dtype, seed):
    """Values with many zeros (and signed zeros and NaN for floats)."""
    v = values(dtype, seed=seed)
    if np.dtype(dtype).kind in "fc":
        v = np.where(np.arange(v.size).reshape(v.shape) % 3 == 0, 0, v).astype(dtype)
        v.flat[1:4] = np.array([-0.0, np.nan, 1.0]).astype(dtype)
    else:
        v = np.where(np.arange(v.size).reshape(v.shape) % 3 == 0, 0, v).astype(dtype)
    return v


@pytest.mark.parametrize("op", sorted(LOGICAL_OPS))
@pytest.mark.parametrize("left", NAMES)
@pytest.mark.parametrize("right", NAMES)
def test_logical_pairs_over_every_dtype(op, left, right):
    a, b = truthy(left, 8), truthy(right, 9)
    with np.errstate(invalid="ignore"):
        expected = LOGICAL_OPS[op](a, b)
    assert_same(getattr(nuv, op)(a, b).numpy(), expected)


@pytest.mark.parametrize("name", NAMES)
def test_logical_not_over_every_dtype(name):
    x = truthy(name, 10)
    assert_same(nuv.logical_not(x).numpy(), np.logical_not(x))


def test_logical_with_python_numbers():
    assert nuv.logical_not(2.5).numpy().tolist() is False
    assert nuv.logical_not(0j).numpy().tolist() is True
    got = nuv.logical_and(np.array([1 + 0j, 0j], np.complex128), True).numpy()
    assert got.dtype == np.bool_ and got.tolist() == [True, False]
    got = nuv.logical_xor(np.array([0, 3], np.int32), np.array([0.5, 0.0])).numpy()
    assert got.tolist() == [True, True]


def test_bool_operations_are_the_logical_ones():
    a = np.array([False, False, True, True])
    b = np.array([False, True, False, True])
    for op in ["and", "or", "xor"]:
        bitwise = getattr(nuv, f"bitwise_{op}")(a, b).numpy()
        assert_same(bitwise, getattr(nuv, f"logical_{op}")(a, b).numpy())
    assert_same(nuv.bitwise_not(a).numpy(), nuv.logical_not(a).numpy())


def test_struct_operands_are_refused():
    s = np.zeros(2, dtype=[("x", "i4")])
    with pytest.raises(RuntimeError, match="^Op logical_not does not support operands with dtypes"):
        nuv.logical_not(s)


# ---- compressed operands and lazy reads


def test_compressed_operands_and_partial_reads():
    a = values("int32", shape=(40, 50), seed=11)
    b = values("int32", shape=(40, 50), seed=12)
    ca = nuv.compact(a, params={"block_shape": [8, 16]})
    cb = nuv.compact(b)
    shifted = nuv.bitwise_right_shift(ca, cb)
    expected = np.right_shift(a, b & 31)
    assert_same(shifted.numpy(), expected)
    assert_same(shifted[3:17, 5:44], expected[3:17, 5:44])
    counted = nuv.count_ones(nuv.bitwise_xor(ca, cb))
    assert_same(counted[7], bit_count((a ^ b).view(np.uint32))[7].astype(np.uint32))


# ---- operators


@pytest.mark.skipif(
    not hasattr(nuv.Array, "__and__"), reason="the Array number slots are wired by the class"
)
def test_operators_match_the_functions():
    x = np.array([1, 6, 200], np.uint8)
    a = nuv.asarray(x)
    assert_same((a & 3).numpy(), nuv.bitwise_and(x, 3).numpy())
    assert_same((3 & a).numpy(), nuv.bitwise_and(3, x).numpy())
    assert_same((a | a).numpy(), x | x)
    assert_same((a ^ np.uint8(5)).numpy(), x ^ np.uint8(5))
    assert_same((a << np.uint8(1)).numpy(), x << np.uint8(1))
    # Reflected: 1 << a shifts 1 left by each element (in i16).
    assert_same((1 << a).numpy(), np.left_shift(np.int16(1), (x & 15).astype(np.int16)))
    assert_same((~a).numpy(), ~x)


# ---- signatures


FIRST_SENTENCES = {
    "bitwise_and": ("(a, b)", "Element-wise bitwise AND of two arrays."),
    "bitwise_or": ("(a, b)", "Element-wise bitwise OR of two arrays."),
    "bitwise_xor": ("(a, b)", "Element-wise bitwise XOR of two arrays."),
    "bitwise_not": ("(array)", "Element-wise bitwise NOT (one's complement)."),
    "bitwise_left_shift": ("(a, b)", "Element-wise left shift (`a << b`)."),
    "bitwise_right_shift": ("(a, b)", "Element-wise right shift (`a >> b`)."),
    "bitwise_rotate_left": ("(a, b)", "Element-wise bitwise left rotation."),
    "bitwise_rotate_right": ("(a, b)", "Element-wise bitwise right rotation."),
    "count_ones": (
        "(array)",
        "Counts the number of set bits (`1`s) in each element (population count).",
    ),
    "count_zeros": ("(array)", "Counts the number of unset bits (`0`s) in each element."),
    "leading_zeros": ("(array)", "Counts the number of leading zero bits in each element."),
    "trailing_zeros": ("(array)", "Counts the number of trailing zero bits in each element."),
    "reverse_bits": ("(array)", "Reverses the bit order of each element."),
    "swap_bytes": ("(array)", "Reverses the byte order of each element."),
    "logical_and": ("(a, b)", "Element-wise logical AND of two arrays."),
    "logical_or": ("(a, b)", "Element-wise logical OR of two arrays."),
    "logical_xor": ("(a, b)", "Element-wise logical XOR of two arrays."),
    "logical_not": ("(array)", "Element-wise logical NOT."),
}


@pytest.mark.parametrize("name", sorted(FIRST_SENTENCES))
def test_signatures_and_docstrings(name):
    signature, first = FIRST_SENTENCES[name]
    function = getattr(nuv, name)
    assert function.__text_signature__ == signature
    assert function.__doc__.startswith(first)


@pytest.mark.parametrize("name", ["bitwise_and", "logical_or", "bitwise_rotate_left"])
def test_binary_argument_binding(name):
    function = getattr(nuv, name)
    one = np.array([1], np.uint8)
    assert_same(function(b=np.uint32(1), a=one).numpy(), function(one, np.uint32(1)).numpy())
    with pytest.raises(TypeError):
        function(one)
    with pytest.raises(TypeError):
        function(one, one, one)
    with pytest.raises(TypeError):
        function(one, c=one)


@pytest.mark.parametrize("name", ["bitwise_not", "count_ones", "logical_not"])
def test_unary_argument_binding(name):
    function = getattr(nuv, name)
    one = np.array([1], np.uint8)
    assert_same(function(array=one).numpy(), function(one).numpy())
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(one, one)


def test_operand_conversion_errors_pass_unchanged():
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        nuv.bitwise_and(np.array([1], np.uint64), 2**64)
