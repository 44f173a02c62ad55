"""Unary mathematics, floating-point tests and complex parts: result types over
every dtype and for Python numbers, values against NumPy (exactly where NumPy
computes the same rule, within a few ulps where it uses its own transcendental
routines, against the C library through `math` for f64), the rules where nuv
intentionally differs from NumPy, the logarithm to a base, and every error.

Intentional differences from NumPy:
- result types: integer inputs of sqrt/exp/log/trigonometry go to the narrowest
  float that holds them (i8/u8/bool -> f16, i16/u16 -> f32); negative of an
  unsigned type promotes to the next signed type (u64 -> f64); sign of bool is i8;
  floor/ceil/round refuse integers; absolute refuses unsigned and bool;
- sign of a float is +-1.0 by the sign bit (sign(-0.0) = -1.0, sign(0.0) = 1.0);
- round takes halfway cases away from zero (NumPy rounds them to even);
- real/imag (and the properties) refuse real arrays (NumPy returns them as they are);
- the tests refuse integer and complex arrays.
"""

import ctypes
import ctypes.util
import math
import warnings

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, random_array, same_bits

NAMES = [name for name, _ in SCALAR_DTYPES]
TEXT = dict(SCALAR_DTYPES)

FLOAT_SAFE = ["sqrt", "exp", "log", "sin", "cos", "tan", "asin", "acos", "atan"]
FLOAT_EXACT = ["floor", "ceil", "round"]
TESTS = ["is_nan", "is_finite", "is_infinite"]
PARTS = ["real", "imag"]

# Result dtype per operand dtype (None: the dispatch error).
FLOAT_SAFE_RESULT = {
    "int8": "float16", "int16": "float32", "int32": "float64", "int64": "float64",
    "uint8": "float16", "uint16": "float32", "uint32": "float64", "uint64": "float64",
    "float16": "float16", "float32": "float32", "float64": "float64", "bool": "float16",
}
FLOATS = {"float16": "float16", "float32": "float32", "float64": "float64"}
SIGNED = {"int8": "int8", "int16": "int16", "int32": "int32", "int64": "int64"}
COMPLEX_SAME = {"complex64": "complex64", "complex128": "complex128"}
RESULT = {
    **{op: FLOAT_SAFE_RESULT for op in FLOAT_SAFE},
    **{op: FLOATS for op in FLOAT_EXACT},
    "absolute": {**SIGNED, **FLOATS, "complex64": "float32", "complex128": "float64"},
    "negative": {**SIGNED, **FLOATS, **COMPLEX_SAME, "uint8": "int16", "uint16": "int32",
                 "uint32": "int64", "uint64": "float64", "bool": "int8"},
    "sign": {**SIGNED, **FLOATS, "uint8": "uint8", "uint16": "uint16", "uint32": "uint32",
             "uint64": "uint64", "bool": "int8"},
    "square": {**SIGNED, **FLOATS, **COMPLEX_SAME, "uint8": "uint8", "uint16": "uint16",
               "uint32": "uint32", "uint64": "uint64"},
    **{op: {"float16": "bool", "float32": "bool", "float64": "bool"} for op in TESTS},
    **{op: {"complex64": "float32", "complex128": "float64"} for op in PARTS},
}
ALL_OPS = sorted(RESULT)


def values(dtype, shape=(3, 101), seed=0):
    """Integers over their whole range; floats and complex of moderate size with
    signed zeros, halves, infinities and NaN mixed in."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iub":
        return random_array(dtype, shape, seed)
    rng = np.random.default_rng(seed)
    real = rng.normal(scale=3, size=shape)
    real.flat[:12] = [0.0, -0.0, np.inf, -np.inf, np.nan, 0.5, -0.5, 2.5, -2.5, 1.0, -1.0, 1e300]
    with np.errstate(all="ignore"):
        if dtype.kind == "c":
            return (real + 1j * rng.normal(scale=3, size=shape)).astype(dtype)
        return real.astype(dtype)


def numpy_of(function, x):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return function(x)


def ulps_apart(a, b):
    """Distance in units in the last place, NaN against NaN counting as 0."""
    assert a.dtype == b.dtype and a.dtype.kind == "f"
    signed = {2: np.int16, 4: np.int32, 8: np.int64}[a.dtype.itemsize]
    bits = a.dtype.itemsize * 8

    def ordered(x):
        i = x.view(signed).astype(np.int64)
        # Map the sign-magnitude bit patterns onto one monotone integer line.
        return np.where(i < 0, -(i & ((1 << (bits - 1)) - 1)), i)

    distance = np.abs(ordered(a) - ordered(b))
    both_nan = np.isnan(a) & np.isnan(b)
    return np.where(both_nan, 0, np.where(np.isnan(a) | np.isnan(b), 1 << 62, distance))


def error_text(op, name):
    return f"Op {op} does not support operands with dtypes [{name}]"


# ---- result types and the dispatch error


@pytest.mark.parametrize("op", ALL_OPS)
@pytest.mark.parametrize("dtype", NAMES)
def test_result_type_or_dispatch_error(op, dtype):
    x = np.ones((2, 3), dtype=dtype)
    expected = RESULT[op].get(dtype)
    if expected is None:
        with pytest.raises(RuntimeError) as info:
            getattr(nuv, op)(x)
        assert str(info.value) == error_text(op, TEXT[dtype])
    else:
        result = getattr(nuv, op)(x)
        assert result.shape == (2, 3)
        assert result.dtype == np.dtype(expected)


@pytest.mark.parametrize(
    "op, operand, expected",
    [
        ("sqrt", 2, "float64"),
        ("sqrt", 2.0, "float64"),
        ("sqrt", True, "float16"),
        ("sqrt", 2**63, "float64"),
        ("absolute", -3, "int64"),
        ("absolute", 1j, "float64"),
        ("negative", 1j, "complex128"),
        ("negative", True, "int8"),
        ("negative", 2**63, "float64"),
        ("sign", True, "int8"),
        ("sign", 2**63, "uint64"),
        ("square", 2**63, "uint64"),
        ("floor", 2.5, "float64"),
        ("is_nan", 1.0, "bool"),
        ("real", 1 + 2j, "float64"),
        ("sign", np.uint8(200), "uint8"),
        ("sqrt", np.int16(4), "float32"),
        ("is_finite", np.float16(1), "bool"),
    ],
)
def test_scalars_give_zero_dimensional_arrays(op, operand, expected):
    result = getattr(nuv, op)(operand)
    assert result.shape == ()
    assert result.dtype == np.dtype(expected)


@pytest.mark.parametrize(
    "op, operand, name",
    [
        ("absolute", True, "bool"),
        ("absolute", 2**63, "uint"),
        ("square", True, "bool"),
        ("floor", 2, "int"),
        ("sqrt", 1j, "Complex"),
        ("is_nan", 1, "int"),
        ("is_finite", 1j, "Complex"),
        ("imag", 1.0, "float"),
        ("real", 1, "int"),
        ("real", np.float32(1), "f32"),
        ("round", np.int8(1), "i8"),
    ],
)
def test_scalars_without_an_entry(op, operand, name):
    with pytest.raises(RuntimeError) as info:
        getattr(nuv, op)(operand)
    assert str(info.value) == error_text(op, name)


def test_scalar_values():
    assert nuv.sqrt(2).numpy() == np.float64(math.sqrt(2))
    assert nuv.absolute(-3).numpy() == 3
    assert nuv.negative(1j).numpy() == -1j
    assert nuv.real(1 + 2j).numpy() == 1.0
    assert nuv.imag(1 + 2j).numpy() == 2.0
    assert nuv.is_nan(float("nan")).numpy() == np.True_


def test_struct_operands_are_refused_with_their_dtype():
    records = np.zeros(3, dtype=[("x", "i4"), ("y", "f8")])
    with pytest.raises(RuntimeError) as info:
        nuv.sqrt(records)
    assert str(info.value).startswith(
        "Op sqrt does not support operands with dtypes [Dtype::Scalar")


def test_operand_conversion_errors_pass_unchanged():
    with pytest.raises(OverflowError, match="^Integer value is too large to fit in 64 bits$"):
        nuv.absolute(2**64)
    with pytest.raises(OverflowError):
        nuv.is_nan(-(2**64))


# ---- values against NumPy


EXACT_AS_NUMPY = {
    "negative": np.negative,
    "square": np.square,
    "sqrt": np.sqrt,
    "floor": np.floor,
    "ceil": np.ceil,
    "is_nan": np.isnan,
    "is_finite": np.isfinite,
    "is_infinite": np.isinf,
}


@pytest.mark.parametrize(
    "op, dtype",
    # Complex squares have a formula of their own (below).
    [(op, d) for op in sorted(EXACT_AS_NUMPY) for d in NAMES
     if d in RESULT[op] and not (op == "square" and d.startswith("complex"))])
def test_values_where_numpy_computes_the_same_rule(op, dtype):
    x = values(dtype)
    converted = x if op in TESTS else x.astype(RESULT[op][dtype])
    got = getattr(nuv, op)(x).numpy()
    expected = numpy_of(EXACT_AS_NUMPY[op], converted)
    assert got.dtype == expected.dtype
    if got.dtype.kind == "f" and op in ("negative",):
        assert same_bits(got, expected)  # the sign bit flipped, NaN payloads kept
    else:
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype",
                         ["int8", "int16", "int32", "int64", "float16", "float32", "float64"])
def test_absolute_of_reals(dtype):
    x = values(dtype)
    got = nuv.absolute(x).numpy()
    np.testing.assert_array_equal(got, numpy_of(np.abs, x))  # i8 -128 stays -128 in both
    if dtype.startswith("float"):
        assert not np.signbit(got).any()


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_absolute_of_complex_is_the_hypotenuse(dtype):
    x = values(dtype)
    got = nuv.absolute(x).numpy()
    expected = numpy_of(np.abs, x)
    assert got.dtype == expected.dtype
    assert ulps_apart(got, expected).max() <= 1
    assert nuv.absolute(np.array([3 + 4j], dtype=dtype)).numpy()[0] == 5
    inf_nan = np.array([complex(np.inf, np.nan)], dtype=dtype)
    assert nuv.absolute(inf_nan).numpy()[0] == np.inf
    if dtype == "complex128":
        finite = x[np.isfinite(x)]
        # Python's math.hypot is its own routine; the C library's is wanted.
        libm = ctypes.CDLL(ctypes.util.find_library("m"))
        libm.hypot.restype = ctypes.c_double
        libm.hypot.argtypes = [ctypes.c_double, ctypes.c_double]
        by_libm = np.array([libm.hypot(z.real, z.imag) for z in finite])
        assert same_bits(nuv.absolute(finite).numpy(), by_libm)


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_square_of_complex_rounds_each_step(dtype):
    x = values(dtype)
    got = nuv.square(x).numpy()
    part = np.float32 if dtype == "complex64" else np.float64
    re, im = x.real.astype(part), x.imag.astype(part)
    with np.errstate(all="ignore"):
        t = re * im
        expected_re, expected_im = re * re - im * im, t + t
    np.testing.assert_array_equal(got.real, expected_re)
    np.testing.assert_array_equal(got.imag, expected_im)
    np.testing.assert_array_equal(nuv.square(np.array([1 + 1j, 1 + 2j], dtype=dtype)).numpy(),
                                  np.array([2j, -3 + 4j], dtype=dtype))


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                                   "uint64", "bool"])
def test_integer_sign_and_negative_match_numpy(dtype):
    x = values(dtype)
    entry = RESULT["sign"][dtype]
    np.testing.assert_array_equal(nuv.sign(x).numpy(), numpy_of(np.sign, x.astype(entry)))
    np.testing.assert_array_equal(nuv.negative(x).numpy(),
                                  numpy_of(np.negative, x.astype(RESULT["negative"][dtype])))


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_float_sign_is_one_with_the_sign_bit(dtype):
    x = values(dtype)
    got = nuv.sign(x).numpy()
    expected = np.copysign(np.ones_like(x), x)
    expected[np.isnan(x)] = np.nan
    np.testing.assert_array_equal(got, expected)
    canonical = {"float16": 0x7E00, "float32": 0x7FC00000, "float64": 0x7FF8000000000000}[dtype]
    nans = np.array([np.nan, -np.nan], dtype=dtype)
    unsigned = {"float16": np.uint16, "float32": np.uint32, "float64": np.uint64}[dtype]
    assert (nuv.sign(nans).numpy().view(unsigned) == canonical).all()
    zeros = nuv.sign(np.array([-0.0, 0.0, -np.inf], dtype=dtype)).numpy()
    np.testing.assert_array_equal(zeros, [-1.0, 1.0, -1.0])  # NumPy: -0.0, 0.0, -1.0


def round_half_away(x):
    r = np.trunc(x)
    with np.errstate(invalid="ignore"):
        away = np.abs(x - r) >= 0.5
    return np.where(away, r + np.copysign(np.ones_like(x), x), r)


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_round_takes_halves_away_from_zero(dtype):
    x = values(dtype)
    got = nuv.round(x).numpy()
    expected = round_half_away(x)
    np.testing.assert_array_equal(got, expected)
    assert (np.signbit(got) == np.signbit(expected)).all()
    named = nuv.round(np.array([0.5, 1.5, 2.5, -0.5, -2.5, -0.4], dtype=dtype)).numpy()
    np.testing.assert_array_equal(named, [1.0, 2.0, 3.0, -1.0, -3.0, -0.0])
    assert np.signbit(named[-1])
    assert nuv.round(np.float32(0.49999997)).numpy() == 0.0
    ceiled = nuv.ceil(np.array([-0.5], dtype=dtype)).numpy()
    assert ceiled[0] == 0 and np.signbit(ceiled[0])


TRANSCENDENTAL = {
    "sqrt": (np.sqrt, math.sqrt),
    "exp": (np.exp, math.exp),
    "log": (np.log, math.log),
    "sin": (np.sin, math.sin),
    "cos": (np.cos, math.cos),
    "tan": (np.tan, math.tan),
    "asin": (np.arcsin, math.asin),
    "acos": (np.arccos, math.acos),
    "atan": (np.arctan, math.atan),
}


def domain_values(dtype, op):
    x = values(dtype, shape=(1000,))
    if op in ("asin", "acos") and x.dtype.kind == "f":
        x = x / np.asarray(4, dtype=x.dtype)
    return x


@pytest.mark.parametrize("op", sorted(TRANSCENDENTAL))
@pytest.mark.parametrize("dtype", ["float16", "float32", "float64", "int8", "uint16", "int32"])
def test_c_library_functions_against_numpy(op, dtype):
    x = domain_values(dtype, op)
    converted = x.astype(RESULT[op][dtype])
    got = getattr(nuv, op)(x).numpy()
    expected = numpy_of(TRANSCENDENTAL[op][0], converted)
    assert got.dtype == expected.dtype
    # NumPy has its own vectorised routines; f16 rounds their f32 result.
    bound = 0 if op == "sqrt" else (1 if got.dtype == np.float16 else 4)
    assert ulps_apart(got, expected).max() <= bound


@pytest.mark.parametrize("op", sorted(TRANSCENDENTAL))
def test_f64_is_the_c_library_to_the_bit(op):
    x = domain_values("float64", op)
    with np.errstate(all="ignore"):
        usable = x[np.isfinite(x) & (x > 0 if op in ("log", "sqrt") else np.isfinite(x))]
        usable = usable[np.abs(usable) < 700] if op == "exp" else usable
        usable = usable[np.abs(usable) <= 1] if op in ("asin", "acos") else usable
    function = TRANSCENDENTAL[op][1]
    expected = np.array([function(float(v)) for v in usable])
    assert same_bits(getattr(nuv, op)(usable).numpy(), expected)


def test_ieee_edges():
    x = np.array([-1.0, -0.0, 0.0], dtype="float64")
    roots = nuv.sqrt(x).numpy()
    assert np.isnan(roots[0]) and roots[1] == 0 and np.signbit(roots[1])
    logs = nuv.log(np.array([0.0, -1.0])).numpy()
    assert logs[0] == -np.inf and np.isnan(logs[1])
    half = nuv.exp(np.array([12.0], dtype="float16")).numpy()
    assert half[0] == np.inf
    assert nuv.square(np.array([300.0], dtype="float16")).numpy()[0] == np.inf
    wrapped = nuv.square(np.array([16, -12], dtype="int8")).numpy()
    np.testing.assert_array_equal(wrapped, [0, -112])
    assert nuv.square(np.array([255], dtype="uint8")).numpy()[0] == 1


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_negative_and_absolute_on_nan_bits(dtype):
    unsigned = {"float16": np.uint16, "float32": np.uint32, "float64": np.uint64}[dtype]
    width = np.dtype(dtype).itemsize * 8
    sign = unsigned(1) << unsigned(width - 1)
    patterns = random_array(unsigned, (4, 64), seed=3)
    x = patterns.view(dtype)
    assert same_bits(nuv.negative(x).numpy().view(unsigned), patterns ^ sign)
    absolute = nuv.absolute(x).numpy().view(unsigned)
    if dtype == "float16":
        # Through f32: a NaN comes out quiet.
        nan = (patterns & 0x7FFF) > 0x7C00
        expected = (patterns & 0x7FFF) | np.where(nan, 0x200, 0).astype(np.uint16)
        assert same_bits(absolute, expected)
        assert nuv.absolute(np.array([0xFD00], dtype=np.uint16).view(np.float16)).numpy().view(
            np.uint16)[0] == 0x7F00
    else:
        assert same_bits(absolute, patterns & ~sign)


# ---- logarithm to a base


def test_log_with_a_base_multiplies_by_the_reciprocal_logarithm():
    assert nuv.log(np.array([1000.0]), 10).numpy()[0] == 2.9999999999999996
    assert nuv.log(np.array([8.0]), base=2).numpy()[0] == 2.9999999999999996
    x = np.array([2.0, 1.0, 0.5, 0.0, -1.0])
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(nuv.log(x, 1).numpy(),
                                      [np.inf, np.nan, -np.inf, -np.inf, np.nan])
    zero = nuv.log(np.array([2.0, 0.5, 0.0]), 0).numpy()
    assert zero[0] == 0 and np.signbit(zero[0])
    assert zero[1] == 0 and not np.signbit(zero[1])
    assert np.isnan(zero[2])
    assert np.isnan(nuv.log(np.array([2.0, 0.5]), -2).numpy()).all()
    assert (nuv.log(np.array([2.0, 0.5]), float("inf")).numpy() == 0).all()


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_log_base_rounds_the_factor_to_the_element_type(dtype):
    x = np.abs(values(dtype, shape=(500,)))
    factor = 1.0 / math.log(10.0)
    with np.errstate(all="ignore"):
        if dtype == "float16":
            ln = np.log(x.astype(np.float32)).astype(np.float16)
            half_factor = np.float32(np.float32(factor)).astype(np.float16)
            expected = (ln.astype(np.float32) * np.float32(half_factor)).astype(np.float16)
            got = nuv.log(x, 10).numpy()
            # NumPy's f32 log may differ from the C library's in the last place.
            assert ulps_apart(got, expected).max() <= 1
            return
        ln = nuv.log(x).numpy()
        expected = ln * np.asarray(factor, dtype=dtype)
    assert same_bits(nuv.log(x, 10).numpy(), expected)


def test_log_base_none_and_binding():
    x = np.array([1.0, 2.0, 10.0])
    natural = nuv.log(x).numpy()
    assert same_bits(nuv.log(x, None).numpy(), natural)
    assert same_bits(nuv.log(x, base=None).numpy(), natural)
    assert same_bits(nuv.log(array=x).numpy(), natural)
    assert same_bits(nuv.log(x, np.float32(10)).numpy(), nuv.log(x, 10.0).numpy())


def test_log_base_conversion_errors_come_before_the_operand():
    with pytest.raises(TypeError) as info:
        nuv.log(2**64, "10")  # the operand would raise OverflowError
    assert "while processing 'base'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        nuv.log(np.ones(3), 1j)
    with pytest.raises(RuntimeError) as info:
        nuv.log(np.ones(3, dtype=np.complex64), 10)
    assert str(info.value) == error_text("log", "Complex<f32>")


# ---- floating-point tests and complex parts


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_float_tests_on_every_bit_pattern(dtype):
    x = random_array(dtype, (7, 300), seed=5)
    if dtype == "float16":
        x = np.arange(65536, dtype=np.uint16).view(np.float16)
    for op, reference in (("is_nan", np.isnan), ("is_finite", np.isfinite),
                          ("is_infinite", np.isinf)):
        got = getattr(nuv, op)(x).numpy()
        assert got.dtype == np.bool_
        np.testing.assert_array_equal(got, reference(x))
    signalling = np.array([0x7C01, 0xFE00, 0x7C00], dtype=np.uint16).view(np.float16)
    np.testing.assert_array_equal(nuv.is_nan(signalling).numpy(), [True, True, False])


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_parts_are_copied_bit_for_bit(dtype):
    x = random_array(dtype, (5, 77), seed=7)  # NaN payloads included
    for op, reference in (("real", np.real), ("imag", np.imag)):
        got = getattr(nuv, op)(x).numpy()
        assert same_bits(got, np.ascontiguousarray(reference(x)))
    z = np.array([complex(-0.0, 1.0)], dtype=dtype)
    assert np.signbit(nuv.real(z).numpy()[0])


# ---- lazy operands, regions, signatures


def test_compressed_operands_and_regions():
    x = values("float32", shape=(40, 50))
    compressed = nuv.compact(x, params={"block_shape": [8, 16]})
    got = nuv.sqrt(nuv.negative(compressed))
    with np.errstate(all="ignore"):
        expected = np.sqrt(-x)
    np.testing.assert_array_equal(got.numpy(), expected)
    np.testing.assert_array_equal(got[3:17, 5:9], expected[3:17, 5:9])
    zc = nuv.compact(values("complex128", shape=(9, 9)))
    np.testing.assert_array_equal(nuv.real(zc)[2:5], values("complex128", shape=(9, 9)).real[2:5])


def test_empty_and_zero_dimensional_arrays():
    assert nuv.sqrt(np.zeros((0, 3), dtype="float32")).numpy().shape == (0, 3)
    assert nuv.is_nan(np.float16("nan")).numpy().shape == ()


@pytest.mark.parametrize("op", ALL_OPS)
def test_signatures_and_argument_binding(op):
    function = getattr(nuv, op)
    assert function.__text_signature__ == ("(array, base=None)" if op == "log" else "(array)")
    x = np.ones(3, dtype="complex128" if op in PARTS else "float64")
    np.testing.assert_array_equal(function(array=x).numpy(), function(x).numpy())
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(x, x, x)
    with pytest.raises(TypeError):
        function(x, other=x)


# ---- Array methods, properties and operators (once the class carries them)

needs_methods = pytest.mark.skipif(not hasattr(nuv.Array, "sqrt"),
                                   reason="Array unary methods not wired yet")
needs_operators = pytest.mark.skipif(not hasattr(nuv.Array, "__neg__"),
                                     reason="Array unary operators not wired yet")
needs_properties = pytest.mark.skipif(not hasattr(nuv.Array, "real"),
                                      reason="Array real/imag not wired yet")

METHODS = {"abs": "absolute", **{op: op for op in FLOAT_SAFE + FLOAT_EXACT + TESTS
                                  + ["negative", "square", "sign"]}}


@needs_methods
@pytest.mark.parametrize("method", sorted(METHODS))
def test_methods_call_the_operations(method):
    a = nuv.asarray(values("float32"))
    assert same_bits(getattr(a, method)().numpy(), getattr(nuv, METHODS[method])(a).numpy())
    if method != "log":
        assert getattr(nuv.Array, method).__text_signature__ == "($self)"
    if RESULT[METHODS[method]].get("bool") is None:
        with pytest.raises(RuntimeError) as info:
            getattr(nuv.asarray(np.ones(2, dtype="bool")), method)()
        assert str(info.value) == error_text(METHODS[method], "bool")


@needs_methods
def test_log_method_takes_a_base():
    a = nuv.asarray(np.array([8.0, 1000.0]))
    assert nuv.Array.log.__text_signature__ == "($self, base=None)"
    assert same_bits(a.log(base=2).numpy(), nuv.log(a, 2).numpy())
    assert same_bits(a.log().numpy(), nuv.log(a).numpy())


@needs_operators
def test_unary_minus_and_abs():
    x = np.array([-128, 5, 0], dtype="int8")
    a = nuv.asarray(x)
    np.testing.assert_array_equal((-a).numpy(), [-128, -5, 0])
    np.testing.assert_array_equal(abs(a).numpy(), [-128, 5, 0])
    np.testing.assert_array_equal((-nuv.asarray(np.array([200], dtype="uint8"))).numpy(), [-200])
    with pytest.raises(RuntimeError) as info:
        abs(nuv.asarray(np.array([True])))
    assert str(info.value) == error_text("absolute", "bool")


@needs_properties
def test_real_and_imag_properties():
    z = values("complex64")
    a = nuv.asarray(z)
    assert same_bits(a.real.numpy(), np.ascontiguousarray(z.real))
    assert same_bits(a.imag.numpy(), np.ascontiguousarray(z.imag))
    for part in PARTS:
        with pytest.raises(RuntimeError) as info:
            getattr(nuv.asarray(np.ones(2, dtype="float64")), part)
        assert str(info.value) == error_text(part, "f64")
