"""Element-wise trees over casts and broadcasts, read in regions large enough
that each step is computed a piece at a time: every item equals NumPy's for the
same steps in the same order, whatever the dtypes a cast joins, the axes a
broadcast operand repeats along, where blocks, rows and chunks end, and the
special values met; reductions over such trees fold the same items, and an
integer division without a quotient still fails."""

import numpy as np
import pytest

import nuv
from conftest import random_array

# 110,885 items: rows, blocks and chunks end inside the pieces of every dtype.
SHAPE = (5, 67, 331)
BLOCKS = [None, [2, 40, 331], [3, 17, 100]]
SOURCES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
           "float16", "float32", "float64"]


def values(dtype, seed=0, shape=SHAPE):
    """Integers over their whole range; floats of moderate size with signed
    zeros, infinities and NaN spread over the array."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iub":
        return random_array(dtype, shape, seed)
    rng = np.random.default_rng(seed)
    a = rng.normal(scale=50, size=shape)
    where = rng.choice(a.size, 40, replace=False)
    a.flat[where] = np.resize([0.0, -0.0, np.inf, -np.inf, np.nan], 40)
    return a.astype(dtype)


def compact(a, blocks):
    return nuv.compact(a, params={"block_shape": blocks} if blocks else None)


def assert_same_items(got, expected):
    """Equal dtype, NaN where NumPy has NaN, every other item's bits equal
    (the sign of a zero included)."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(got), nan)
    bits = f"u{got.dtype.itemsize}"
    np.testing.assert_array_equal(got.view(bits)[~nan], expected.view(bits)[~nan])


@pytest.mark.parametrize("op", ["add", "subtract", "multiply", "divide"])
@pytest.mark.parametrize("target", ["float32", "float64"])
@pytest.mark.parametrize("source", SOURCES)
def test_a_cast_read_by_a_step_with_a_broadcast_row(source, target, op):
    a = values(source, 1)
    row = values(target, 2, (1, SHAPE[1], 1))
    tree = getattr(nuv, op)(compact(a, BLOCKS[1]).astype(target),
                            nuv.broadcast(nuv.compact(row), list(SHAPE)))
    with np.errstate(all="ignore"):
        expected = getattr(np, op)(a.astype(target), row)
    assert_same_items(tree.numpy(), expected)


@pytest.mark.parametrize("blocks", BLOCKS)
@pytest.mark.parametrize("axis", [0, 1, 2, (1, 2), (0, 1)])
@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "uint8"])
def test_per_step_normalisation(dtype, axis, blocks):
    a = values(dtype, 3)
    if dtype.startswith("float"):
        a[np.isinf(a)] = 7  # a deviation of NaN would hide the other steps
    x = compact(a, blocks)
    mean = nuv.mean(x, axis=axis, keepdims=True)
    std = nuv.std(x, axis=axis, keepdims=True)
    if not isinstance(axis, int):
        # Over several axes a fold read alone and one read beside the tree
        # may differ in their last bits: the steps are checked over these.
        mean, std = nuv.compact(mean.numpy()), nuv.compact(std.numpy())
    with np.errstate(all="ignore"):
        expected = (a.astype(np.float64) - mean.numpy()) / std.numpy()
    assert_same_items(((x - mean) / std).numpy(), expected)
    # A region reads the same items.
    region = np.s_[1:4, 5:60, 7:300]
    assert_same_items(nuv.slice((x - mean) / std, region).numpy(), expected[region])


def deep_chain(m, a, b):
    for k in range(12):
        a = a * 0.5 + b if k % 2 else a - b * 0.25
    return a


@pytest.mark.parametrize(
    "tree",
    [
        # Four leaves, casts both ways and constants, each leaf read once.
        lambda m, a, b, c, d: ((a.astype("float64") * 0.5 - b) / (c.astype("float64") + 1.0))
        * 2.0 - d,
        # A leaf read by two steps, and a step read by two.
        lambda m, a, b, c, d: (a.astype("float64") - b) * (a.astype("float64") + b),
        lambda m, a, b, c, d: (lambda s: s * s - s)(a.astype("float64") - b),
        # Longer than the trees computed a piece at a time.
        lambda m, a, b, c, d: deep_chain(m, a.astype("float64"), b),
        # A reduction's broadcast result as an operand, under a cast.
        lambda m, a, b, c, d: b - m.max(c, axis=1, keepdims=True).astype("float64") * d,
    ],
    ids=["four leaves", "a leaf twice", "a step twice", "a long chain", "a cast reduction"],
)
@pytest.mark.parametrize("blocks", BLOCKS)
def test_deeper_trees(tree, blocks):
    a, c = values("float32", 4), values("int16", 5)
    b, d = values("float64", 6), values("float64", 7)
    ours = [compact(v, blocks) for v in (a, b, c, d)]
    with np.errstate(all="ignore"):
        expected = tree(np, a, b, c, d)
    assert_same_items(tree(nuv, *ours).numpy(), expected)
    # A fold reads the same items (order-free: no NaN for max to meet).
    finite = [np.nan_to_num(v, posinf=3.0, neginf=-3.0) for v in (a, b, c, d)]
    with np.errstate(all="ignore"):
        folded = np.max(tree(np, *finite), axis=(0, 2))
    got = nuv.max(tree(nuv, *[compact(v, blocks) for v in finite]), axis=(0, 2)).numpy()
    assert_same_items(got, folded)


@pytest.mark.parametrize("blocks", BLOCKS)
def test_an_integer_division_without_a_quotient_fails_inside_a_tree(blocks):
    a = values("int32", 8)
    b = np.where(values("int32", 9) == 0, 1, values("int32", 9))
    b[3, 40, 200] = 0
    tree = (compact(a, blocks) // compact(b, blocks) + 1).astype("float64") * 2.0
    with pytest.raises(RuntimeError) as info:
        tree.numpy()
    assert str(info.value) == "attempt to divide by zero"
