"""Reductions inside element-wise trees read in many chunks, on odd block
shapes and read sizes: every chunk sees the bits of the reduction read alone,
whether its output is kept in memory or compressed."""

import io

import numpy as np
import pytest

import nuv
from conftest import same_bits


def scattered(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=shape) * 10.0 ** rng.integers(-8, 8, size=shape)


# (tree over a nuv array, the same from the reductions read alone and NumPy)
TREES = [
    pytest.param(lambda a: a - a.mean(), lambda a, x: x - a.mean().numpy(), id="minus-mean"),
    pytest.param(lambda a: (a - a.mean(axis=0)) / a.std(axis=0),
                 lambda a, x: (x - a.mean(axis=0).numpy()) / a.std(axis=0).numpy(), id="z-score"),
    pytest.param(lambda a: a - a.mean(axis=1, keepdims=True),
                 lambda a, x: x - a.mean(axis=1, keepdims=True).numpy(), id="minus-row-means"),
    pytest.param(lambda a: a * nuv.sum(a, axis=(0, 1)) + nuv.max(a, axis=0),
                 lambda a, x: x * nuv.sum(a, axis=(0, 1)).numpy() + nuv.max(a, axis=0).numpy(),
                 id="sum-and-max"),
    pytest.param(lambda a: (a - a.mean(axis=1, keepdims=True)) / a.std(axis=1, keepdims=True),
                 lambda a, x: (x - a.mean(axis=1, keepdims=True).numpy())
                 / a.std(axis=1, keepdims=True).numpy(), id="row-normalisation"),
    pytest.param(lambda a: a.var(axis=0, ddof=1) - nuv.mean(a - a.mean(axis=0), axis=0),
                 lambda a, x: a.var(axis=0, ddof=1).numpy()
                 - nuv.mean(nuv.asarray(x - a.mean(axis=0).numpy()), axis=0).numpy(),
                 id="nested"),
]

LAYOUTS = [
    pytest.param((61, 47), [7, 5], 40, id="tiny-reads"),
    pytest.param((200, 333), [13, 333], 1000, id="row-blocks"),
    pytest.param((97, 130), [97, 3], 24, id="column-blocks"),
]


@pytest.mark.parametrize("shape, block, read_size", LAYOUTS)
@pytest.mark.parametrize("tree, alone", TREES)
def test_tree_has_the_bits_of_each_reduction_read_alone(tree, alone, shape, block, read_size):
    x = scattered(shape, 3)
    a = nuv.compact(x, params={"block_shape": block, "read_size": read_size})
    expected = alone(a, x)
    ctx = nuv.ReadContext()
    assert same_bits(tree(a).numpy(context=ctx), expected)
    assert same_bits(tree(a).numpy(context=ctx), expected)
    assert same_bits(nuv.compact(tree(a)).numpy(), expected)
    out = io.BytesIO()
    nuv.write_array(tree(a), out)
    assert same_bits(nuv.read_array(io.BytesIO(out.getvalue())).numpy(), expected)


def test_rows_of_the_tree_read_alone():
    x = scattered((120, 90), 4)
    a = nuv.compact(x, params={"block_shape": [11, 13], "read_size": 64})
    z = (a - a.mean(axis=0)) / a.std(axis=0)
    expected = (x - a.mean(axis=0).numpy()) / a.std(axis=0).numpy()
    for rows in [np.s_[5:6], np.s_[7:50], np.s_[:, 80:]]:
        assert same_bits(z.numpy(rows), expected[rows])


# (steps, rows, columns), block shape, read size: blocks several steps deep
# and cut across the rows, read in many chunks.
STEP_LAYOUTS = [
    pytest.param((24, 30, 20), [4, 10, 20], 512, id="row-cut-blocks"),
    pytest.param((17, 12, 18), [3, 12, 6], 256, id="column-cut-blocks"),
]


@pytest.mark.parametrize("dtype", ["float32", "int16", "uint8"])
@pytest.mark.parametrize("shape, block, read_size", STEP_LAYOUTS)
def test_per_step_normalisation_matches_numpy(dtype, shape, block, read_size):
    """Each step less its mean, over its standard deviation: NumPy's values,
    and the same bits read again in the same context."""
    rng = np.random.default_rng(6)
    x = rng.integers(0, 200, size=shape).astype(dtype)
    a = nuv.compact(x, params={"block_shape": block, "read_size": read_size})
    mean = nuv.mean(a, axis=(1, 2), keepdims=True)
    std = nuv.std(a, axis=(1, 2), keepdims=True)
    ctx = nuv.ReadContext()
    got = ((a - mean) / std).numpy(context=ctx)
    wide = x.astype(np.float64)
    np.testing.assert_allclose(got, (wide - wide.mean(axis=(1, 2), keepdims=True))
                               / wide.std(axis=(1, 2), keepdims=True), rtol=1e-12)
    assert same_bits(((a - mean) / std).numpy(context=ctx), got)


@pytest.mark.parametrize("dtype", ["uint16", "int16", "float32"])
@pytest.mark.parametrize("fold", [nuv.max, nuv.min])
@pytest.mark.parametrize("shape, block, read_size", STEP_LAYOUTS[:1] + [
    pytest.param((9, 16, 36), [9, 4, 12], 128, id="whole-time-blocks")])
def test_extreme_over_time_of_a_binned_mean_matches_numpy(dtype, fold, shape, block, read_size):
    """A maximum or minimum along time of 2x2 block means: integer values keep
    every mean exact, so NumPy's values to the bit."""
    rng = np.random.default_rng(7)
    x = rng.integers(0, 1000, size=shape).astype(dtype)
    a = nuv.compact(x, params={"block_shape": block, "read_size": read_size})
    t, rows, cols = shape
    binned = nuv.mean(nuv.reshape(a, [t, rows // 2, 2, cols // 2, 2]), axis=(2, 4))
    expected = getattr(np, fold.__name__)(
        x.reshape(t, rows // 2, 2, cols // 2, 2).mean(axis=(2, 4), dtype=np.float64), axis=0)
    assert same_bits(fold(binned, axis=0).numpy(), expected)


# (years, months, rows, columns), block shape, read size: many parts of the
# climatology asked for, each again for every year.
ANOMALY_LAYOUTS = [
    pytest.param((8, 12, 21, 33), [3, 5, 4, 7], 256, id="odd-blocks"),
    pytest.param((4, 6, 40, 50), [1, 1, 40, 50], 4096, id="scene-blocks"),
]


@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "int32"])
@pytest.mark.parametrize("shape, block, read_size", ANOMALY_LAYOUTS)
def test_anomaly_from_a_nested_climatology_matches_numpy(dtype, shape, block, read_size):
    """An anomaly from a climatology computed in the tree (a nested reduction
    read in many parts) has NumPy's values read whole, in a region, compacted,
    written, reshaped and summed. Integer values and a power-of-two count of
    years keep every mean and difference exact."""
    rng = np.random.default_rng(5)
    x = rng.integers(-300, 300, size=shape).astype(dtype)
    years, months, rows, cols = shape
    nd = nuv.compact(x.reshape(years * months, rows, cols),
                     params={"block_shape": [block[0] * block[1]] + block[2:],
                             "read_size": read_size})
    r4 = nd.reshape(list(shape))
    clim = nuv.mean(r4, axis=0)
    anom = r4 - nuv.broadcast(nuv.insert_axis(clim, 0), r4.shape)
    expected = x - x.mean(axis=0, dtype=np.float64)[None]
    ctx = nuv.ReadContext()
    assert np.array_equal(anom.numpy(context=ctx), expected)
    region = np.s_[1:, :, 3:rows - 2, :]
    assert np.array_equal(anom.numpy(region), expected[region])
    assert np.array_equal(nuv.compact(anom).numpy(), expected)
    out = io.BytesIO()
    nuv.write_array(anom, out)
    assert np.array_equal(nuv.read_array(io.BytesIO(out.getvalue())).numpy(), expected)
    assert np.array_equal(nuv.sum(anom, axis=0).numpy(), expected.sum(axis=0))
    flat = anom.reshape([years * months, rows, cols])
    assert np.array_equal(nuv.sum(flat, axis=0).numpy(), expected.reshape(-1, rows, cols).sum(0))


@pytest.mark.parametrize("dtype", ["float32", "int16"])
@pytest.mark.parametrize("shape, block, read_size", ANOMALY_LAYOUTS + [
    pytest.param((4, 5, 70, 90), [2, 5, 64, 90], 1 << 16, id="five-months"),
])
def test_reductions_of_an_anomaly_from_memory_read_transposed(dtype, shape, block, read_size):
    """Reductions of an anomaly from a climatology held in memory, read
    transposed and through a step over the transpose: the sums are NumPy's,
    and every transposed read has the bits of the plain read transposed."""
    rng = np.random.default_rng(6)
    x = rng.integers(-300, 300, size=shape).astype(dtype)
    r4 = nuv.compact(x, params={"block_shape": block, "read_size": read_size})
    clim = nuv.asarray(x.mean(axis=0, dtype=np.float64))
    anom = r4 - nuv.broadcast(nuv.insert_axis(clim, 0), r4.shape)
    expected = (x - x.mean(axis=0, dtype=np.float64)[None]).sum(axis=0)
    s = nuv.sum(anom, axis=0)
    assert np.array_equal(s.T.numpy(), expected.T)
    assert np.array_equal((s.T * 2.0).numpy(), expected.T * 2.0)
    assert np.array_equal(nuv.permute_axes(s, [1, 0, 2]).numpy(), expected.transpose(1, 0, 2))
    for reduced in [nuv.std(anom, axis=0), nuv.max(anom, axis=0)]:
        plain = reduced.numpy()
        assert same_bits(reduced.T.numpy(), plain.T)
        assert same_bits((reduced.T - 1.0).numpy(), plain.T - 1.0)
