"""astype: the cast table, element conversions compared with NumPy where NumPy
defines the result, the saturating and half-precision rules where it does not,
and the argument and dtype errors."""

import warnings

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, random_array, same_bits

NAMES = [name for name, _ in SCALAR_DTYPES]
TEXT = dict(SCALAR_DTYPES)
COMPLEX = {"complex64", "complex128"}
INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float16", "float32", "float64"]


def allowed(source, target):
    return source not in COMPLEX or target in COMPLEX or target == "bool"


def numpy_cast(values, target):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with np.errstate(all="ignore"):
            return values.astype(target)


def nuv_cast(values, target):
    return nuv.astype(values, target).numpy()


def numpy_defined(values, source, target):
    """The elements whose conversion NumPy defines the same way: a float into an
    integer type only when finite and inside the target's range; float64 into
    float16 only for values that float32 holds exactly (NumPy rounds once)."""
    if np.dtype(source).kind == "c":
        return np.ones(values.shape, bool)
    if np.dtype(source).kind == "f" and np.dtype(target).kind in "iu":
        info = np.iinfo(target)
        with np.errstate(all="ignore"):
            wide = values.astype(np.float64)
            return np.isfinite(wide) & (np.trunc(wide) >= info.min) & (np.trunc(wide) <= info.max)
    if source == "float64" and target == "float16":
        with np.errstate(all="ignore"):
            return values.astype(np.float32).astype(np.float64) == values
    return np.ones(values.shape, bool)


def same_values(got, want):
    """Equal values, any NaN matching any NaN (payloads are tested elsewhere)."""
    if got.dtype.kind == "c":
        return same_values(got.real, want.real) and same_values(got.imag, want.imag)
    if got.dtype.kind == "f":
        nan = np.isnan(want)
        return np.array_equal(np.isnan(got), nan) and same_bits(got[~nan], want[~nan])
    return same_bits(got, want)


@pytest.mark.parametrize("source", NAMES)
@pytest.mark.parametrize("target", NAMES)
def test_every_pair_matches_numpy_where_numpy_defines_it(source, target):
    values = random_array(source, (300,), seed=NAMES.index(source))
    if source in FLOATS:
        # Mix in values inside the integer ranges (and exact in float32), so the
        # comparison is not dominated by elements NumPy leaves undefined.
        with np.errstate(over="ignore"):
            values[::2] = np.linspace(-300, 70000, 150).astype(np.float32).astype(source)
    if not allowed(source, target):
        with pytest.raises(TypeError, match=r"^Unsupported cast from .* to .*$"):
            nuv.astype(values, target)
        return
    got = nuv_cast(values, target)
    assert got.dtype == np.dtype(target) and got.shape == values.shape
    keep = numpy_defined(values, source, target)
    assert keep.sum() > 50
    assert same_values(got[keep], numpy_cast(values, target)[keep])


@pytest.mark.parametrize(
    "values, target, expected",
    [
        ([np.nan, np.inf, -np.inf, 1e10, -1e10, -0.5, -2147483648.9, 2147483647.9], "int32",
         [0, 2**31 - 1, -2**31, 2**31 - 1, -2**31, 0, -2**31, 2**31 - 1]),
        ([-1.0, 2.0**64, np.nan, 2.0**64 - 2048], "uint64", [0, 2**64 - 1, 0, 2**64 - 2048]),
        ([np.inf, -np.inf, 2.0**63], "int64", [2**63 - 1, -2**63, 2**63 - 1]),
        ([4294967295.5, -1.0, 1e300], "uint32", [2**32 - 1, 0, 2**32 - 1]),
        ([300.7, -300.7, np.nan], "int8", [127, -128, 0]),
    ],
)
def test_float64_to_integer_saturates(values, target, expected):
    # NumPy leaves these undefined (platform-dependent garbage with a warning).
    assert nuv_cast(np.array(values), target).tolist() == expected


@pytest.mark.parametrize(
    "values, target, expected",
    [
        ([255.9, 256.0, -1.0, -0.0, np.nan, 254.99], "uint8", [255, 255, 0, 0, 0, 254]),
        ([2147483520.0, 2147483648.0, -3e9], "int32", [2147483520, 2**31 - 1, -2**31]),
        ([4294967040.0, 4294967296.0, np.inf], "uint32", [4294967040, 2**32 - 1, 2**32 - 1]),
    ],
)
def test_float32_to_integer_saturates_at_exact_limits(values, target, expected):
    assert nuv_cast(np.array(values, np.float32), target).tolist() == expected


@pytest.mark.parametrize(
    "target, expected",
    [
        # NaN, -inf, +inf, 65504, -1.5
        ("int8", [0, -128, 127, 127, -1]),
        ("uint8", [0, 0, 255, 255, 0]),
        ("int16", [0, -32768, 32767, 32767, -1]),
        ("uint16", [0, 0, 65535, 65504, 0]),
        ("int32", [0, -2**31, 2**31 - 1, 65504, -1]),
        ("uint64", [0, 0, 2**64 - 1, 65504, 0]),
        ("int64", [0, -2**63, 2**63 - 1, 65504, -1]),
    ],
)
def test_float16_to_integer_saturates(target, expected):
    values = np.array([np.nan, -np.inf, np.inf, 65504, -1.5], np.float16)
    assert nuv_cast(values, target).tolist() == expected


def test_float32_to_float16_bits():
    values = np.array([65519.0, 65520.0, -65520.0, 2.0**-25, 3 * 2.0**-26, 0.1, -0.0, 2.0**-24],
                      np.float32)
    got = nuv_cast(values, "float16").view(np.uint16).tolist()
    assert got == [0x7BFF, 0x7C00, 0xFC00, 0x0000, 0x0001, 0x2E66, 0x8000, 0x0001]
    with np.errstate(over="ignore"):
        assert got == values.astype(np.float16).view(np.uint16).tolist()


def test_nans_into_float16_are_quiet_and_keep_their_sign():
    values = np.array([0x7FC00000, 0xFF800001, 0x7F802000, 0x7F800001], np.uint32).view(np.float32)
    # NumPy keeps a signalling NaN signalling (0x7C01); the cast quiets every NaN.
    assert nuv_cast(values, "float16").view(np.uint16).tolist() == [0x7E00, 0xFE00, 0x7E01, 0x7E00]


def test_float64_to_float16_rounds_through_float32():
    values = np.array([1 + 2.0**-11 + 2.0**-40, 65519.999])
    assert nuv_cast(values, "float16").view(np.uint16).tolist() == [0x3C00, 0x7C00]
    # NumPy rounds once, straight from float64.
    assert values.astype(np.float16).view(np.uint16).tolist() == [0x3C01, 0x7BFF]


def test_every_float16_widens_exactly():
    halves = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
    expected = halves.view(np.uint16).astype(np.uint32)
    nan = np.isnan(halves)
    for target in ["float32", "float64"]:
        got = nuv_cast(halves, target)
        assert same_bits(got[~nan], halves[~nan].astype(target))
        assert np.isnan(got[nan]).all()
    bits = nuv_cast(halves, "float32").view(np.uint32)
    # NaNs come out quiet with their payload in the top fraction bits.
    nan_bits = ((expected & 0x8000) << 16) | 0x7FC00000 | ((expected & 0x3FF) << 13)
    assert (bits[nan] == nan_bits[nan]).all()
    assert nuv_cast(halves, "bool").tolist() == (halves.view(np.uint16) & 0x7FFF != 0).tolist()


@pytest.mark.parametrize(
    "values, target, expected",
    [
        (np.array([2**53 + 1], np.int64), "complex128", [complex(2.0**53, 0)]),
        (np.array([2**64 - 1], np.uint64), "complex64", [complex(2.0**64, 0)]),
        (np.array([True]), "complex128", [1 + 0j]),
        (np.array([1e300 - 1e300j]), "complex64", [complex(np.inf, -np.inf)]),
        (np.array([2**60 + 2**36 + 1], np.uint64), "float32", [2.0**60 + 2.0**37]),
    ],
)
def test_values_into_complex_and_float32(values, target, expected):
    assert nuv_cast(values, target).tolist() == expected


def test_complex_to_bool():
    values = np.array([complex(np.nan, 0), complex(-0.0, 0.0), complex(0.0, -0.0),
                       complex(0, np.finfo(np.float32).smallest_subnormal)], np.complex64)
    assert nuv_cast(values, "bool").tolist() == [True, False, False, True]


@pytest.mark.parametrize("source", ["complex64", "complex128"])
@pytest.mark.parametrize("target", [n for n in NAMES if n not in COMPLEX and n != "bool"])
def test_complex_to_real_is_refused(source, target):
    with pytest.raises(TypeError) as info:
        nuv.astype(np.zeros(3, source), target)
    assert str(info.value) == f"Unsupported cast from {TEXT[source]} to {TEXT[target]}"


def test_same_dtype_gives_a_new_array_over_the_same_values():
    base = np.arange(6.0).reshape(2, 3)
    a = nuv.asarray(base)
    b = nuv.astype(a, np.float64)
    assert b is not a and str(b) == str(a)
    base[0, 0] = 42.0  # both read the same NumPy memory
    assert b.numpy().tolist() == a.numpy().tolist() == [[42.0, 1.0, 2.0], [3.0, 4.0, 5.0]]


def test_cast_is_lazy():
    base = np.array([1.5, 2.5, 3.5])
    cast = nuv.astype(base, "int16")
    base[:] = [-7.9, 8.9, 70000.0]
    assert cast.numpy().tolist() == [-7, 8, 32767]


@pytest.mark.parametrize("dtype", [np.float32, "float32", "f4", np.dtype(">f4"), "=f4"])
def test_dtype_spellings_and_byte_order(dtype):
    got = nuv.astype([1.25, -3.0], dtype)
    assert str(got) == "Array(shape=(2), dtype=f32)"
    assert same_bits(got.numpy(), np.array([1.25, -3.0], np.float32))


@pytest.mark.parametrize("dtype, text", [(bool, "bool"), (int, "i64"), (float, "f64"),
                                         (complex, "Complex<f64>")])
def test_python_types_as_dtype(dtype, text):
    assert str(nuv.astype(np.zeros(2, np.uint8), dtype)) == f"Array(shape=(2), dtype={text})"


def test_shapes_are_kept_empty_and_zero_dimensional_included():
    assert nuv_cast(np.zeros((2, 0, 3), np.int8), "float64").shape == (2, 0, 3)
    zero_d = nuv.astype(np.float32(-2.75), "int8")
    assert str(zero_d) == "Array(shape=(), dtype=i8)" and zero_d.numpy().tolist() == -2
    cube = np.arange(4 * 5 * 6, dtype=np.int32).reshape(4, 5, 6)
    cast = nuv.astype(nuv.compact(cube, params={"block_shape": [2, 2, 3]}), "float16")
    assert same_bits(cast[1:3, 2:5, 0:4], cube[1:3, 2:5, 0:4].astype(np.float16))
    assert same_bits(cast.numpy(), cube.astype(np.float16))


def test_casts_compose_and_compact():
    values = random_array("float64", (1000,), seed=3)
    chain = nuv.astype(nuv.astype(values, "float32"), "float64")
    compacted = nuv.compact(chain)
    with np.errstate(all="ignore"):
        expected = values.astype(np.float32).astype(np.float64)
    assert same_values(compacted.numpy(), expected)


def test_struct_dtypes_cast_only_to_themselves():
    aligned = np.dtype([("a", np.float32), ("b", np.int16)], align=True)
    values = np.zeros(3, aligned)
    a = nuv.asarray(values)
    same = nuv.astype(a, aligned)
    assert same is not a and same.dtype == a.dtype
    # Messages show a struct as NumPy writes it.
    with pytest.raises(TypeError) as info:
        nuv.astype(a, np.float32)
    assert str(info.value) == f"Unsupported cast from {aligned} to f32"
    with pytest.raises(TypeError) as info:
        nuv.astype(np.zeros(3, np.float32), aligned)
    assert str(info.value) == f"Unsupported cast from f32 to {aligned}"


def test_inner_shapes_cast_to_nothing_else():
    pair = np.dtype((np.int32, (2,)))
    with pytest.raises(TypeError) as info:
        nuv.astype(np.zeros(3, np.int32), pair)
    assert str(info.value) == "Unsupported cast from i32 to ('<i4', (2,))"
    shaped = nuv.asarray(np.zeros(3, np.dtype([("x", pair)])))
    with pytest.raises(TypeError, match="^Unsupported cast from"):
        nuv.astype(shaped, np.int32)


def test_argument_errors():
    with pytest.raises(TypeError, match=r"astype\(\) missing required argument 'array' \(pos 1\)"):
        nuv.astype()
    with pytest.raises(TypeError, match=r"astype\(\) missing required argument 'dtype' \(pos 2\)"):
        nuv.astype([1])
    with pytest.raises(TypeError, match="data type 'no such type' not understood"):
        nuv.astype([1], "no such type")
    with pytest.raises(TypeError, match="^dtype must be a data type, not None$"):
        nuv.astype([1], None)
    assert nuv.astype(array=[1, 2], dtype="u1").numpy().tolist() == [1, 2]


def test_array_conversion_errors_come_before_dtype_errors():
    with pytest.raises(Exception) as from_array:
        nuv.asarray(object())
    with pytest.raises(type(from_array.value)) as both:
        nuv.astype(object(), "no such type")
    assert str(both.value) == str(from_array.value)


def test_text_signature():
    assert nuv.astype.__text_signature__ == "(array, dtype)"


@pytest.mark.skipif(not hasattr(nuv.Array, "astype"), reason="Array.astype not registered")
def test_array_method():
    a = nuv.asarray(np.array([1.5, -2.5, np.nan]))
    cast = a.astype("int8")
    assert cast.numpy().tolist() == [1, -2, 0]
    assert a.astype(dtype=np.float64) is not a
    with pytest.raises(TypeError, match="^Unsupported cast from Complex<f32> to u8$"):
        nuv.asarray(np.zeros(2, np.complex64)).astype(np.uint8)


def test_float32_to_float16_matches_numpy_rounding():
    bits = np.random.default_rng(7).integers(0, 2**32, size=1_000_000, dtype=np.uint64)
    values = bits.astype(np.uint32).view(np.float32)
    got = nuv_cast(values, "float16")
    with np.errstate(over="ignore"):
        want = values.astype(np.float16)
    nan = np.isnan(values)
    assert same_bits(got[~nan], want[~nan])
    assert np.isnan(got[nan]).all()


@pytest.mark.parametrize("target", INTS)
def test_every_float16_into_integers(target):
    halves = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
    got = nuv_cast(halves, target)
    info = np.iinfo(target)
    wide = halves.astype(np.float64)
    with np.errstate(invalid="ignore"):
        inside = np.isfinite(wide) & (np.trunc(wide) >= info.min) & (np.trunc(wide) <= info.max)
    assert same_bits(got[inside], halves[inside].astype(target))
    # NaN gives 0, everything else outside the range its nearer limit.
    expected = [0 if np.isnan(v) else (int(info.min) if v < 0 else int(info.max))
                for v in wide[~inside]]
    assert got[~inside].tolist() == expected


def test_compact_with_dtype_casts_first():
    values = np.array([[1.5, -2.5, np.nan], [1e10, -0.0, 255.9]])
    packed = nuv.compact(values, dtype="uint8", params={"block_shape": [1, 2]})
    assert str(packed) == "Array(shape=(2, 3), dtype=u8)"
    assert packed.numpy().tolist() == [[1, 0, 0], [255, 0, 255]]
    same = nuv.compact(values, dtype=np.float64)
    assert same_bits(same.numpy(), values)
    assert nuv.compact(values, dtype=None).dtype == np.float64


def test_compact_refuses_an_unsupported_cast_before_reading():
    source = np.zeros(4, np.complex64)
    base = nuv.asarray(source)
    with pytest.raises(TypeError, match="^Unsupported cast from Complex<f32> to f32$"):
        nuv.compact(base, dtype="float32")
    with pytest.raises(TypeError, match="data type 'nope' not understood"):
        nuv.compact(base, dtype="nope")
