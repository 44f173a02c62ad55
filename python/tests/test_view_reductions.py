"""Reductions over views that remap positions (reshapes, stacks, joins,
repeats, tiles, rolls, flips, broadcasts and their
compositions) read the views' sources in their own block order. They give the
bits of the same reduction over a plain copy of the view, and sums and means
along one axis equal a strictly sequential float64 fold computed with NumPy,
on odd block shapes and read sizes, for several ranks and dtypes."""

import numpy as np
import pytest

import nuv
from numpy_views import NumpyViews
from conftest import same_bits

DTYPES = ["float32", "float64", "float16", "int16", "uint8"]

# (shape, block shape, read size in bytes) of the compressed source.
SOURCES = {
    "3d": ((36, 5, 7), [5, 3, 4], 96),
    "2d": ((60, 11), [7, 4], 120),
    "4d": ((24, 3, 5, 4), [5, 2, 3, 3], 200),
}


def data(shape, dtype, seed=3):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 100).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(max(info.min, -1000), min(info.max, 1000), shape, endpoint=True).astype(dtype)


def quarters(m, a):
    t = a.shape[0]
    return [m.slice(a, np.s_[i * t // 4:(i + 1) * t // 4]) for i in range(4)]


# Each view: a function of (module, array), applied alike to nuv and NumPy
# (through the small adapter below), and the reduction axes to try.
VIEWS = {
    "reshape k=3": (lambda m, a: m.reshape(a, [3, a.shape[0] // 3, *a.shape[1:]]), [(0,), (1,), (0, 1)]),
    "reshape k=4 merged": (lambda m, a: m.reshape(a, [4, a.shape[0] // 4, int(np.prod(a.shape[1:]))]),
                           [(0,), (2,)]),
    "stack along 0": (lambda m, a: m.stack(quarters(m, a), 0), [(0,), (1,)]),
    "stack last": (lambda m, a: m.stack(quarters(m, a), a.ndim), [(-1,)]),
    "concatenate": (lambda m, a: m.concatenate([m.slice(a, np.s_[5:]), m.slice(a, np.s_[:5]), m.slice(a, np.s_[2:9])], 0), [(0,), (1,)]),
    "repeat": (lambda m, a: m.repeat(m.slice(a, np.s_[3:20]), 3, 0), [(0,), (1,)]),
    "tile": (lambda m, a: m.tile(m.slice(a, np.s_[1:13]), 3, 0), [(0,), (1,)]),
    "roll": (lambda m, a: m.roll(a, 7, 0), [(0,), (1,)]),
    "flip kept": (lambda m, a: m.flip(a, [1]), [(0,)]),
    "flip reduced": (lambda m, a: m.flip(a, [0]), [(0,)]),
    "broadcast": (lambda m, a: m.broadcast(m.slice(a, np.s_[2:3]), [5, *a.shape[1:]]), [(0,), (1,)]),
    "concatenate along 1": (lambda m, a: m.concatenate([a, m.flip(a, [1])], 1), [(1,), (0,)]),
    "permuted reshape": (lambda m, a: m.permute_axes(m.reshape(a, [2, a.shape[0] // 2, *a.shape[1:]]),
                                                     [1, 0, *range(2, a.ndim + 1)]), [(1,), (0,)]),
    "stack of repeats": (lambda m, a: m.stack([m.repeat(m.slice(a, np.s_[:6]), 2, 0), m.slice(a, np.s_[10:22])], 0), [(0,), (1,)]),
    "reshape of a roll": (lambda m, a: m.reshape(m.roll(a, -5, 0), [2, a.shape[0] // 2, *a.shape[1:]]),
                          [(0,), (1,)]),
}


def sequential(x, axis, mean):
    """A strictly left-to-right float64 fold from +0.0 along one axis."""
    moved = np.moveaxis(x, axis, 0)
    acc = np.zeros(moved.shape[1:], np.float64)
    for row in moved:
        acc = acc + row.astype(np.float64)
    return acc / moved.shape[0] if mean else acc


def check(view_name, layout, dtype, reductions):
    shape, block, read_size = SOURCES[layout]
    x = data(shape, dtype)
    a = nuv.compact(x, params={"block_shape": block, "read_size": read_size})
    build, axes_list = VIEWS[view_name]
    v = build(nuv, a)
    xv = np.asarray(build(NumpyViews, x))
    assert same_bits(v.numpy(), xv)
    plain = nuv.compact(np.ascontiguousarray(xv), params={"read_size": read_size})
    for axes in axes_list:
        axes = tuple(ax % xv.ndim for ax in axes)
        for name in reductions:
            f = getattr(nuv, name)
            arg = axes[0] if name.startswith("arg") else list(axes)
            if name.startswith("arg") and len(axes) > 1:
                continue
            got = f(v, axis=arg).numpy()
            order_free = name == "max" or (np.dtype(dtype).kind in "iu" and name in ("sum", "product", "mean"))
            if len(axes) > 1 and not order_free:
                # Over several axes the fold order follows the chunks a read
                # walks in, which differ between the view and its copy.
                ref = getattr(np, {"product": "prod"}.get(name, name))(xv.astype(np.float64), axis=axes)
                assert np.allclose(got, ref, rtol=1e-6, equal_nan=True), (view_name, name, axes)
                continue
            assert same_bits(got, f(plain, axis=arg).numpy()), (view_name, name, axes)
            if name in ("sum", "mean") and len(axes) == 1 and np.dtype(dtype).kind == "f":
                assert same_bits(got, sequential(xv, axes[0], name == "mean")), (view_name, name, axes)
            if name in ("max", "argmin"):
                ref = np.max(xv, axis=axes) if name == "max" else np.argmin(xv, axis=axes[0])
                assert np.array_equal(got, ref), (view_name, name, axes)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", SOURCES)
@pytest.mark.parametrize("view", VIEWS)
def test_sum_and_mean_over_a_view_have_the_bits_of_a_sequential_fold(view, layout, dtype):
    check(view, layout, dtype, ["sum", "mean"])


@pytest.mark.parametrize("dtype", ["float32", "int16", "float16"])
@pytest.mark.parametrize("view", VIEWS)
def test_other_reductions_over_a_view_match_a_plain_copy(view, dtype):
    check(view, "3d", dtype, ["var", "std", "max", "argmin", "product"])


def test_a_region_of_a_reduction_over_a_stack_reads_the_same_bits():
    x = data((40, 9, 13), "float32")
    a = nuv.compact(x, params={"block_shape": [3, 4, 5], "read_size": 160})
    s = nuv.stack([nuv.slice(a, np.s_[i * 10:(i + 1) * 10]) for i in range(4)], 0)
    whole = nuv.mean(s, axis=0)
    expected = sequential(np.stack([x[i * 10:(i + 1) * 10] for i in range(4)]), 0, True)
    assert same_bits(whole.numpy(), expected)
    assert same_bits(whole[2:7, 1:8, 3:11], expected[2:7, 1:8, 3:11])


def welford(x, axis, ddof=0.0):
    """The variance's own fold, strictly in order along one axis, in float64."""
    moved = np.moveaxis(x, axis, 0).astype(np.float64)
    mean = np.zeros(moved.shape[1:])
    m2 = np.zeros(moved.shape[1:])
    for k, v in enumerate(moved, start=1):
        delta = v - mean
        mean = mean + delta / k
        m2 = m2 + delta * (v - mean)
    return m2 / (moved.shape[0] - ddof)


def long_halves():
    rng = np.random.default_rng(11)
    x = (rng.standard_normal((6, 5, 1300)) * 300).astype(np.float16)
    # Subnormals, the largest finite half and an infinity, each in a line of
    # its own (so that no line meets two infinities of opposite signs).
    x[1, 0, 100:140] = np.float16(3e-6)
    x[2, 3, 700] = np.float16(65504)
    x[3, 1, 1299] = np.float16(np.inf)
    return x


# Halves in lines long enough to cross the read's own pieces, along the
# reduced axis or across the kept ones, walked forwards and backwards, each
# keep their element's order, slot and fold position: sums and means equal a
# sequential float64 fold, var and std the sequential Welford fold.
HALF_LINES = {
    "last axis": (lambda m, a: a, 2),
    "first axis": (lambda m, a: a, 0),
    "reshape, first axis": (lambda m, a: m.reshape(a, [2, 3, 5, 1300]), 0),
    "reshape, last axis": (lambda m, a: m.reshape(a, [2, 3, 5, 1300]), 3),
    "stack, first axis": (lambda m, a: m.stack([a, m.flip(a, [2]), a], 0), 0),
    "stack, last axis": (lambda m, a: m.stack([a, m.flip(a, [2])], 0), 3),
    "flipped reshape, last axis": (lambda m, a: m.flip(m.reshape(a, [3, 2, 5, 1300]), [3]), 3),
    "transpose, last axis": (lambda m, a: m.permute_axes(a, [1, 0, 2]), 2),
}


@pytest.mark.parametrize("name", ["sum", "mean", "var", "std"])
@pytest.mark.parametrize("view", HALF_LINES)
def test_halves_along_long_lines_have_the_bits_of_a_sequential_fold(view, name):
    x = long_halves()
    build, axis = HALF_LINES[view]
    for a in (nuv.compact(x), nuv.compact(x, params={"block_shape": [2, 3, 700], "read_size": 200})):
        xv = np.asarray(build(NumpyViews, x))
        got = getattr(nuv, name)(build(nuv, a), axis=axis).numpy()
        if name in ("sum", "mean"):
            expected = sequential(xv, axis, name == "mean")
        else:
            expected = welford(xv, axis)
            if name == "std":
                expected = np.sqrt(expected)
        assert same_bits(got, expected), (view, name)


# Views of an array with no items along axis 0 (a slice of nothing); each pair
# builds the view in nuv and in NumPy.
EMPTY_VIEWS = {
    "tile": (lambda e: nuv.tile(e, 2, axis=0), lambda e: np.tile(e, (2, 1, 1))),
    "tile along a full axis": (lambda e: nuv.tile(e, 3, axis=1), lambda e: np.tile(e, (1, 3, 1))),
    "repeat": (lambda e: nuv.repeat(e, 2, axis=0), lambda e: np.repeat(e, 2, axis=0)),
    "roll": (lambda e: nuv.roll(e, 3, axis=1), lambda e: np.roll(e, 3, axis=1)),
    "reshape": (lambda e: nuv.reshape(e, [8, 0]), lambda e: e.reshape(8, 0)),
    "flip of a transpose": (lambda e: nuv.flip(nuv.permute_axes(e, [1, 0, 2]), [1]),
                            lambda e: np.flip(e.transpose(1, 0, 2), 1)),
    "join of two": (lambda e: nuv.concatenate([e, e], axis=0), lambda e: np.concatenate([e, e])),
    "stack of two": (lambda e: nuv.stack([e, e], axis=1), lambda e: np.stack([e, e], axis=1)),
}


@pytest.mark.parametrize("view", EMPTY_VIEWS)
def test_reductions_over_views_of_nothing_give_numpys_values(view):
    # Planning such a read once took positions modulo a length of 0.
    x = np.arange(64, dtype=np.int32).reshape(8, 8, 1)
    empty = nuv.slice(nuv.compact(x, params={"block_shape": [1, 8, 1], "read_size": 4}), np.s_[3:3])
    build, expected = EMPTY_VIEWS[view]
    got, want = build(empty), expected(x[3:3])
    assert got.shape == want.shape
    assert nuv.sum(got).numpy() == want.sum()
    assert same_bits(nuv.sum(got * 2, axis=0).numpy(), (want * 2).sum(axis=0))
    assert same_bits(nuv.sum(nuv.tile(got, 2, axis=0), axis=-1).numpy(),
                     np.tile(want, (2,) + (1,) * (want.ndim - 1)).sum(axis=-1))
    assert same_bits((got + 1).numpy(), want + 1)
    assert same_bits(nuv.compact(got).numpy(), want)
