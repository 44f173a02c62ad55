"""clamp and isclose: values against NumPy (np.clip; np.isclose where its rule
agrees, a NumPy reference of the max-of-tolerances rule where it does not),
limit and tolerance conversion, identities, signatures and every error text."""

import inspect
import warnings

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, odd_layouts, random_array, read_in_pieces, same_bits
from test_arithmetic import values

NAMES = [name for name, _ in SCALAR_DTYPES]
COMPLEX = {"complex64", "complex128"}
REAL = [n for n in NAMES if n not in COMPLEX]

# ---- clamp


def limits_for(dtype):
    """A lower and an upper limit inside the type's range, as Python numbers."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return False, True
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return int(info.min // 3 if info.min else info.max // 5), int(info.max // 3)
    return -20.5, 31.25


@pytest.mark.parametrize("name", REAL)
def test_clamp_matches_numpy_clip(name):
    a = values(name, seed=21)
    lo, hi = limits_for(name)
    t = a.dtype.type
    for got, expected in [
        (nuv.clamp(a, lo, hi), np.clip(a, t(lo), t(hi))),
        (nuv.clamp(a, min=lo), np.clip(a, t(lo), None)),
        (nuv.clamp(a, max=hi), np.clip(a, None, t(hi))),
        (nuv.clamp(nuv.compact(a), hi, hi), np.clip(a, t(hi), t(hi))),
    ]:
        result = got.numpy()
        assert result.dtype == a.dtype
        # NumPy's clip keeps NaN elements, as clamp does; zeros compare equal.
        np.testing.assert_array_equal(result, expected)


INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


@pytest.mark.parametrize("name", INTS)
@pytest.mark.parametrize(
    "lower, upper",
    [(-1, 10), (-(2**63), 2**64 - 1), (-300, 300), (200, 2**63), (None, -(2**40)), (2**40, None)],
)
def test_integer_limits_saturate_into_the_element_type(name, lower, upper):
    info = np.iinfo(name)
    a = values(name, seed=22)

    def held(limit):
        return None if limit is None else a.dtype.type(min(max(limit, info.min), info.max))

    expected = np.clip(a, held(lower), held(upper))
    for source in odd_layouts(a):
        got = nuv.clamp(source, lower, upper)
        assert got.dtype == a.dtype
        assert same_bits(got.numpy(), expected)
        assert same_bits(read_in_pieces(got), expected)


@pytest.mark.parametrize("name", ["float16", "float32", "float64"])
def test_nan_elements_keep_their_bits_and_zeros_their_sign(name):
    dtype = np.dtype(name)
    bits = np.dtype(f"u{dtype.itemsize}")
    nan = np.array([np.iinfo(bits).max], dtype=bits).view(dtype)[0]  # negative NaN, full payload
    a = np.array([-0.5, nan, 2.0, -0.0, 0.5], dtype=dtype)
    got = nuv.clamp(a, 0.0, 1.0).numpy()
    assert same_bits(got[1:2], a[1:2])
    assert got[[0, 2, 4]].tolist() == [0.0, 1.0, 0.5]
    assert np.signbit(got[3])
    # A single NaN limit moves nothing.
    assert same_bits(nuv.clamp(a, min=np.nan).numpy(), a)
    assert same_bits(nuv.clamp(a, max=np.nan).numpy(), a)


def test_clamp_reads_compressed_regions_and_chunks():
    a = values("int16", shape=(37, 53), seed=3)
    c = nuv.compact(a, params={"block_shape": [8, 8]})
    got = nuv.clamp(c, -100, 100)
    expected = np.clip(a, -100, 100)
    np.testing.assert_array_equal(got.numpy(), expected)
    np.testing.assert_array_equal(got[5:30, 7:50], expected[5:30, 7:50])


# Limits are converted to the array's type before use (NumPy would promote or
# refuse instead: these are the intended differences).
@pytest.mark.parametrize(
    "dtype, kwargs, data, expected",
    [
        ("int32", {"min": 0.5}, [-3, 0, 3], [0, 0, 3]),
        ("int8", {"min": -1000.0}, [-128, 5], [-128, 5]),
        ("uint8", {"min": -1}, [3, 200, 0], [3, 200, 0]),
        ("uint8", {"max": 300}, [0, 44, 200], [0, 44, 200]),
        ("int64", {"min": 2**63}, [-(2**63), 0], [2**63 - 1, 2**63 - 1]),
        ("int8", {"min": np.uint64(2**64 - 1)}, [-128, 5], [127, 127]),
        ("int32", {"min": np.nan, "max": 5}, [-9, 2, 9], [0, 2, 5]),
        ("uint16", {"min": 1e10}, [0], [65535]),
        ("bool", {"min": True}, [False, True], [True, True]),
        ("bool", {"min": 0.5}, [False, True], [True, True]),
        ("bool", {"max": 0}, [False, True], [False, False]),
        ("float64", {"min": True, "max": True}, [-2.0, 2.0], [1.0, 1.0]),
        ("float32", {"max": np.float64(1e300)}, [1.0, np.inf], [1.0, np.inf]),
        ("int16", {"max": np.uint8(200)}, [300, -300], [200, -300]),
        ("float16", {"min": 1e6}, [1.0, -np.inf], [np.inf, np.inf]),
    ],
)
def test_limits_convert_to_the_element_type(dtype, kwargs, data, expected):
    got = nuv.clamp(np.array(data, dtype=dtype), **kwargs).numpy()
    assert got.dtype == np.dtype(dtype)
    assert got.tolist() == expected


def test_f16_limit_rounds_to_infinity_and_leaves_nan():
    a = np.array([np.nan, 65504.0], dtype=np.float16)
    got = nuv.clamp(a, min=1e6).numpy()
    assert np.isnan(got[0]) and got[1] == np.inf


def test_without_limits_the_array_comes_back():
    x = nuv.asarray(np.arange(3.0))
    assert nuv.clamp(x) is x
    assert nuv.clamp(x, None, None) is x
    assert nuv.clamp(x, min=None) is x
    z = np.array([1 + 2j], dtype=np.complex64)
    assert nuv.clamp(z).numpy().tolist() == [1 + 2j]
    s = np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")])
    assert nuv.clamp(s).numpy().dtype == s.dtype
    assert nuv.clamp(7).numpy() == 7


@pytest.mark.parametrize(
    "array, kwargs, dtype, value",
    [
        (5, {"min": 0}, "int64", 5),
        (5.0, {"max": 1}, "float64", 1.0),
        (2**63, {"min": 0}, "uint64", 2**63),
        (True, {"max": False}, "bool", False),
        (np.int8(-5), {"min": 0}, "int8", 0),
    ],
)
def test_scalar_arrays(array, kwargs, dtype, value):
    got = nuv.clamp(array, **kwargs)
    assert got.shape == () and got.dtype == np.dtype(dtype)
    assert got.numpy() == value


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: nuv.clamp(np.zeros(2, np.uint8), 300, -1), ValueError,
         "min must be less than or equal to max"),
        (lambda: nuv.clamp(np.zeros(2, np.int8), 200, 100), ValueError,
         "min must be less than or equal to max"),
        (lambda: nuv.clamp(np.zeros(2, np.float32), np.nan, 1.0), ValueError,
         "min must be less than or equal to max"),
        (lambda: nuv.clamp(np.zeros(2), 2, 1), ValueError, "min must be less than or equal to max"),
        (lambda: nuv.clamp(np.zeros(2, np.float32), 1j), TypeError,
         "clamp does not support complex limits; pass a real-valued min and max"),
        (lambda: nuv.clamp(np.zeros(2, bool), max=np.complex64(1)), TypeError,
         "clamp does not support complex limits; pass a real-valued min and max"),
        (lambda: nuv.clamp(np.zeros(2, np.float32), [0]), TypeError, "expected a scalar value"),
        (lambda: nuv.clamp(np.zeros(2), 0, "1"), TypeError, "expected a scalar value"),
        (lambda: nuv.clamp(np.zeros(2), np.zeros(1)), TypeError, "expected a scalar value"),
        (lambda: nuv.clamp(np.zeros(2, np.int64), 2**64), OverflowError,
         "Integer value is too large to fit in 64 bits"),
        (lambda: nuv.clamp(np.zeros(2, np.complex64), 0), RuntimeError,
         "Op clamp does not support operands with dtypes [Complex<f32>]"),
        # The element type is checked before the limits are converted.
        (lambda: nuv.clamp(np.zeros(2, np.complex128), 1j), RuntimeError,
         "Op clamp does not support operands with dtypes [Complex<f64>]"),
        (lambda: nuv.clamp(1j, 0), RuntimeError,
         "Op clamp does not support operands with dtypes [Complex]"),
        (lambda: nuv.clamp(), TypeError, "clamp() missing required argument 'array' (pos 1)"),
        (lambda: nuv.clamp(1, 2, 3, 4), TypeError,
         "clamp() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: nuv.clamp(1, lower=0), TypeError,
         "clamp() got an unexpected keyword argument 'lower'"),
        (lambda: nuv.clamp(1, 0, min=0), TypeError,
         "clamp() got multiple values for argument 'min'"),
    ],
)
def test_clamp_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_clamp_checks_the_array_before_the_limits():
    # A ragged list fails in numpy.asarray before the limit is looked at.
    with pytest.raises(ValueError):
        nuv.clamp([[1], [1, 2]], [0])


# ---- isclose


FLOAT_OF = {"bool": "float16", "uint8": "float16", "int8": "float16", "float16": "float16",
            "uint16": "float32", "int16": "float32", "float32": "float32"}


def isclose_type(left, right):
    """The entry isclose computes in: the first of f16, f32, f64, Complex<f32>,
    Complex<f64> that both operands reach by Safe casting."""
    width = max([np.dtype(FLOAT_OF.get(n, "float64")).itemsize for n in (left, right)
                 if n not in COMPLEX], default=2)
    if "complex128" in (left, right) or (width == 8 and "complex64" in (left, right)):
        return np.dtype("complex128")
    if "complex64" in (left, right):
        return np.dtype("complex64")
    return np.dtype(f"f{width}")


def tolerance_in(t, value):
    """A tolerance as the element type holds it: f16 rounds through f32."""
    if t == np.float16:
        return np.float16(np.float32(value))
    return t(value)


def real_close(x, y, rtol, atol):
    """The max-of-tolerances rule in x's precision."""
    t = x.dtype.type
    rtol, atol = tolerance_in(t, rtol), tolerance_in(t, atol)
    with np.errstate(all="ignore"):
        d = np.abs(x - y)
        m = np.maximum(np.abs(x), np.abs(y))
        within = (d <= atol) | (d <= rtol * m)
    return (x == y) | (np.isfinite(x) & np.isfinite(y) & within)


def reference_close(a, b, dtype, rtol, atol):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        x, y = np.asarray(a).astype(dtype), np.asarray(b).astype(dtype)
    if dtype.kind != "c":
        return real_close(x, y, rtol, atol)
    atol_re, atol_im = (atol.real, atol.imag) if isinstance(atol, complex) else (atol, atol)
    return real_close(x.real, y.real, rtol, atol_re) & real_close(x.imag, y.imag, rtol, atol_im)


def test_isclose_type_helper():
    # The promotion the tests assume, checked on its own.
    assert isclose_type("uint8", "uint8") == np.float16
    assert isclose_type("int16", "float16") == np.float32
    assert isclose_type("uint64", "int8") == np.float64
    assert isclose_type("float32", "complex64") == np.complex64
    assert isclose_type("float64", "complex64") == np.complex128
    assert isclose_type("int32", "complex64") == np.complex128
    assert isclose_type("int16", "complex64") == np.complex64


def pair(left, right, seed):
    a, b = values(left, seed=seed), values(right, seed=seed + 1)
    # Near and equal values, so that both tolerances decide somewhere.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        b.flat[::3] = a.flat[::3].astype(b.dtype)
        if b.dtype.kind in "fc":
            # Relative distances just past rtol = 0.01 of the smaller magnitude
            # but within it of the larger, on either side.
            b.flat[1::6] = (a.flat[1::6] * 1.0101).astype(b.dtype)
            b.flat[4::6] = (a.flat[4::6] / 1.0101).astype(b.dtype)
            b.flat[2::6] = (a.flat[2::6] + 0.5).astype(b.dtype)
    return a, b


# With rtol 0 both rules reduce to |a - b| <= atol: NumPy's isclose itself,
# computed in the type isclose promotes to.
@pytest.mark.parametrize("left", REAL)
@pytest.mark.parametrize("right", REAL)
def test_isclose_matches_numpy_without_relative_tolerance(left, right):
    a, b = pair(left, right, seed=31)
    dtype = isclose_type(left, right)
    for atol in [0.0, 0.5, 4.0]:
        got = nuv.isclose(a, b, 0, atol).numpy()
        assert got.dtype == np.dtype(bool)
        expected = np.isclose(a.astype(dtype), b.astype(dtype), rtol=0, atol=atol)
        np.testing.assert_array_equal(got, expected, err_msg=f"atol {atol}")


@pytest.mark.parametrize("left", NAMES)
@pytest.mark.parametrize("right", ["float16", "float32", "float64", "int16", "complex64",
                                   "complex128"])
def test_isclose_over_pairs_against_the_reference(left, right):
    a, b = pair(left, right, seed=41)
    dtype = isclose_type(left, right)
    for rtol, atol in [(0.01, 0.0), (1e-3, 0.5), (0.5, 1e-8), (-1.0, -1.0)]:
        got = nuv.isclose(a, b, rtol, atol).numpy()
        np.testing.assert_array_equal(got, reference_close(a, b, dtype, rtol, atol),
                                      err_msg=f"rtol {rtol} atol {atol}")


# Where the rules part from NumPy's atol + rtol * |b|.
@pytest.mark.parametrize(
    "a, b, rtol, atol, ours, numpy_says",
    [
        (1.0, 1.5, 0.25, 0.25, False, True),  # tolerances are not added
        (2.0, 1.0, 0.5, 0.0, True, False),  # the larger magnitude scales rtol
        (1.0, 2.0, 0.5, 0.0, True, True),
        (1.0, 1.5, 0.0, 0.5, True, True),
        (np.inf, np.inf, 0.0, 0.0, True, True),
        (np.inf, -np.inf, 0.0, 0.0, False, False),
        (np.inf, 1.0, 0.0, np.inf, False, True),  # an infinity is close to no finite value
        (np.nan, np.nan, 1.0, 1.0, False, False),
        (0.0, -0.0, 0.0, 0.0, True, True),
        (1.0, 1.0 + 2**-52, -1.0, -1.0, False, False),
        (1.0, 1.0, -1.0, -1.0, True, True),
    ],
)
def test_isclose_rule_beside_numpy(a, b, rtol, atol, ours, numpy_says):
    assert nuv.isclose(a, b, rtol, atol).numpy() == ours
    if np.lib.NumpyVersion(np.__version__) < "2.0.0":
        return  # the column holds NumPy 2's answers; 1.x differs on infinite and negative atol
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert bool(np.isclose(a, b, rtol=rtol, atol=atol)) == numpy_says


def test_complex_parts_have_their_own_absolute_tolerance():
    a = np.array([1 + 2j], dtype=np.complex64)
    b = np.array([1.01 + 2.1j], dtype=np.complex64)
    assert nuv.isclose(a, b, 0, complex(0.02, 0.2)).numpy().tolist() == [True]
    assert nuv.isclose(a, b, 0, 0.02).numpy().tolist() == [False]
    c = np.array([1 + 1j, 1 + 1j], dtype=np.complex128)
    d = np.array([1.05 + 1j, 1 + 1.5j], dtype=np.complex128)
    assert nuv.isclose(c, d, 0, 0.1).numpy().tolist() == [True, False]


@pytest.mark.parametrize(
    "a, b, rtol, atol, expected",
    [
        (np.float16(0), np.float16(1e-5), 0, 1e-5, True),  # atol rounds to the same f16
        (np.float16(0), np.float16(2e-5), 0, 1e-5, False),
        (1.0, 2.0, True, False, True),
        (1.0, 3.0, False, True, False),
        (1, 2, 0, np.uint64(1), True),
        (np.uint8(1), np.uint8(2), np.float32(0.5), 0, True),
    ],
)
def test_tolerance_values(a, b, rtol, atol, expected):
    assert nuv.isclose(a, b, rtol, atol).numpy() == expected


def test_isclose_result_types_and_shapes():
    u8 = np.array([[0], [255]], dtype=np.uint8)
    got = nuv.isclose(u8, np.array([0, 254, 255], dtype=np.uint8), 0, 0)
    assert got.dtype == "bool" and got.shape == (2, 3)
    assert got.numpy().tolist() == [[True, False, False], [False, False, True]]
    assert nuv.isclose(1, 2, 0, 0).shape == ()
    c = nuv.compact(np.linspace(0, 1, 1000, dtype=np.float32))
    got = nuv.isclose(c, c + np.float32(1e-4), 0, 2e-4)
    assert got[300:700].all()


STRUCT = np.zeros(2, dtype=[("a", "<i4")])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: nuv.isclose(1.0, 1.0, 1j, 0), TypeError,
         "a complex can't be cast to a real type for rtol or atol"),
        (lambda: nuv.isclose(1j, 1j, 1j, 0), TypeError,
         "a complex can't be cast to a real type for rtol or atol"),
        (lambda: nuv.isclose(np.zeros(2, np.float16), 0, 0, 1j), TypeError,
         "a complex can't be cast to a real type for rtol or atol"),
        (lambda: nuv.isclose(np.zeros(2), 0, 0, np.complex64(1)), TypeError,
         "a complex can't be cast to a real type for rtol or atol"),
        (lambda: nuv.isclose(1.0, 1.0, [0], 0), TypeError, "expected a scalar value"),
        (lambda: nuv.isclose(1.0, 1.0, 0, "0"), TypeError, "expected a scalar value"),
        # Tolerances are converted before the operands are looked at.
        (lambda: nuv.isclose([[1], [1, 2]], 1.0, [0], 0), TypeError, "expected a scalar value"),
        (lambda: nuv.isclose(1.0, 1.0, 2**64, 0), OverflowError,
         "Integer value is too large to fit in 64 bits"),
        # A complex rtol is reported only after the operands are broadcast.
        (lambda: nuv.isclose(np.zeros(2), np.zeros(3), 1j, 0), RuntimeError,
         "operands could not be broadcast together"),
        (lambda: nuv.isclose(STRUCT, STRUCT, 1j, 0), RuntimeError, None),
        (lambda: nuv.isclose(1, 2, 0), TypeError,
         "isclose() missing required argument 'atol' (pos 4)"),
        (lambda: nuv.isclose(1, 2, 0, 0, 0), TypeError,
         "isclose() takes 4 positional arguments but 5 were given"),
        (lambda: nuv.isclose(1, 2, 0, 0, tol=0), TypeError,
         "isclose() got an unexpected keyword argument 'tol'"),
    ],
)
def test_isclose_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is None:
        assert str(info.value).startswith("Op isclose does not support operands with dtypes [")
    else:
        assert str(info.value) == message


def test_keywords():
    assert nuv.isclose(a=1.0, b=1.25, rtol=0.0, atol=0.25).numpy()
    assert nuv.clamp(array=[5, -5], max=1, min=0).numpy().tolist() == [1, 0]


@pytest.mark.parametrize(
    "function, signature, summary",
    [
        (nuv.clamp, "(array, min=None, max=None)", "Clamps each element to the range `[min, max]`."),
        (nuv.isclose, "(a, b, rtol, atol)",
         "Element-wise approximate equality test, analogous to `numpy.isclose`."),
    ],
)
def test_signatures(function, signature, summary):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.startswith(summary)


@pytest.mark.skipif(not hasattr(nuv.Array, "clamp"), reason="Array.clamp not wired yet")
def test_array_method():
    a = nuv.asarray(np.array([-2, 0, 2], dtype=np.int8))
    assert a.clamp(-1, 1).numpy().tolist() == [-1, 0, 1]
    assert a.clamp(max=0).numpy().tolist() == [-2, 0, 0]
    assert a.clamp() is a
    assert str(inspect.signature(nuv.Array.clamp)) == "(self, /, min=None, max=None)"


@pytest.mark.skipif(not hasattr(nuv, "clip"), reason="clip alias not registered yet")
def test_clip_is_clamp():
    assert nuv.clip is nuv.clamp
