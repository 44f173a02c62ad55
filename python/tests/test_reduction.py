"""Reductions: values against NumPy over every dtype, axis set and keepdims,
for plain and compressed inputs; the rules where this library deliberately
differs from NumPy (accumulation types, fold order, NaN positions, ddof past
n); signatures and every error text."""

import gc
import io
import math
from fractions import Fraction

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, odd_layouts, random_array, read_in_pieces, same_bits

NAMES = [name for name, _ in SCALAR_DTYPES]
REAL = [n for n in NAMES if not n.startswith("complex")]
MULTI_AXIS = ["sum", "product", "mean", "var", "std", "min", "max", "all", "any"]

# Output types: the accumulating reductions widen (signed to int64, unsigned
# and bool to uint64, floats to float64, complex to complex128).
SUM_TYPE = {
    "bool": "uint64", "uint8": "uint64", "uint16": "uint64", "uint32": "uint64",
    "uint64": "uint64", "int8": "int64", "int16": "int64", "int32": "int64", "int64": "int64",
    "float16": "float64", "float32": "float64", "float64": "float64",
    "complex64": "complex128", "complex128": "complex128",
}


def small_values(dtype, shape=(2, 3, 4), seed=0):
    """Values whose sums and products are exact in every order: small integers,
    halves for floats, small Gaussian integers for complex."""
    dtype = np.dtype(dtype)
    rng = np.random.default_rng(seed)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=shape).astype(bool)
    if dtype.kind == "u":
        return rng.integers(0, 4, size=shape).astype(dtype)
    if dtype.kind == "i":
        return rng.integers(-3, 4, size=shape).astype(dtype)
    if dtype.kind == "f":
        return (rng.integers(-4, 5, size=shape) / 2).astype(dtype)
    return (rng.integers(-2, 3, size=shape) + 1j * rng.integers(-2, 3, size=shape)).astype(dtype)


def inputs(a):
    """The same values plain, compressed in small blocks read in small chunks,
    and compressed with the defaults."""
    yield a
    yield nuv.compact(a, params={"block_shape": [1, 2, 3][: a.ndim] or None, "read_size": 8})
    yield nuv.compact(a)


AXIS_SETS = [None, 0, 1, 2, -1, (2, 0), (0, 1, 2), (1, 2), (), [0]]


def numpy_axis(axis):
    return tuple(axis) if isinstance(axis, list) else axis


def expected(name, a, axis, keepdims, ddof=0.0):
    axis = numpy_axis(axis)
    if name in ("sum", "product"):
        widened = a.astype(SUM_TYPE[a.dtype.name])
        op = np.sum if name == "sum" else np.prod
        return op(widened, axis=axis, keepdims=keepdims)
    if name == "mean":
        # The exact sum divided once; a complex sum part by part.
        total = np.sum(a.astype(SUM_TYPE[a.dtype.name]), axis=axis, keepdims=keepdims)
        count = a.size // max(np.asarray(total).size, 1) if a.size else 1
        if a.dtype.kind == "c":
            return np.asarray(total.real / count + 1j * (total.imag / count))
        return np.asarray(total.astype(np.float64) / count)
    if name in ("var", "std"):
        op = np.var if name == "var" else np.std
        return np.asarray(op(a.astype("complex128" if a.dtype.kind == "c" else "float64"),
                             axis=axis, keepdims=keepdims, ddof=ddof))
    op = {"min": np.min, "max": np.max, "all": np.all, "any": np.any}[name]
    return np.asarray(op(a, axis=axis, keepdims=keepdims))


def supports(name, dtype):
    if name == "product":
        return dtype != "bool"
    if name in ("min", "max"):
        return not dtype.startswith("complex")
    return True


# ---- values against NumPy


@pytest.mark.parametrize("dtype", NAMES)
@pytest.mark.parametrize("name", MULTI_AXIS)
def test_multi_axis_reductions_match_numpy(name, dtype):
    if not supports(name, dtype):
        pytest.skip("no table entry")
    a = small_values(dtype)
    for source in inputs(a):
        for axis in AXIS_SETS:
            for keepdims in (False, True):
                got = getattr(nuv, name)(source, axis, keepdims=keepdims).numpy()
                want = np.asarray(expected(name, a, axis, keepdims))
                assert got.shape == want.shape, (axis, keepdims)
                if name in ("var", "std"):
                    assert got.dtype == np.float64
                    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
                else:
                    assert got.dtype == want.dtype, (axis, keepdims)
                    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", REAL)
@pytest.mark.parametrize("name", ["argmin", "argmax"])
def test_single_axis_reductions_match_numpy(name, dtype):
    a = small_values(dtype)
    for source in inputs(a):
        for axis in (0, 1, 2, -1):
            for keepdims in (False, True):
                got = getattr(nuv, name)(source, axis, keepdims=keepdims).numpy()
                want = getattr(np, name)(a, axis=axis, keepdims=keepdims)
                assert got.dtype == np.uint64
                np.testing.assert_array_equal(got, want)
    flat = a.reshape(-1)
    assert getattr(nuv, name)(flat).numpy() == getattr(np, name)(flat)
    assert getattr(nuv, name)(flat, keepdims=True).shape == (1,)


@pytest.mark.parametrize("name", [n for n in MULTI_AXIS if n != "product"] + ["argmin", "argmax"])
def test_every_non_zero_bool_byte_is_true(name):
    # NumPy bools viewed over other memory may hold any byte; all but 0 are true.
    rng = np.random.default_rng(11)
    raw = rng.choice(np.array([0, 1, 2, 0x80, 0xFE, 0xFF], np.uint8), size=(5, 3, 19))
    raw[1] = 0  # an all-false plane, so all and argmax meet a run of false
    raw[2, :, 4] = [0x80, 0, 2]
    a, clean = raw.view(bool), raw != 0
    for source in odd_layouts(a):
        for axis in ((None, 0, 1, 2, (0, 2)) if name in MULTI_AXIS else (0, 1, 2)):
            got = getattr(nuv, name)(source, axis).numpy()
            if name in MULTI_AXIS:
                want = np.asarray(expected(name, clean, axis, False))
            else:
                want = getattr(np, name)(clean, axis=axis).astype(np.uint64)
            assert got.dtype == want.dtype
            if name in ("var", "std"):
                np.testing.assert_allclose(got, want, rtol=1e-12)
            else:
                np.testing.assert_array_equal(got, want)
            if got.dtype == bool:
                assert np.all(np.asarray(got).view(np.uint8) <= 1)


@pytest.mark.parametrize("n", [31, 32, 33, 64, 97, 127, 128, 161, 1000, 2100])
@pytest.mark.parametrize("name", ["all", "any", "min", "max"])
def test_long_bool_runs_meet_their_one_odd_element(name, n):
    # Long runs of bools fold in many lanes, and lines of neighbouring outputs
    # along leading axes as bytes: the one element that decides (a false among
    # trues, a true among falses, any non-zero byte) must count wherever it
    # lies, first, last, in a lane or in the tail after the lanes.
    decides_false = name in ("all", "min")
    for at in sorted({0, 1, n // 2, n - 33 if n > 33 else 0, n - 1}):
        for byte in (1, 2, 0x80, 0xFF):
            raw = np.full((3, n), byte if decides_false else 0, np.uint8)
            raw[1, at] = 0 if decides_false else byte
            clean = raw != 0
            columns = np.ascontiguousarray(raw.T)  # the same runs along axis 0
            for values, axis, want_of in ((raw, None, clean), (raw, 1, clean), (raw, 0, clean),
                                          (columns, 0, clean.T), (columns, (0, 1), clean.T)):
                source = nuv.compact(values.view(bool))
                want = getattr(np, name)(want_of, axis=axis)
                got = getattr(nuv, name)(source, axis).numpy()
                np.testing.assert_array_equal(got, want)
                assert np.all(np.asarray(got).view(np.uint8) <= 1)
            # A uint8 source reaches all and any through its cast to bool.
            if name in ("all", "any"):
                got = getattr(nuv, name)(nuv.compact(columns), 0).numpy()
                np.testing.assert_array_equal(got, getattr(np, name)(clean.T, axis=0))


@pytest.mark.parametrize(
    "values, dtype, argmin, argmax",
    [
        ([1.0, np.nan, 0.5], "float64", 1, 1),
        ([np.nan, 1.0, 0.0], "float64", 0, 0),
        ([1, 0.5, np.nan, 7, np.nan], "float32", 2, 2),
        ([-np.inf, np.inf, 3.0], "float32", 0, 1),
    ],
)
def test_argmin_argmax_return_the_first_nan(values, dtype, argmin, argmax):
    a = np.array(values, dtype)
    assert nuv.argmin(a).numpy() == argmin == np.argmin(a)
    assert nuv.argmax(a).numpy() == argmax == np.argmax(a)


def test_argmin_argmax_of_f16_nan_bits():
    a = np.array([0x3C00, 0x7C01, 0xBC00, 0x4000], np.uint16).view(np.float16)
    assert nuv.argmin(a).numpy() == nuv.argmax(a).numpy() == 1


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_argmin_argmax_find_nans_across_chunks(dtype):
    rng = np.random.default_rng(9)
    a = rng.normal(size=(6, 5, 23)).astype(dtype)
    # NaNs of both signs at chunk starts, ends and in the middle of a line; a
    # line without NaN and a line of NaNs only.
    for index in [(0, 0, 0), (0, 0, 7), (1, 2, 22), (2, 4, 11), (2, 4, 3), (3, 1, 14), (5, 0, 1)]:
        a[index] = np.nan if sum(index) % 2 else -np.nan
    a[4, :, :] = np.nan
    for source in odd_layouts(a):
        for axis in (0, 1, 2):
            for name in ("argmin", "argmax"):
                got = getattr(nuv, name)(source, axis)
                want = getattr(np, name)(a, axis=axis).astype(np.uint64)
                np.testing.assert_array_equal(got.numpy(), want)
                np.testing.assert_array_equal(read_in_pieces(got), want)


@pytest.mark.parametrize("ddof", [0.0, 1.0, 2, 0.5, -1.0])
@pytest.mark.parametrize("name", ["var", "std"])
def test_ddof_matches_numpy(name, ddof):
    a = np.random.default_rng(3).normal(size=(5, 6))
    for axis in (None, 0, 1):
        got = getattr(nuv, name)(a, axis, ddof=ddof).numpy()
        want = getattr(np, name)(a, axis=axis, ddof=ddof)
        np.testing.assert_allclose(got, want, rtol=1e-12)


@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "uint16", "complex128"])
def test_random_values_over_many_chunks(dtype):
    """Long axes cut into many chunks: one running accumulator per element."""
    rng = np.random.default_rng(5)
    if dtype.startswith("complex"):
        a = (rng.normal(size=(7, 300)) + 1j * rng.normal(size=(7, 300))).astype(dtype)
    elif dtype.startswith("float"):
        a = rng.normal(size=(7, 300)).astype(dtype)
    else:
        a = rng.integers(0, 1000, size=(7, 300)).astype(dtype)
    packed = nuv.compact(a, params={"block_shape": [2, 16], "read_size": 64})
    wide = a.astype(SUM_TYPE[dtype])
    for axis in (0, 1, None):
        np.testing.assert_allclose(nuv.sum(packed, axis).numpy(), wide.sum(axis=axis), rtol=1e-12)
        np.testing.assert_allclose(nuv.mean(packed, axis).numpy(), wide.mean(axis=axis),
                                   rtol=1e-12)
        np.testing.assert_allclose(nuv.var(packed, axis).numpy(), wide.var(axis=axis), rtol=1e-9)
    # Along one axis the fold is sequential, whatever the chunks.
    row = wide[3]
    total = row.dtype.type(0)
    for x in row:
        total = total + x
    assert same_bits(nuv.sum(packed, 1).numpy()[3:4], np.array([total]))
    if not dtype.startswith("complex"):
        np.testing.assert_array_equal(nuv.argmax(packed, 1).numpy(), a.argmax(axis=1))
        np.testing.assert_array_equal(nuv.min(packed, 0).numpy(), a.min(axis=0))


def test_regions_of_a_reduction():
    a = np.arange(6 * 7 * 5, dtype=np.int32).reshape(6, 7, 5) % 11
    packed = nuv.compact(a, params={"block_shape": [2, 3, 2], "read_size": 16})
    r = nuv.max(packed, axis=1)
    np.testing.assert_array_equal(r[2:5, 1:4], a.max(axis=1)[2:5, 1:4])
    np.testing.assert_array_equal(r[3], a.max(axis=1)[3])
    i = nuv.argmax(packed, 1)
    np.testing.assert_array_equal(i[2:5], a.argmax(axis=1)[2:5])


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_broadcast_reductions_in_a_chunked_tree(dtype):
    # The outer tree is read in many chunks, each asking the reductions for
    # a part of their output again; the parts must be the whole output's bits.
    rng = np.random.default_rng(5)
    x = (rng.normal(size=(40, 70)) * 10.0 ** rng.integers(-6, 6, size=(40, 70))).astype(dtype)
    a = nuv.compact(x, params={"block_shape": [8, 16], "read_size": 512})
    got = ((a - a.mean(axis=0)) / a.std(axis=0)).numpy()
    # The reductions give f64 for f32 input, and the tree computes in f64.
    wide = x.astype(np.float64)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, (wide - wide.mean(axis=0)) / wide.std(axis=0), rtol=1e-9)
    mean, std = nuv.mean(a, 0).numpy(), nuv.std(a, 0).numpy()
    assert same_bits(got, (x - mean) / std)


# ---- where the rules differ from NumPy on purpose


def test_accumulation_types_differ_from_numpy():
    f16 = np.ones(4096, dtype=np.float16)
    # NumPy keeps float16 (and stops counting at 2048 sequentially); here f64.
    assert nuv.sum(f16).numpy().dtype == np.float64
    assert nuv.sum(f16).numpy() == 4096.0
    assert nuv.sum(np.array([2**24, 1], dtype=np.float32)).numpy() == 2**24 + 1
    assert nuv.sum(np.array([True, False, True])).numpy().dtype == np.uint64
    assert nuv.mean(np.ones(3, dtype=np.float32)).numpy().dtype == np.float64
    assert nuv.sum(np.ones(2, dtype=np.complex64)).numpy().dtype == np.complex128
    assert nuv.var(np.ones(2, dtype=np.complex64)).numpy().dtype == np.float64


def test_integer_sums_wrap():
    big = np.array([2**62, 2**62], dtype=np.int64)
    assert nuv.sum(big).numpy() == -(2**63)
    assert nuv.product(np.array([-128, -1], dtype=np.int8)).numpy() == 128
    assert nuv.sum(np.array([2**64 - 1, 1], dtype=np.uint64)).numpy() == 0


def exact_mean(a, axis):
    """The exact quotient of the integer sum by the count, rounded once to f64."""
    moved = np.moveaxis(a, axis, -1)
    flat = moved.reshape(-1, moved.shape[-1])
    means = [float(Fraction(sum(int(x) for x in row), len(row))) for row in flat.tolist()]
    return np.array(means, np.float64).reshape(moved.shape[:-1])


@pytest.mark.parametrize(
    "values, dtype, mean",
    [
        ([2**62, 2**62], "int64", 4.611686018427388e18),
        ([2**63, 2**63], "uint64", 9.223372036854776e18),
        ([-(2**63), -(2**63)], "int64", -9.223372036854776e18),
        ([2**53 + 1], "int64", 9007199254740992.0),
        ([2**64 - 1] * 3 + [1], "uint64", float(3 * (2**64 - 1) + 1) / 4.0),
        ([127, 127, 127], "int8", 127.0),
        # Rounding the sum first, then dividing, is 1 ulp below.
        ([1407621015799789999, -2085873900086345725, 1869135441734191539], "int64",
         3.969608524825453e+17),
        ([2**63 - 1] * 6 + [2**63 - 2], "int64", float(Fraction(7 * (2**63 - 1) - 1, 7))),
        ([2**64 - 1] * 5 + [2**64 - 3] * 2, "uint64", float(Fraction(7 * (2**64 - 1) - 4, 7))),
        ([True, False, False], "bool", 1 / 3),
    ],
)
def test_integer_means_are_exact(values, dtype, mean):
    a = np.array(values, dtype)
    for source in odd_layouts(a):
        assert nuv.mean(source).numpy() == mean


@pytest.mark.parametrize("dtype", ["int64", "uint64"])
@pytest.mark.parametrize("n", [1, 3, 7, 64, 1000, 2**20 + 3])
def test_integer_means_round_the_exact_quotient_once(dtype, n):
    # Wide values, so that sums run far past 2^64 and the f64 sum alone loses
    # bits; a few rows at the type's extremes.
    rows = max(4, 40000 // n)
    info = np.iinfo(dtype)
    rng = np.random.default_rng(n)
    a = rng.integers(info.min, info.max, size=(rows, n), dtype=dtype, endpoint=True)
    a[0] = info.max
    if rows > 1:
        a[1] = info.min
    if rows > 2:
        a[2, : n // 2 + 1] = info.max
    want = [float(Fraction(sum(row), n)) for row in a.tolist()]
    layouts = odd_layouts(a) if a.size <= 10000 else [a, nuv.compact(a)]
    for source in layouts:
        assert nuv.mean(source, 1).numpy().tolist() == want
    # var and std keep their own running f64 mean: the values enter as doubles.
    as_float = a.astype(np.float64)
    assert same_bits(nuv.var(a, 1).numpy(), nuv.var(as_float, 1).numpy())
    assert same_bits(nuv.std(a, 1).numpy(), nuv.std(as_float, 1).numpy())


@pytest.mark.parametrize("dtype", ["int64", "uint64", "int32", "uint8", "bool"])
def test_integer_means_over_chunked_axes(dtype):
    a = random_array(dtype, (4, 9, 33), seed=12)
    for source in odd_layouts(a):
        for axis in (0, 1, 2):
            got = nuv.mean(source, axis)
            want = exact_mean(a, axis)
            assert same_bits(got.numpy(), want)
            assert same_bits(read_in_pieces(got), want)


def test_float_sums_fold_left_to_right():
    # NumPy sums pairwise; here strictly in order.
    values = np.array([1e16, 1.0, 1.0, -1e16, 1.0, 1.0, 3.0] * 3)
    sequential = 0.0
    for x in values:
        sequential += x
    assert nuv.sum(values).numpy() == sequential
    assert nuv.sum(np.array([0.1, 0.2, 0.3])).numpy() == 0.6000000000000001
    assert nuv.mean(np.array([0.1, 0.2, 0.3])).numpy() == 0.20000000000000004
    assert math.copysign(1, nuv.sum(np.array([-0.0])).numpy()) == 1.0


def sequential_folds(x, axes):
    """Each output's sum and sum of squared deviations (Welford's running mean)
    folded strictly in row-major order over `axes`, and the count."""
    kept = tuple(k for k in range(x.ndim) if k not in axes)
    rows = np.transpose(x, kept + axes).reshape(-1, math.prod(x.shape[a] for a in axes))
    n = rows.shape[1]
    # Sequential, unlike np.sum, from +0.0 (so a row of -0.0 sums to +0.0).
    sums = np.add.accumulate(np.hstack([np.zeros((len(rows), 1)), rows]), axis=1)[:, -1]
    mean, m2 = np.zeros(len(rows)), np.zeros(len(rows))
    for k in range(n):  # the running mean and squared deviations, element by element
        delta = rows[:, k] - mean
        mean = mean + delta / (k + 1)
        m2 = m2 + delta * (rows[:, k] - mean)
    return sums, m2, n


@pytest.mark.parametrize("shape, axes", [
    ((9, 37), (1,)),
    ((1, 11), (1,)),
    ((4, 6, 15), (2,)),
    ((10, 3, 7), (1, 2)),
    ((7, 5, 3), (0, 2)),
])
def test_rows_fold_in_order_with_their_neighbours(shape, axes):
    # Output elements whose elements lie along the last axis are folded several
    # at a time; each must still fold its own elements strictly in row-major
    # order, with its own count, under any blocking.
    rng = np.random.default_rng(3)
    x = rng.choice([1e16, 1.0, -1e16, 3.0, 0.5, -0.0], size=shape)
    x.flat[rng.integers(0, x.size, size=3)] = np.nan
    sums, m2, n = sequential_folds(x, axes)
    # Over several reduced axes, chunks cut across them walk the elements in
    # another (documented) order; blocks whole along them keep it row-major,
    # with a few outputs per chunk.
    block = [e if k in axes else min(e, 2) for k, e in enumerate(shape)]
    layouts = [*(odd_layouts(x) if len(axes) == 1 else [x]),
               nuv.compact(x, params={"block_shape": block, "read_size": 512})]
    for source in layouts:
        assert same_bits(nuv.sum(source, axes).numpy().reshape(-1), sums)
        assert same_bits(nuv.mean(source, axes).numpy().reshape(-1), sums / n)
        assert same_bits(nuv.var(source, axes).numpy().reshape(-1), m2 / n)
        if len(axes) == 1:
            np.testing.assert_array_equal(nuv.argmax(source, axes[0]).numpy(),
                                          x.argmax(axis=axes[0]))
            np.testing.assert_array_equal(nuv.argmin(source, axes[0]).numpy(),
                                          x.argmin(axis=axes[0]))


@pytest.mark.parametrize("shape, axes, block", [
    ((12, 3, 8, 70), (1,), [4, 1, 8, 70]),  # blocks of several leading rows, one along the axis
    ((9, 5, 70), (0,), [3, 5, 70]),
    ((6, 4, 3, 66), (0, 1), [6, 4, 1, 66]),
    ((5, 7, 130), (2,), [5, 2, 130]),
])
def test_whole_reads_fold_as_their_parts(shape, axes, block):
    # A read of the whole result folds it in one pass over whole blocks larger
    # than the read size, and a line of neighbouring outputs one run position
    # at a time; each output must still meet its elements strictly in order,
    # as a read of one row of the result folds them, over a compressed input
    # and element-wise operations on it.
    rng = np.random.default_rng(4)
    x = rng.choice([1e16, 1.0, -1e16, 3.0, 0.5, -0.0], size=shape)
    factors = rng.choice([2.0, 0.5, -1.5, 3.0, 1e-3, -0.0], size=shape)
    sums, m2, n = sequential_folds(x, axes)
    kept = tuple(k for k in range(len(shape)) if k not in axes)
    products = np.multiply.accumulate(
        np.transpose(factors, kept + axes).reshape(-1, n), axis=1)[:, -1]
    params = {"block_shape": block, "read_size": 512}
    a, f = nuv.compact(x, params=params), nuv.compact(factors, params=params)
    cases = [("sum", a, sums), ("sum", a * 1.0, sums), ("mean", a, sums / n),
             ("var", a, m2 / n), ("product", f, products), ("product", -(-f), products)]
    for name, source, want in cases:
        result = getattr(nuv, name)(source, axes)
        assert same_bits(result.numpy().reshape(-1), want), name
        rows = [result.numpy((slice(i, i + 1),)) for i in range(result.shape[0])]
        assert same_bits(np.concatenate(rows).reshape(-1), want), name
        assert same_bits(nuv.compact(result).numpy().reshape(-1), want), name


# Bins of (4, 6, 840) by a reshape, as [reshape, reduced axes]: squares of 2
# and 3, cubes of 2, and runs of 4 and 5 along the last axis alone.
BINS = {
    "2x2": ([4, 3, 2, 420, 2], (2, 4)),
    "3x3": ([4, 2, 3, 280, 3], (2, 4)),
    "2x2x2": ([2, 2, 3, 2, 420, 2], (1, 3, 5)),
    "1x4": ([4, 6, 210, 4], (3,)),
    "1x5": ([4, 6, 168, 5], (3,)),
}


@pytest.mark.parametrize("bins", BINS)
@pytest.mark.parametrize("block", [None, [1, 6, 840], [4, 2, 70]], ids=["default", "flat", "deep"])
@pytest.mark.parametrize("dtype", ["float32", "float64", "int8", "uint8", "int16", "uint16",
                                   "int32"])
def test_binned_reductions_fold_each_bin_in_order(bins, block, dtype):
    # A bin's elements lie in short stretches side by side with those of its
    # neighbours; the bins of a line fold together, and each must still meet
    # its elements strictly in row-major order, with its own count.
    shape, axes = BINS[bins]
    rng = np.random.default_rng(5)
    if np.dtype(dtype).kind == "f":
        x = rng.choice([1e16, 1.0, -1e16, 3.0, 0.5, -0.0, 1e-3], size=(4, 6, 840)).astype(dtype)
    else:
        x = random_array(dtype, (4, 6, 840), seed=5)
    params = {"block_shape": block} if block else None
    a = nuv.reshape(nuv.compact(x, params=params), shape)
    binned = x.reshape(shape)
    sums, m2, n = sequential_folds(binned.astype(np.float64), axes)
    out_shape = tuple(e for k, e in enumerate(shape) if k not in axes)
    if np.dtype(dtype).kind == "f":
        wants = {"sum": sums, "mean": sums / n}
        # Without signed zeros NumPy's extrema are the same values.
        nonzero = np.where(x == 0, 2.0, x).astype(dtype)
        extrema = nuv.reshape(nuv.compact(nonzero, params=params), shape)
        for name in ("min", "max"):
            want = getattr(np, name)(nonzero.reshape(shape), axis=axes)
            assert same_bits(getattr(nuv, name)(extrema, axes).numpy(), want), name
    else:
        exact = binned.sum(axis=axes, dtype=np.uint64 if dtype.startswith("u") else np.int64)
        wants = {"sum": exact.reshape(-1), "mean": exact.reshape(-1) / n,
                 "min": binned.min(axis=axes).reshape(-1), "max": binned.max(axis=axes).reshape(-1)}
    wants.update(var=m2 / n, std=np.sqrt(m2 / n))
    for name, want in wants.items():
        result = getattr(nuv, name)(a, axes).numpy()
        assert result.shape == out_shape, name
        assert same_bits(result.reshape(-1), want), name


def test_nan_rules():
    nan = float("nan")
    # min/max give the canonical NaN whatever NaN came in.
    x = np.array([1.0, -nan], dtype=np.float32)
    x[1] = np.frombuffer(np.uint32(0xFFC00123).tobytes(), np.float32)[0]
    assert nuv.max(x).numpy().view(np.uint32) == 0x7FC00000
    assert nuv.min(x[1:]).numpy().view(np.uint32) == 0xFFC00123
    # Signed zeros: f64 orders -0.0 below +0.0; f16 keeps the first of equals.
    assert math.copysign(1, nuv.min(np.array([0.0, -0.0])).numpy()) == -1.0
    assert nuv.min(np.array([0.0, -0.0], dtype=np.float16)).numpy().view(np.uint16) == 0
    assert nuv.min(np.array([-0.0, 0.0], dtype=np.float16)).numpy().view(np.uint16) == 0x8000


def test_ddof_at_or_past_n_gives_nan():
    one = np.array([5.0])
    assert nuv.var(one, ddof=0.5).numpy() == 0.0
    assert np.isnan(nuv.var(one, ddof=1).numpy())
    assert np.isnan(nuv.std(np.array([1.0, 2.0, 3.0]), ddof=float("inf")).numpy())
    assert nuv.var(np.array([1.0, 2.0, 3.0]), ddof=-float("inf")).numpy() == 0.0
    assert nuv.var(np.array([1.0, 3.0]), ddof=-1).numpy() == 0.6666666666666666
    assert nuv.var(np.array([1e9 + 1, 1e9 + 2, 1e9 + 3])).numpy() == 0.6666666666666666


def test_empty_axes_and_zero_extents():
    a = np.zeros((3, 0), dtype=np.int8)
    assert nuv.sum(a, 1).numpy().tolist() == [0, 0, 0]
    assert nuv.product(a, 1).numpy().tolist() == [1, 1, 1]
    assert nuv.all(a, 1).numpy().tolist() == [True] * 3
    assert nuv.any(a, 1).numpy().tolist() == [False] * 3
    assert nuv.sum(a, 0).shape == (0,)
    assert nuv.mean(a, 0).shape == (0,)  # the empty axis is kept, not reduced
    for refuse in [*(getattr(nuv, name) for name in ("mean", "var", "std", "min", "max")),
                   nuv.argmin]:
        with pytest.raises(RuntimeError) as info:
            refuse(a, 1)
        assert str(info.value) == "reduction on empty dimension not supported"
    # An empty axis list reduces nothing but still converts.
    r = nuv.sum(np.array([-1, 2], dtype=np.int8), ())
    assert r.numpy().dtype == np.int64 and r.numpy().tolist() == [-1, 2]
    assert nuv.sum(np.ones((2, 3), dtype=np.int8), [], keepdims=True).shape == (2, 3)


def test_scalars_and_zero_dimensional_inputs():
    r = nuv.sum(5)
    assert r.shape == () and r.numpy().dtype == np.int64 and r.numpy() == 5
    assert nuv.sum(True).numpy().dtype == np.uint64
    assert nuv.mean(2).numpy() == 2.0
    assert nuv.sum([[1, 2], [3, 4]], 0).numpy().tolist() == [4, 6]
    with pytest.raises(ValueError, match=r"^axis 0 is out of bounds for array of dimension 0$"):
        nuv.sum(np.float64(1.5), 0)
    assert nuv.max(np.float32(1.5)).numpy().dtype == np.float32


def test_all_any_accept_every_type():
    for dtype in NAMES:
        a = small_values(dtype)
        assert nuv.all(a).numpy() == np.all(a)
        assert nuv.any(a, 1).numpy().tolist() == np.any(a, axis=1).tolist()
        assert nuv.all(a).numpy().dtype == np.bool_
    assert nuv.all(np.array([float("nan"), -0.5])).numpy()
    assert not nuv.any(np.array([0j, -0j])).numpy()


def test_keepdims_shapes():
    a = np.ones((2, 3, 4), dtype=np.int32)
    assert nuv.sum(a, 0, keepdims=True).shape == (1, 3, 4)
    assert nuv.sum(a, (2, 0), keepdims=True).shape == (1, 3, 1)
    assert nuv.sum(a, keepdims=True).shape == (1, 1, 1)
    assert nuv.sum(a, -1).shape == (2, 3)
    assert nuv.argmax(a, 1, keepdims=True).shape == (2, 1, 4)
    assert nuv.sum(a, keepdims=np.bool_(True)).shape == (1, 1, 1)


def test_result_outlives_its_input():
    r = nuv.sum(np.arange(10, dtype=np.int16).reshape(2, 5), 1)
    gc.collect()
    assert r.numpy().tolist() == [10, 35]


# ---- signatures and errors


@pytest.mark.parametrize("name", MULTI_AXIS + ["argmin", "argmax"])
def test_text_signatures_and_first_sentences(name):
    function = getattr(nuv, name)
    if name in ("var", "std"):
        assert function.__text_signature__ == "(array, axis=None, *, keepdims=False, ddof=...)"
    else:
        assert function.__text_signature__ == "(array, axis=None, *, keepdims=False)"
    first = {
        "sum": "Reduces one or more axes by summing all elements.",
        "product": "Reduces one or more axes by multiplying all elements.",
        "mean": "Computes the arithmetic mean along one or more axes.",
        "min": "Reduces one or more axes by taking the minimum element.",
        "max": "Reduces one or more axes by taking the maximum element.",
        "all": "Reduces one or more axes with logical AND: returns `True` if all elements are "
               "truthy.",
        "any": "Reduces one or more axes with logical OR: returns `True` if any element is truthy.",
        "var": "Computes the variance along one or more axes.",
        "std": "Computes the standard deviation along one or more axes.",
        "argmin": "Returns the index of the minimum element along a single axis.",
        "argmax": "Returns the index of the maximum element along a single axis.",
    }[name]
    assert function.__doc__.startswith(first)


METHODS = {"sum": "sum", "prod": "product", "mean": "mean", "var": "var", "std": "std",
           "min": "min", "max": "max", "argmin": "argmin", "argmax": "argmax", "all": "all",
           "any": "any"}


@pytest.mark.parametrize("method", sorted(METHODS))
def test_array_methods(method):
    if not hasattr(nuv.Array, method):
        pytest.skip("method not wired into the Array class yet")
    a = small_values("int16", (3, 4))
    packed = nuv.compact(a)
    bound = getattr(packed, method)
    # NumPy's keywords follow, taken at their defaults (numpy.sum(a) passes them).
    tail = ", ddof=0.0" if method in ("var", "std") else ""
    assert bound.__text_signature__.startswith("($self, axis=None, *, keepdims=False" + tail + ",")
    module = getattr(nuv, METHODS[method])
    np.testing.assert_array_equal(bound(1, keepdims=True).numpy(),
                                  module(a, 1, keepdims=True).numpy())
    with pytest.raises(TypeError):
        bound(1, True)  # keepdims is keyword-only


def error_of(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the test inspects it
        return error
    raise AssertionError("no error")


def test_axis_errors():
    a = np.ones((2, 3))
    with pytest.raises(ValueError, match=r"^axis 2 is out of bounds for array of dimension 2$"):
        nuv.sum(a, 2)
    with pytest.raises(ValueError, match=r"^axis -3 is out of bounds for array of dimension 2$"):
        nuv.mean(a, -3)
    # The axes are checked before the element type.
    with pytest.raises(ValueError, match=r"^axis 5 is out of bounds for array of dimension 2$"):
        nuv.min(a.astype(np.complex64), (1, 5))
    for axes in ((0, 0), (0, -2)):
        with pytest.raises(RuntimeError, match=r"^duplicate axis 0$"):
            nuv.sum(a, axes)
    for call in (lambda: nuv.argmax(a), lambda: nuv.argmin(np.float64(1.0))):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "axis must be specified for arrays with ndim != 1"
    with pytest.raises(ValueError, match=r"^axis 2 is out of bounds for array of dimension 2$"):
        nuv.argmin(a, 2)


def test_argument_conversion_errors_carry_notes():
    a = np.ones((2, 3))
    error = error_of(lambda: nuv.argmax(a, [0]))
    assert type(error) is TypeError and error.__notes__ == ["while processing 'axis'"]
    error = error_of(lambda: nuv.argmin(a, 2**40))
    assert type(error) is OverflowError and error.__notes__ == ["while processing 'axis'"]
    error = error_of(lambda: nuv.sum(a, "0"))
    assert type(error) is TypeError and error.__notes__ == [
        "axis must be an int or a sequence of ints, got str.", "while processing 'axis'"]
    assert str(error).startswith("failed to extract enum ItemOrSequence ('Item | Sequence')")
    error = error_of(lambda: nuv.sum(a, 2**40))
    assert type(error) is TypeError and error.__notes__ == [
        "axis must be an int from -2147483648 to 2147483647, got 1099511627776.",
        "while processing 'axis'"]
    error = error_of(lambda: nuv.sum(a, keepdims=1))
    assert type(error) is TypeError and error.__notes__ == ["while processing 'keepdims'"]
    error = error_of(lambda: nuv.var(a, ddof="1"))
    assert type(error) is TypeError and error.__notes__ == ["while processing 'ddof'"]
    # Conversion follows parameter order: the axis fails before keepdims.
    error = error_of(lambda: nuv.sum(a, "x", keepdims=1))
    assert error.__notes__[1:] == ["while processing 'axis'"]
    # ...and before the array is looked at.
    error = error_of(lambda: nuv.sum(object(), "x"))
    assert error.__notes__[1:] == ["while processing 'axis'"]
    assert nuv.var(np.array([1.0, 3.0]), ddof=1).numpy() == 2.0


def test_binding_errors():
    with pytest.raises(TypeError):
        nuv.sum()
    with pytest.raises(TypeError):
        nuv.sum(np.ones(2), 0, True)
    with pytest.raises(TypeError):
        nuv.sum(np.ones(2), axes=0)
    with pytest.raises(TypeError):
        nuv.sum(np.ones(2), 0, axis=0)
    with pytest.raises(TypeError):
        nuv.mean(np.ones(2), ddof=1.0)


@pytest.mark.parametrize(
    "name, dtype, text",
    [
        ("product", "bool", "bool"),
        ("min", "complex64", "Complex<f32>"),
        ("max", "complex128", "Complex<f64>"),
        ("argmin", "complex64", "Complex<f32>"),
        ("argmax", "complex128", "Complex<f64>"),
    ],
)
def test_unsupported_dtypes(name, dtype, text):
    a = np.ones(3, dtype=dtype)
    with pytest.raises(RuntimeError) as info:
        getattr(nuv, name)(a, 0)
    assert str(info.value) == f"Op {name} does not support operands with dtypes [{text}]"


def test_struct_dtypes_are_refused():
    a = np.zeros(3, dtype=[("x", "i4"), ("y", "f8")])
    with pytest.raises(RuntimeError, match=r"^Op sum does not support operands with dtypes \["):
        nuv.sum(a)


def test_reductions_compose_compact_and_write():
    a = np.arange(60, dtype=np.float32).reshape(3, 4, 5)
    packed = nuv.compact(a, params={"block_shape": [1, 2, 5]})
    r = nuv.mean(packed, 1, keepdims=True)
    np.testing.assert_array_equal(nuv.compact(r).numpy(), a.mean(axis=1, keepdims=True))
    np.testing.assert_array_equal(r[1:3, 0, 2:4], a.mean(axis=1)[1:3, 2:4])
    np.testing.assert_array_equal(nuv.sum(nuv.sum(a, 0), 0).numpy(), a.sum(axis=(0, 1)))
    np.testing.assert_array_equal(nuv.max(nuv.add(packed, 1), (0, 2)).numpy(),
                                  (a + 1).max(axis=(0, 2)))
    np.testing.assert_array_equal(nuv.sum(nuv.slice(packed, (slice(None), slice(1, 3))), 2).numpy(),
                                  a[:, 1:3].sum(axis=2, dtype=np.float64))
    buffer = io.BytesIO()
    nuv.write_array(nuv.argmin(a, 2), buffer)
    buffer.seek(0)
    assert nuv.read_array(buffer).numpy().tolist() == a.argmin(axis=2).tolist()


def test_reductions_too_long_to_count_are_refused():
    huge = nuv.broadcast(np.ones((1, 1), dtype=np.int8), (2**40, 2**40))
    r = nuv.sum(huge)  # building is fine; reading is refused, not attempted
    with pytest.raises(RuntimeError, match=r"^reduced extents \[1099511627776, 1099511627776\] "
                                           r"hold more than 2\^64 elements per output element$"):
        r.numpy()


def test_shared_context_sees_in_place_changes_between_calls():
    # Reduction outputs cached while one call runs must not outlive it: a view
    # reads NumPy memory that may change before the next call.
    x = np.arange(120000, dtype=np.float64).reshape(400, 300)  # read in many chunks
    v = nuv.asarray(x)
    ctx = nuv.ReadContext()
    expr = v - v.mean(axis=0)
    first = expr.numpy(context=ctx)
    np.testing.assert_array_equal(first, x - x.mean(axis=0))
    x *= 3
    np.testing.assert_array_equal(expr.numpy(context=ctx), x - x.mean(axis=0))
