"""Reads of a transposed or reshaped compressed array in chunks that cut across
its blocks (compaction, write_array, element-wise trees, reductions) give
exactly the values, and the archive bytes, of the same reads of a plain copy,
on odd block shapes and read sizes. The arrays pass the decoded-block share of
one call, so these reads are grouped or staged."""

import io

import numpy as np
import pytest

import nuv
from conftest import same_bits

# (shape, block shape, read size): full-width row blocks, column blocks, odd tiles.
LAYOUTS = {
    "rows": ((600, 1100), [7, 1100], 49152),
    "columns": ((600, 1100), [600, 9], 49152),
    "tiles": ((600, 1100), [13, 37], 3000),
}


def source(layout, square=False):
    shape, block, read_size = LAYOUTS[layout]
    if square:
        shape = (shape[1], shape[1])
        block = [min(b, shape[1]) for b in block]
    x = np.random.default_rng(7).standard_normal(shape)
    return x, nuv.compact(x, params={"block_shape": block, "read_size": read_size})


def archive_bytes(array, params):
    out = io.BytesIO()
    nuv.write_array(array, out, params=params)
    return out.getvalue()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_compact_and_write_of_a_transpose_match_a_plain_copy(layout):
    x, a = source(layout)
    assert same_bits(nuv.compact(a.T).numpy(), x.T)
    params = {"block_shape": [5, 600], "read_size": 7000}
    plain = nuv.asarray(np.ascontiguousarray(x.T))
    assert same_bits(nuv.compact(a.T, params=params).numpy(), x.T)
    assert archive_bytes(a.T, params) == archive_bytes(plain, params)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_trees_with_a_transposed_operand_match_numpy(layout):
    x, a = source(layout, square=True)
    assert same_bits((a + a.T).numpy(), x + x.T)
    assert same_bits((a.T * 2.0 - a).numpy(), x.T * 2.0 - x)
    # A part of the tree reads the same values as the whole.
    assert same_bits((a + a.T)[100:900, 3:1000], (x + x.T)[100:900, 3:1000])


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("axis", [0, 1])
def test_reductions_of_a_reshape_match_a_plain_copy(layout, axis):
    x, a = source(layout)
    rows, cols = x.shape
    reshaped = x.reshape(rows * 2, cols // 2)
    got = nuv.sum(a.reshape([rows * 2, cols // 2]), axis=axis).numpy()
    assert same_bits(got, nuv.sum(nuv.asarray(reshaped), axis=axis).numpy())
    if axis == 0:
        # Sums fold left to right along the reduced axis.
        assert same_bits(got, np.cumsum(reshaped, axis=0)[-1])
    assert same_bits(nuv.mean(a.T, axis=axis).numpy(),
                     nuv.mean(nuv.asarray(np.ascontiguousarray(x.T)), axis=axis).numpy())


# (source shape, block shape, read size, reshaped shape): rows split in two and
# four, joined, and 3-d on either side.
RESHAPED_SUMS = [
    ((600, 1100), [7, 1100], 49152, (1200, 550)),
    ((600, 1100), [13, 37], 30000, (2400, 275)),
    ((600, 1100), [5, 1100], 100000, (300, 2200)),
    ((30, 40, 550), [3, 7, 550], 49152, (2400, 275)),
    ((600, 1100), [7, 1100], 49152, (200, 15, 220)),
]


@pytest.mark.parametrize("dtype", ["float64", "float32", "int32"])
@pytest.mark.parametrize("shape, block, read_size, reshaped", RESHAPED_SUMS)
def test_sums_along_rows_of_a_reshape_fold_in_row_order(dtype, shape, block, read_size, reshaped):
    rng = np.random.default_rng(11)
    x = (rng.standard_normal(shape) * 1000).astype(dtype)
    a = nuv.compact(x, params={"block_shape": block, "read_size": read_size})
    got = nuv.sum(a.reshape(list(reshaped)), axis=0).numpy()
    y = x.reshape(reshaped)
    assert same_bits(got, nuv.sum(nuv.asarray(y), axis=0).numpy())
    if dtype != "int32":
        # Row by row, left to right, as a plain sum of the reshaped rows.
        assert same_bits(got, np.cumsum(y, axis=0, dtype=got.dtype)[-1])
    assert same_bits(nuv.mean(a.reshape(list(reshaped)), axis=0).numpy(),
                     nuv.mean(nuv.asarray(y), axis=0).numpy())
