"""Binary arithmetic: result types over every dtype pair and with weak Python
numbers against NumPy scalars, values against NumPy where NumPy computes the
same rule, the rules where it does not, compressed and broadcast operands,
signatures and every error text."""

import warnings

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, odd_layouts, random_array, read_in_pieces, same_bits

NAMES = [name for name, _ in SCALAR_DTYPES]
NUMERIC = [n for n in NAMES if n != "bool"]
INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]

SAME_TYPE_OPS = {
    "add": np.add,
    "subtract": np.subtract,
    "multiply": np.multiply,
}


def values(dtype, shape=(3, 101), seed=0):
    """Integers over their whole range; floats and complex of moderate size with
    signed zeros, infinities and NaN mixed in."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iub":
        return random_array(dtype, shape, seed)
    rng = np.random.default_rng(seed)
    real = rng.normal(scale=50, size=shape)
    real.flat[:5] = [0.0, -0.0, np.inf, -np.inf, np.nan]
    if dtype.kind == "c":
        imag = rng.normal(scale=50, size=shape)
        return (real + 1j * imag).astype(dtype)
    with np.errstate(all="ignore"):
        return real.astype(dtype)


def numpy_in(op, a, b, dtype):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return op(np.asarray(a).astype(dtype), np.asarray(b).astype(dtype))


def assert_same_values(got, expected, exact=True):
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    if exact:
        np.testing.assert_array_equal(got, expected)
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-6, equal_nan=True)


# ---- result types and values, array with array


@pytest.mark.parametrize("op", sorted(SAME_TYPE_OPS))
@pytest.mark.parametrize("left", NAMES)
@pytest.mark.parametrize("right", NAMES)
def test_array_pairs_promote_and_compute_as_numpy(op, left, right):
    a, b = values(left, seed=1), values(right, seed=2)
    result = getattr(nuv, op)(a, b).numpy()
    if left == right == "bool":
        # No bool entry: two bool arrays compute in u8 (True + True is 2).
        expected_type = np.dtype("uint8")
    else:
        expected_type = np.result_type(a, b)
    assert result.dtype == expected_type
    expected = numpy_in(SAME_TYPE_OPS[op], a, b, expected_type)
    # NumPy's complex product may contract into fused multiply-adds.
    assert_same_values(result, expected, exact=not (op == "multiply" and expected_type.kind == "c"))


@pytest.mark.parametrize(
    "left, right, expected",
    [
        ("int8", "int8", "float16"),
        ("uint8", "uint8", "float16"),
        ("int16", "int16", "float32"),
        ("uint16", "int8", "float32"),
        ("int32", "int32", "float64"),
        ("uint64", "int64", "float64"),
        ("bool", "bool", "float16"),
        ("float16", "float16", "float16"),
        ("float32", "complex64", "complex64"),
        ("float64", "complex64", "complex128"),
    ],
)
def test_divide_picks_the_narrowest_float_that_holds_both(left, right, expected):
    a = values(left, seed=3)
    b = values(right, seed=4)
    if np.dtype(right).kind in "iub":
        b = np.where(b == 0, 1, b).astype(right)
    result = nuv.divide(a, b).numpy()
    assert result.dtype == np.dtype(expected)
    assert_same_values(result, numpy_in(np.divide, a, b, expected), exact=expected[0] != "c")


def smith_quotient(a, b, real):
    """Smith's complex division, each step rounded in the component type `real`."""
    x, y, c, d = real(a.real), real(a.imag), real(b.real), real(b.imag)
    if abs(c) >= abs(d):
        r = d / c
        den = c + d * r
        return complex(real((x + y * r) / den), real((y - x * r) / den))
    r = c / d
    den = c * r + d
    return complex(real((x * r + y) / den), real((y * r - x) / den))


@pytest.mark.parametrize("dtype, real", [("complex64", np.float32), ("complex128", np.float64)])
def test_complex_division_is_scaled(dtype, real):
    big = np.finfo(real).max / 4
    tiny = np.finfo(real).tiny
    edges_a = [1, big + big * 1j, 3 + 4j, 1, 0, np.nan, 2 - 1j, 1e-3j]
    edges_b = [big, big + big * 1j, tiny, 0, 0, 1, np.inf, 1e-30 - 5j]
    # Operands of one large or small magnitude, whose squares leave the range
    # while their quotients do not.
    rng = np.random.default_rng(7)
    reach = int(np.finfo(real).maxexp * 0.27)
    scale = 10.0 ** rng.integers(-reach, reach, size=(2, 4, 37))
    ratio = 10.0 ** rng.integers(-3, 4, size=scale.shape)
    b = ((rng.normal(size=scale.shape) + 1j * rng.normal(size=scale.shape)) * scale).astype(dtype)
    a = ((rng.normal(size=scale.shape) + 1j * rng.normal(size=scale.shape)) * scale * ratio
         ).astype(dtype)
    a.flat[: len(edges_a)] = edges_a
    b.flat[: len(edges_b)] = edges_b
    with np.errstate(all="ignore"):
        expected = np.array([smith_quotient(x, y, real) for x, y in zip(a.flat, b.flat)],
                            dtype).reshape(a.shape)
    finite = np.isfinite(expected)
    assert finite.sum() > a.size - len(edges_a)
    for left in odd_layouts(a):
        result = nuv.divide(left, b)
        assert result.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(result.numpy(), expected)
        np.testing.assert_array_equal(read_in_pieces(result), expected)
    # NumPy scales too (multiplying by a reciprocal, so the last bit may differ).
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(expected[finite], (a / b)[finite], rtol=1e-5)


def test_complex_division_values():
    a = np.array([1 + 0j, 1e300 + 1e300j, 3 + 4j, 1 + 1j])
    b = np.array([1e200 + 0j, 1e300 + 1e300j, 1e-170 + 0j, 0j])
    result = nuv.divide(a, b).numpy()
    np.testing.assert_array_equal(result[:3], [1e-200, 1, 3e170 + 4e170j])
    assert np.isnan(result[3].real) and np.isnan(result[3].imag)


@pytest.mark.parametrize("dtype", INTS)
def test_floor_divide_floors_as_numpy(dtype):
    a, b = values(dtype, seed=5), values(dtype, seed=6)
    b[b == 0] = 1
    info = np.iinfo(dtype)
    if info.min < 0:
        b[(a == info.min) & (b == -1)] = 1
    expected = np.floor_divide(a, b)
    for left in odd_layouts(a):
        for right in (b, nuv.compact(b, params={"block_shape": [2, 9]})):
            result = nuv.floor_divide(left, right)
            assert result.dtype == np.dtype(dtype)
            assert same_bits(result.numpy(), expected)
            assert same_bits(read_in_pieces(result), expected)
            assert same_bits(result[1:, 3:98], expected[1:, 3:98])


MIXED_A = np.array([-7, 7, -7, 7, -8, 0, -1], "int32")
MIXED_B = np.array([2, -2, -2, 2, 2, -3, 5], "int32")


@pytest.mark.parametrize(
    "form, expected",
    [
        (lambda: nuv.floor_divide(MIXED_A, MIXED_B), [-4, -4, 3, 3, -4, 0, -1]),
        (lambda: nuv.asarray(MIXED_A) // nuv.asarray(MIXED_B), [-4, -4, 3, 3, -4, 0, -1]),
        (lambda: nuv.asarray(MIXED_A) // -2, [3, -4, 3, -4, 4, 0, 0]),
        (lambda: -7 // nuv.asarray(MIXED_B), [-4, 3, 3, -4, -4, 2, -2]),
    ],
    ids=["function", "operator", "operator-int", "reflected-int"],
)
def test_floor_divide_of_mixed_signs(form, expected):
    result = form().numpy()
    assert result.dtype == np.dtype("int32")
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "dtype, bad_a, bad_b, message",
    [
        ("int32", 5, 0, "attempt to divide by zero"),
        ("uint8", 5, 0, "attempt to divide by zero"),
        ("int8", -128, -1, "attempt to divide with overflow"),
        ("int64", np.iinfo("int64").min, -1, "attempt to divide with overflow"),
    ],
)
def test_floor_divide_without_a_quotient_fails_when_read(dtype, bad_a, bad_b, message):
    a = np.full(300, 9, dtype=dtype)
    b = np.full(300, 2, dtype=dtype)
    a[-1], b[-1] = bad_a, bad_b
    lazy = nuv.floor_divide(a, b)  # building the node reads nothing
    with pytest.raises(RuntimeError) as info:
        lazy.numpy()
    assert str(info.value) == message
    np.testing.assert_array_equal(lazy[:299], np.full(299, 4, dtype=dtype))


def test_power_rules():
    wrapped = nuv.power(np.array([3, 2, 0], dtype="uint8"), np.array([5, 8, 0], dtype="uint8"))
    np.testing.assert_array_equal(wrapped.numpy(), np.array([243, 0, 1], dtype="uint8"))
    signed = nuv.power(np.array([-2, 10], dtype="int8"), np.array([7, 3], dtype="uint8")).numpy()
    np.testing.assert_array_equal(signed, np.array([-128, -24], dtype="int8"))
    by_int = nuv.power(np.array([2, 0, np.nan, 2], dtype="float32"),
                       np.array([-1, -1, 0, -2], dtype="int32")).numpy()
    np.testing.assert_array_equal(by_int, np.array([0.5, np.inf, 1, 0.25], dtype="float32"))
    by_float = nuv.power(np.array([-8.0, 2.0]), np.array([1 / 3, 0.5])).numpy()
    assert np.isnan(by_float[0]) and by_float[1] == np.float64(2.0) ** 0.5


def libm_power(base, exponent):
    """base ** exponent by the C library's f64 pow, element by element (NumPy's
    scalar power calls it; its array loops may use a SIMD pow instead)."""
    with np.errstate(all="ignore"):
        one = np.frompyfunc(lambda x, n: np.float64(x) ** np.float64(n), 2, 1)
        return one(base.astype(np.float64), exponent.astype(np.float64)).astype(np.float64)


def ulps_apart(a, b):
    """Distance in units in the last place between finite values of one float type."""
    bits = {4: np.int32, 8: np.int64}[a.dtype.itemsize]
    def ordered(x):
        i = x.view(bits).astype(np.int64)
        return np.where(i < 0, np.iinfo(bits).min - i, i)
    return np.abs(ordered(a) - ordered(b))


def float_bases(dtype, n, seed):
    """Bases near 1 (where repeated squaring lost the most), of every sign and
    magnitude, with signed zeros, infinities, NaN, subnormals and -1."""
    rng = np.random.default_rng(seed)
    near_one = rng.uniform(0.5, 2.0, n) * rng.choice([-1, 1], n)
    spread = np.exp(rng.uniform(-40, 40, n)) * rng.choice([-1, 1], n)
    x = np.where(rng.random(n) < 0.5, near_one, spread)
    info = np.finfo(dtype)
    x[:8] = [0.0, -0.0, np.inf, -np.inf, np.nan, -1.0, float(info.smallest_subnormal), 10.0]
    with np.errstate(all="ignore"):
        return x.astype(dtype)


def int_exponents(dtype, n, seed):
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    e = rng.integers(max(info.min, -1100), min(info.max, 1100), n, endpoint=True)
    e[:8] = [0, 1, -1, 2, 3, -19, info.min, info.max]
    return e.astype(dtype)


@pytest.mark.parametrize("base_dtype", ["float64", "float32"])
@pytest.mark.parametrize("exponent_dtype", ["int8", "int16", "int32"])
def test_float_base_with_integer_exponent_rounds_once_as_numpy(base_dtype, exponent_dtype):
    n = 2000
    base = float_bases(base_dtype, n, seed=3).reshape(40, 50)
    exponent = int_exponents(exponent_dtype, n, seed=4).reshape(40, 50)
    exponent[:, 0] = 0  # x ** 0 is 1 for every x, NaN included
    with np.errstate(all="ignore"):  # f64 results past f32's range round to inf
        want = libm_power(base, exponent).astype(base_dtype)
        numpy_array_loop = np.power(base, exponent.astype(base_dtype)
                                    if exponent_dtype == "int32" else exponent)
    assert numpy_array_loop.dtype == np.dtype(base_dtype)
    finite = np.isfinite(want) & np.isfinite(numpy_array_loop)
    assert (ulps_apart(want[finite], numpy_array_loop[finite]) <= 1).all()
    for b, e in zip(odd_layouts(base), odd_layouts(exponent)):
        got = nuv.power(b, e)
        assert got.dtype == np.dtype(base_dtype)
        assert same_bits(got.numpy(), want)
        assert same_bits(read_in_pieces(got), want)
    assert (want[:, 0] == 1).all()


@pytest.mark.parametrize("call, expected", [
    (lambda: nuv.power(nuv.asarray(np.array([0.9])), 1000), [1.7478712517226947e-46]),
    (lambda: nuv.power(nuv.asarray(np.array([10.0])), -320), [1e-320]),
    (lambda: nuv.asarray(np.array([-2.0, -2.0, -0.0, -0.0])) ** np.array([3, -1074, -1, -2], "int32"),
     [-8.0, 5e-324, -np.inf, np.inf]),
    (lambda: nuv.power(np.float32([-112.67]), np.int8([-19])), np.float32([-1.036675e-39])),
    (lambda: nuv.power(np.float32([np.nan, -np.inf]), 0), np.float32([1, 1])),
])
def test_float_powers_that_repeated_squaring_got_wrong(call, expected):
    got = call().numpy()
    assert same_bits(got, np.asarray(expected, got.dtype))


def test_half_bases_take_the_single_precision_path():
    base = float_bases("float16", 600, seed=5)
    exponent = int_exponents("int16", 600, seed=6)
    got = nuv.power(base, exponent)
    assert got.dtype == np.float32
    assert same_bits(got.numpy(), nuv.power(base.astype(np.float32), exponent).numpy())


# ---- weak Python numbers and NumPy scalars

U8 = np.array([0, 1, 200], dtype="uint8")


@pytest.mark.parametrize(
    "op, a, b, expected",
    [
        ("add", np.zeros(3, "uint8"), 1, "int16"),
        ("subtract", np.zeros(3, "uint8"), 1, "int16"),
        ("add", np.zeros(3, "uint16"), 1, "int32"),
        ("add", np.zeros(3, "uint32"), 1, "int64"),
        ("add", np.zeros(3, "uint64"), 1, "float64"),
        ("add", np.zeros(3, "int8"), 1, "int8"),
        ("add", np.zeros(3, "bool"), 1, "int8"),
        ("add", np.zeros(3, "bool"), 1.5, "float16"),
        ("multiply", np.zeros(3, "int8"), 2.5, "float16"),
        ("multiply", np.zeros(3, "int16"), 2.5, "float32"),
        ("multiply", np.zeros(3, "int32"), 2.5, "float64"),
        ("multiply", np.zeros(3, "float32"), 2.0, "float32"),
        ("add", np.zeros(3, "float16"), 1, "float16"),
        ("add", np.zeros(3, "float32"), 1j, "complex64"),
        ("add", np.zeros(3, "uint8"), np.uint8(1), "uint8"),
        ("add", np.zeros(3, "uint8"), np.int16(1), "int16"),
        ("add", np.zeros(3, "int8"), np.float64(1), "float64"),
        ("add", 1, 2, "int64"),
        ("add", True, True, "uint8"),
        ("add", True, 1, "int64"),
        ("add", 1, 2.5, "float64"),
        ("divide", np.zeros(3, "uint8"), 2, "float16"),
        ("divide", np.zeros(3, "int32"), 2, "float64"),
        ("divide", 1, 2, "float64"),
        ("floor_divide", np.ones(3, "uint8"), 2, "int16"),
        ("floor_divide", np.ones(3, "int32"), 2, "int32"),
        ("floor_divide", np.ones(3, "bool"), np.ones(3, "bool"), "uint8"),
        ("floor_divide", 7, 2, "int64"),
        ("floor_divide", np.ones(3, "uint64"), np.uint64(1), "uint64"),
        ("power", np.ones(3, "uint8"), np.uint8(2), "uint8"),
        ("power", np.ones(3, "int32"), np.uint32(3), "int32"),
        ("power", np.ones(3, "int32"), 3, "float64"),
        ("power", np.ones(3, "uint8"), 2, "float32"),
        ("power", np.ones(3, "float16"), 2, "float32"),
        ("power", np.ones(3, "int8"), np.ones(3, "int8"), "float32"),
        ("power", np.ones(3, "uint8"), np.ones(3, "uint64"), "float64"),
        ("power", 2, 3, "float64"),
        ("power", 2.0, -1, "float64"),
    ],
)
def test_result_types_with_scalars(op, a, b, expected):
    result = getattr(nuv, op)(a, b)
    assert result.dtype == np.dtype(expected)
    shape = np.broadcast_shapes(np.shape(a), np.shape(b))
    assert result.shape == shape
    with np.errstate(all="ignore"):
        reference = getattr(np, op)(np.asarray(a).astype(expected), np.asarray(b).astype(expected))
    np.testing.assert_allclose(result.numpy(), reference.astype(expected))


def test_weak_int_promotes_unsigned_arrays_where_numpy_keeps_them():
    np.testing.assert_array_equal(nuv.subtract(U8, 1).numpy(), np.array([-1, 0, 199], "int16"))
    # The u8 entry with a NumPy uint8 scalar wraps instead.
    np.testing.assert_array_equal(nuv.subtract(U8, np.uint8(1)).numpy(),
                                  np.array([255, 0, 199], "uint8"))
    huge = nuv.add(np.array([1], "uint64"), 2**64 - 1)
    assert huge.dtype == np.dtype("uint64")
    np.testing.assert_array_equal(huge.numpy(), [0])


I8 = np.array([1, -2, 100], "int8")
F32 = np.array([2.0], "float32")


# A Python int that the chosen integer type cannot hold is refused at call
# time, in every operation and position (NumPy 2's message).
@pytest.mark.parametrize(
    "call, value, type_name",
    [
        (lambda: nuv.add(I8, 1000), 1000, "int8"),
        (lambda: nuv.asarray(I8) + 1000, 1000, "int8"),
        (lambda: 1000 + nuv.asarray(I8), 1000, "int8"),
        (lambda: nuv.asarray(I8).add(1000), 1000, "int8"),
        (lambda: nuv.subtract(-129, I8), -129, "int8"),
        (lambda: nuv.asarray(I8) // 2**63, 2**63, "int8"),
        (lambda: nuv.add(np.array([1], "uint32"), 2**64 - 1), 2**64 - 1, "uint32"),
        (lambda: nuv.multiply(np.array([1], "uint16"), 2**31), 2**31, "int32"),
        (lambda: nuv.asarray(np.array([-24], "int8")) == 1000, 1000, "int8"),
        (lambda: nuv.less(I8, -129), -129, "int8"),
        (lambda: nuv.maximum(np.array([1], "int16"), 40000), 40000, "int16"),
        (lambda: nuv.power(F32, 2**40), 2**40, "int32"),
        (lambda: nuv.asarray(F32) ** -(2**31 + 1), -(2**31 + 1), "int32"),
        (lambda: nuv.asarray(F32).pow(2**31), 2**31, "int32"),
        (lambda: nuv.asarray(np.array([1], "int8")) << 1000, 1000, "int8"),
        (lambda: nuv.bitwise_right_shift(np.array([1], "int32"), 2**40), 2**40, "int32"),
        (lambda: nuv.bitwise_rotate_left(np.array([1], "uint8"), 2**64 - 1), 2**64 - 1, "uint32"),
        (lambda: nuv.bitwise_rotate_right(1000, np.array([1], "uint32")), 1000, "int8"),
        (lambda: nuv.asarray(np.array([-1], "int8")) & 1000, 1000, "int8"),
        (lambda: 2**63 | nuv.asarray(np.array([1], "int64")), 2**63, "int64"),
    ],
)
def test_python_int_out_of_range_of_the_chosen_type(call, value, type_name):
    with pytest.raises(OverflowError) as info:
        call()
    assert str(info.value) == f"Python integer {value} out of bounds for {type_name}"


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: nuv.add(np.array([1], "uint64"), 2**64 - 1), np.array([0], "uint64")),
        (lambda: nuv.asarray(np.array([1], "int8")) + 127, np.array([-128], "int8")),
        (lambda: nuv.add(np.array([0], "int8"), -128), np.array([-128], "int8")),
        (lambda: nuv.subtract(np.array([0], "uint8"), 1), np.array([-1], "int16")),
        (lambda: nuv.add(np.array([1], "int8"), np.bool_(True)), np.array([2], "int8")),
        (lambda: nuv.add(np.array([1], "float16"), 100000), np.array([np.inf], "float16")),
        (lambda: nuv.power(F32, 2**31 - 1), np.array([np.inf], "float32")),
        (lambda: nuv.logical_and(np.array([True]), 2**63), np.array([True])),
    ],
)
def test_python_ints_that_fit_or_meet_float_and_bool_types(call, expected):
    got = call().numpy()
    assert same_bits(got, expected)


def test_scalar_results_are_zero_dimensional():
    total = nuv.add(1, 2)
    assert total.shape == () and total.dtype == np.dtype("int64")
    assert total.numpy() == 3
    assert nuv.add(True, True).numpy() == 2


# ---- operands: compressed, broadcast, sub-regions


def test_compressed_and_plain_operands_broadcast_together():
    a = np.arange(60, dtype="float32").reshape(3, 4, 5)
    b = np.linspace(-1, 1, 5, dtype="float32")
    packed = nuv.compact(a, params={"block_shape": [2, 2, 2]})
    for left in (a, packed):
        for right in (b, nuv.compact(b)):
            result = nuv.divide(nuv.multiply(left, right), nuv.add(right, 3))
            np.testing.assert_array_equal(result.numpy(), (a * b) / (b + np.float32(3)))
            np.testing.assert_array_equal(result[1:3, 2:4], ((a * b) / (b + np.float32(3)))[1:3, 2:4])


# Small operands broadcast over a larger array (a per-channel mean and
# deviation), long along each axis in turn or along none, beside arrays of
# several types with the casts promotion puts between them: the same bits as
# the operands spread to full size first, and NumPy's values where NumPy rounds
# the same way. Read whole, in windows and single elements, and in small odd
# blocks read a few items at a time, so reads stop inside runs of a value.
@pytest.mark.parametrize("stat_shape", [(1, 1, 1, 1), (6, 1, 1, 1), (1, 5, 1, 1), (5, 1, 1),
                                        (7, 1), (9,), (6, 1, 1, 9)], ids=str)
@pytest.mark.parametrize("dtype, stat_dtype", [("uint8", "float32"), ("int16", "float64"),
                                               ("float32", "float32"), ("float64", "float32"),
                                               ("complex64", "float64"), ("int32", "int8")])
def test_small_broadcast_operands(stat_shape, dtype, stat_dtype):
    shape = (6, 5, 7, 9)
    x = values(dtype, shape)
    m = values(stat_dtype, stat_shape, seed=1)
    s = values(stat_dtype, stat_shape, seed=2)
    full_m, full_s = (np.ascontiguousarray(np.broadcast_to(v, shape)) for v in (m, s))
    for a in map(nuv.asarray, odd_layouts(x)):
        with np.errstate(all="ignore"):
            tree, spread = (a - m) * s, (a - full_m) * full_s
            got = tree.numpy()
            assert same_bits(got, spread.numpy())
            if got.dtype.kind == "f":
                wide = got.dtype
                np.testing.assert_array_equal(got, (x.astype(wide) - m.astype(wide)) * s.astype(wide))
        for index in [np.s_[1:4, 2:5, 3:6, 1:8], np.s_[5], np.s_[:, :, 6], np.s_[2, 3, 4, 5]]:
            assert same_bits(tree.numpy(index), spread.numpy(index)), index
        assert same_bits(read_in_pieces(tree), spread.numpy())


# A broadcast below a cast and below further broadcasts, and two broadcast
# operands meeting first.
@pytest.mark.parametrize("make", [
    lambda a, m: a * nuv.astype(nuv.broadcast(m, list(a.shape)), "float64"),
    lambda a, m: nuv.broadcast(nuv.astype(m, "float64"), list(a.shape)) - a,
    lambda a, m: a + (m + nuv.permute_axes(m, [0, 2, 1, 3])),
    lambda a, m: nuv.astype(nuv.broadcast(m, list(a.shape)), "int16"),
], ids=["cast_of_broadcast", "broadcast_of_cast", "two_broadcasts", "cast_at_the_root"])
def test_broadcasts_under_casts_and_broadcasts(make):
    x = values("float32", (4, 6, 6, 5))
    m = values("float32", (1, 6, 1, 1), seed=3)
    spread = nuv.asarray(np.ascontiguousarray(np.broadcast_to(m, x.shape)))
    for a in map(nuv.asarray, odd_layouts(x)):
        with np.errstate(all="ignore"):
            assert same_bits(make(a, nuv.asarray(m)).numpy(), make(a, spread).numpy())


def test_shapes_broadcast_by_the_numpy_rule():
    col = np.arange(3, dtype="int16").reshape(3, 1)
    row = np.arange(4, dtype="int16").reshape(1, 4)
    assert nuv.add(col, row).shape == (3, 4)
    np.testing.assert_array_equal(nuv.subtract(col, row).numpy(), col - row)
    assert nuv.add(np.zeros((2, 0)), np.zeros((1, 1))).numpy().shape == (2, 0)
    with pytest.raises(RuntimeError) as info:
        nuv.add(np.zeros(3), np.zeros(4))
    assert str(info.value) == "operands could not be broadcast together"


def test_same_operand_twice():
    a = nuv.compact(np.arange(10, dtype="int32"))
    np.testing.assert_array_equal(nuv.multiply(a, a).numpy(), np.arange(10) ** 2)


# ---- errors


@pytest.mark.parametrize(
    "op, a, b, names",
    [
        ("floor_divide", np.ones(3, "float32"), 2, "f32, int"),
        ("floor_divide", np.ones(3, "uint64"), 1, "u64, int"),
        ("floor_divide", np.ones(3, "int64"), np.ones(3, "uint64"), "i64, u64"),
        ("floor_divide", 1.5, 2, "float, int"),
        ("floor_divide", np.ones(3, "float32"), 2**63, "f32, uint"),
        ("floor_divide", np.float16(1), 1, "f16, int"),
        ("floor_divide", 1j, np.uint8(1), "Complex, u8"),
        ("power", np.ones(3, "complex64"), 2, "Complex<f32>, int"),
        ("power", np.ones(3, "float16"), 1j, "f16, Complex"),
        ("divide", np.ones(3, "complex128"), np.complex64(1), None),
    ],
)
def test_no_admissible_entry(op, a, b, names):
    if names is None:  # admissible after all: Complex<f64>
        assert getattr(nuv, op)(a, b).dtype == np.dtype("complex128")
        return
    with pytest.raises(RuntimeError) as info:
        getattr(nuv, op)(a, b)
    assert str(info.value) == f"Op {op} does not support operands with dtypes [{names}]"


def test_struct_operands_are_refused_with_their_dtype():
    records = np.zeros(3, dtype=[("x", "i4"), ("y", "f8")])
    with pytest.raises(RuntimeError) as info:
        nuv.add(records, 1)
    assert str(info.value).startswith("Op add does not support operands with dtypes [Dtype::Scalar")
    assert str(info.value).endswith(", int]")


def test_operand_conversion_errors_come_first():
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        nuv.add(np.zeros(3), 2**64)
    with pytest.raises(OverflowError):
        nuv.add(2**64, object())  # a is converted before b


@pytest.mark.parametrize("name", ["add", "subtract", "multiply", "divide", "floor_divide", "power"])
def test_signatures_and_argument_binding(name):
    function = getattr(nuv, name)
    assert function.__text_signature__ == "(a, b)"
    a = np.arange(1, 4, dtype="int32")
    np.testing.assert_array_equal(function(b=np.uint32(2), a=a).numpy(),
                                  function(a, np.uint32(2)).numpy())
    with pytest.raises(TypeError):
        function(a)
    with pytest.raises(TypeError):
        function(a, a, a)
    with pytest.raises(TypeError):
        function(a, b=a, c=a)


@pytest.mark.parametrize(
    "name, summary",
    [
        ("add", "Element-wise addition of two arrays."),
        ("subtract", "Element-wise subtraction of two arrays (`a - b`)."),
        ("multiply", "Element-wise multiplication of two arrays."),
        ("divide", "Element-wise (true) division of two arrays (`a / b`)."),
        ("floor_divide", "Element-wise integer division of two arrays (`a // b`)."),
        ("power", "Element-wise exponentiation (`a` raised to the power `b`)."),
    ],
)
def test_summaries(name, summary):
    assert getattr(nuv, name).__doc__.splitlines()[0] == summary


# ---- Array methods and operators (once the class carries them)

needs_operators = pytest.mark.skipif(not hasattr(nuv.Array, "__add__"),
                                     reason="Array operators not wired yet")
needs_methods = pytest.mark.skipif(not hasattr(nuv.Array, "pow"),
                                   reason="Array arithmetic methods not wired yet")


@needs_operators
def test_operators_keep_the_written_operand_order():
    a = nuv.asarray(np.array([1.0, 2.0, 4.0]))
    np.testing.assert_array_equal((2 - a).numpy(), nuv.subtract(2, a).numpy())
    np.testing.assert_array_equal((a - 2).numpy(), [-1.0, 0.0, 2.0])
    np.testing.assert_array_equal((1 / a).numpy(), [1.0, 0.5, 0.25])
    np.testing.assert_array_equal((a * a + a).numpy(), [2.0, 6.0, 20.0])
    np.testing.assert_array_equal((2 ** a).numpy(), [2.0, 4.0, 16.0])
    np.testing.assert_array_equal((a ** 2).numpy(), [1.0, 4.0, 16.0])
    ints = nuv.asarray(np.array([-7, 7], "int32"))
    np.testing.assert_array_equal((ints // 2).numpy(), [-4, 3])
    np.testing.assert_array_equal((15 // nuv.asarray(np.array([4], "int32"))).numpy(), [3])
    with pytest.raises(NotImplementedError, match="^modulo argument to pow\\(\\) is not supported$"):
        pow(a, 2, 3)


@needs_methods
def test_methods_take_the_array_first():
    a = nuv.asarray(np.array([1, 2, 3], "int16"))
    np.testing.assert_array_equal(a.add(1).numpy(), [2, 3, 4])
    np.testing.assert_array_equal(a.subtract(other=1).numpy(), [0, 1, 2])
    np.testing.assert_array_equal(a.multiply(a).numpy(), [1, 4, 9])
    assert a.divide(2).dtype == np.dtype("float32")
    assert a.pow(exponent=np.uint16(2)).dtype == np.dtype("int16")
    assert nuv.Array.pow.__text_signature__ == "($self, exponent)"
