"""The tables of differences from NumPy (README.md, docs/numpy.md): each NumPy form they list fails
or differs as they say, and each form they give instead gives NumPy's
answer, on data holding inf, NaN and signed zeros."""

import numpy as np
import pytest

import nuv


def field(shape, dtype, seed):
    """Floats with NaN, both infinities, both zeros and near-equal values."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=shape).astype(dtype)
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0], dtype=dtype)
    where = rng.random(shape) < 0.2
    x[where] = rng.choice(specials, size=int(where.sum()))
    return x


def compacted(x):
    """x in small odd blocks, so reads cross block edges."""
    return nuv.compact(x, params={"block_shape": [max(1, min(n, k)) for n, k in
                                                  zip(x.shape, [3, 5, 2])]})


# ---- what the table says nuv refuses


@pytest.mark.parametrize("call, error", [
    (lambda a: nuv.argmax(a), ValueError),
    (lambda a: nuv.argmin(a), ValueError),
    (lambda a: a >> 1, TypeError),
    (lambda a: a % 2.0, TypeError),
    (lambda a: nuv.tile(a, [2, 1]), TypeError),
    (lambda a: float(a.sum()), TypeError),
    (lambda a: f"{a.mean():.3f}", TypeError),
    (lambda a: nuv.mean(nuv.slice(a, np.s_[:, 0:0]), axis=1).numpy(), RuntimeError),
    (lambda a: nuv.max(nuv.slice(a, np.s_[0:0])).numpy(), RuntimeError),
], ids=["argmax", "argmin", "rshift", "mod", "tile", "float", "format", "empty-mean",
        "empty-max"])
def test_numpy_forms_that_nuv_refuses(call, error):
    with pytest.raises(error):
        call(compacted(field((6, 4), np.float64, 0)))


# ---- what to write instead


@pytest.mark.parametrize("shape", [(6, 4), (3, 5, 7)])
@pytest.mark.parametrize("finite", [True, False], ids=["finite", "with-nan"])
def test_flat_argmax_and_argmin_with_int64_results(shape, finite):
    x = field(shape, np.float64, 1)
    if finite:
        x = np.nan_to_num(x, posinf=9.0, neginf=-9.0)
    a = compacted(x)
    for nuv_form, numpy_form in [(nuv.argmax, np.argmax), (nuv.argmin, np.argmin)]:
        got = nuv.astype(nuv_form(nuv.flatten(a)), "int64").numpy()
        assert got.dtype == np.int64 and got == numpy_form(x)


def test_bool_sum_cast_to_numpy_type():
    x = field((9, 8), np.float32, 2) > 0
    got = nuv.astype(nuv.sum(compacted(x), axis=0), "int64").numpy()
    assert got.dtype == np.sum(x, axis=0).dtype
    np.testing.assert_array_equal(got, np.sum(x, axis=0))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("rtol, atol", [(1e-05, 1e-08), (0.1, 0.0), (0.0, 0.5)])
def test_numpys_isclose_written_out(dtype, rtol, atol):
    x = field((40, 30), dtype, 3)
    y = x.copy()
    rng = np.random.default_rng(4)
    nudged = rng.random(x.shape) < 0.5
    with np.errstate(invalid="ignore", over="ignore"):
        # Some pairs just inside the tolerance, some just outside.
        step = rng.normal(size=x.shape) * np.abs(x) * rtol * 2 + atol
        y[nudged] += step[nudged].astype(dtype)
        y[rng.random(x.shape) < 0.1] = np.inf
        want = np.isclose(x, y, rtol=rtol, atol=atol)
    assert want.any() and not want.all()
    a, b = compacted(x), compacted(y)
    got = ((abs(a - b) <= atol + rtol * abs(b)) & nuv.is_finite(b) | (a == b)).numpy()
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.int64, np.uint16])
def test_integer_mod_and_right_shift(dtype):
    rng = np.random.default_rng(5)
    info = np.iinfo(dtype)
    x = rng.integers(info.min // 2, info.max // 2, size=(30, 7), dtype=dtype)
    y = rng.integers(1, 50, size=(30, 7), dtype=dtype)
    if info.min < 0:
        y[::2] = -y[::2]
    a, b = compacted(x), compacted(y)
    np.testing.assert_array_equal((a - (a // b) * b).numpy(), x % y)
    np.testing.assert_array_equal(nuv.bitwise_right_shift(a, np.array(3, dtype)).numpy(), x >> 3)


def test_a_reduction_read_as_a_number():
    x = field((8, 8), np.float64, 6)
    a = compacted(np.nan_to_num(x, nan=1.0, posinf=2.0, neginf=-2.0))
    total = a.sum().numpy().item()
    assert type(total) is float and total == pytest.approx(float(np.sum(np.asarray(a))))
    assert f"{a.mean().numpy():.3f}" == f"{np.mean(np.asarray(a)):.3f}"
