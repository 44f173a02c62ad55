"""Element-wise trees that read a transposed or permuted compressed operand,
materialised into memory (numpy(), reads of large regions), give NumPy's
values bit for bit: every item size, casts in the tree, the transposed operand
first or second, 3-D permutations, odd block shapes and read sizes, and
views above the tree that keep its output from being lent."""

import numpy as np
import pytest

import nuv
from conftest import same_bits

DTYPES = [np.float64, np.float32, np.int32, np.int16, np.uint8]
# (block shape, read size) of a (301, 301) array: full-width rows, odd tiles, columns.
LAYOUTS = {"rows": ([7, 301], 4096), "tiles": ([13, 37], 3000), "columns": ([301, 9], 2048)}


def values(shape, dtype, seed):
    x = np.random.default_rng(seed).standard_normal(shape) * 40
    return x.astype(dtype)


def compressed(x, layout):
    block, read_size = LAYOUTS[layout]
    block = [min(b, n) for b, n in zip(block, x.shape)]
    return nuv.compact(x, params={"block_shape": block, "read_size": read_size})


TREES = {
    "s + s.T": (lambda s, t: s + s.T, lambda s, t: s + s.T),
    "s.T - s": (lambda s, t: s.T - s, lambda s, t: s.T - s),
    "s * t.T": (lambda s, t: s * t.T, lambda s, t: s * t.T),
    "f64(s) + t.T": (lambda s, t: s.astype("float64") + t.T,
                     lambda s, t: s.astype(np.float64) + t.T),
    "s - f32(t).T": (lambda s, t: s - t.astype("float32").T,
                     lambda s, t: s - t.astype(np.float32).T),
    "s.T + t.T": (lambda s, t: s.T + t.T, lambda s, t: s.T + t.T),
    "flip(s + s.T)": (lambda s, t: nuv.flip(s + s.T, [1]), lambda s, t: np.flip(s + s.T, 1)),
    "s + flip(t.T)": (lambda s, t: s + nuv.flip(t.T, [0]), lambda s, t: s + np.flip(t.T, 0)),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_transposed_trees_read_numpys_values(dtype, tree, layout):
    x, y = values((301, 301), dtype, 1), values((301, 301), dtype, 2)
    build, expected = TREES[tree]
    got = build(compressed(x, layout), compressed(y, layout))
    with np.errstate(over="ignore"):
        want = expected(x, y)
    assert same_bits(got.numpy(), want)
    window = np.s_[5:290, 3:299]
    assert same_bits(nuv.slice(got, window).numpy(), want[window])


@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.uint8], ids=lambda d: np.dtype(d).name)
def test_oblong_and_permuted_operands_read_numpys_values(dtype):
    a, b = values((250, 413), dtype, 3), values((413, 250), dtype, 4)
    ca, cb = compressed(a, "tiles"), compressed(b, "rows")
    assert same_bits((ca - cb.T).numpy(), a - b.T)
    assert same_bits((cb.T + ca).numpy(), b.T + a)
    x, y = values((9, 70, 90), dtype, 5), values((70, 90, 9), dtype, 6)
    cx = nuv.compact(x, params={"block_shape": [2, 9, 90], "read_size": 2048})
    cy = nuv.compact(y, params={"block_shape": [7, 90, 9], "read_size": 2048})
    assert same_bits((cx * nuv.permute_axes(cy, [2, 0, 1])).numpy(), x * np.transpose(y, (2, 0, 1)))
    assert same_bits((nuv.permute_axes(cy, [2, 0, 1]) - cx).numpy(),
                     np.transpose(y, (2, 0, 1)) - x)


@pytest.mark.parametrize("axes", [[2, 0, 1], [0, 2, 1], [1, 2, 0], [2, 1, 0]], ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.uint8], ids=lambda d: np.dtype(d).name)
def test_permutations_with_long_rows_read_numpys_values(dtype, axes):
    # Output rows of many cache lines, over a sum held in memory whole (its
    # blocks unknown) and over a compressed array of thin blocks: chunks span
    # a line along every axis, and the copies out of them tile.
    x = np.round(values((5, 30, 130, 110), dtype, 7))
    cx = nuv.compact(x, params={"block_shape": [1, 7, 130, 110], "read_size": 4096})
    got = nuv.permute_axes(nuv.sum(cx, axis=0), axes)
    want = np.transpose(x.sum(axis=0), axes)
    assert same_bits(got.numpy(), want)
    window = np.s_[3:, 1:-2, 5:]
    assert same_bits(nuv.slice(got, window).numpy(), want[window])
    assert same_bits((got * 2.0 - 1.0).numpy(), want * 2.0 - 1.0)
    thin = nuv.compact(want, params={"block_shape": [2, 3, want.shape[2]], "read_size": 2048})
    back = [int(np.argsort(axes)[k]) for k in range(3)]
    assert same_bits(nuv.permute_axes(thin, back).numpy(), np.transpose(want, back))
