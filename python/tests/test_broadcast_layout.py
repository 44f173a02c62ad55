"""Block layouts of broadcasts and of the element-wise trees over them, and
allocation failures that say what they tried to allocate."""

import io

import numpy as np
import pytest

import nuv
from conftest import same_bits


def archive_bytes(array, **kwargs):
    buffer = io.BytesIO()
    nuv.write_array(array, buffer, **kwargs)
    return buffer.getvalue()


# Sources of one element: a NumPy scalar, a 0-d array seen as (1,), a (1,)
# array compressed in blocks of one item, and a (1, 1) compressed array.
ONE_ELEMENT = [
    pytest.param(lambda: np.float64(3.0), (2**22,), id="numpy-scalar"),
    pytest.param(lambda: nuv.asarray(np.float64(3.0)).reshape([1]), (2**22,), id="0d-as-1"),
    pytest.param(lambda: nuv.compact(np.array([3.0]), params={"block_shape": [1]}), (2**22,),
                 id="fixed-1"),
    pytest.param(lambda: nuv.compact(np.full((1, 1), 3.0)), (1500, 2100), id="2d"),
]


@pytest.mark.parametrize("source, shape", ONE_ELEMENT)
def test_broadcast_of_one_element_takes_the_default_layout_of_its_shape(source, shape):
    src = source()
    if isinstance(src, np.floating):
        b = nuv.broadcast(nuv.asarray(src).reshape([1] * len(shape)), list(shape))
    else:
        b = nuv.broadcast(src, list(shape))
    full = np.full(shape, 3.0)
    # The same blocks as the same values compacted from NumPy.
    assert archive_bytes(b) == archive_bytes(nuv.compact(full))
    assert archive_bytes(nuv.compact(b)) == archive_bytes(nuv.compact(full))
    assert same_bits(b.numpy(), full)


X = np.random.default_rng(5).standard_normal((300, 170))


def x_in_blocks():
    return nuv.compact(X, params={"block_shape": [37, 23]})


# (tree with a broadcast first, the same values with the stored array first)
TREES = [
    pytest.param(lambda x: nuv.broadcast(nuv.asarray(np.float64(3.0)).reshape([1, 1]), [300, 170])
                 + x, lambda x: x + 3.0, id="broadcast-scalar"),
    pytest.param(lambda x: nuv.asarray(np.float64(3.0)) + x, lambda x: x + 3.0, id="0d-operand"),
    pytest.param(lambda x: nuv.asarray(X[:1]) * x, lambda x: x * nuv.asarray(X[:1]), id="row"),
    pytest.param(lambda x: nuv.minimum(nuv.asarray(X[:, :1]), x),
                 lambda x: nuv.minimum(x, nuv.asarray(X[:, :1])), id="column"),
    pytest.param(lambda x: nuv.where(x > 0.0, nuv.asarray(np.float64(1.0)).reshape([1, 1])
                                     .broadcast([300, 170]), x),
                 lambda x: nuv.where(x > 0.0, x * 0.0 + 1.0, x), id="where"),
]


@pytest.mark.parametrize("tree, stored_first", TREES)
def test_element_wise_tree_takes_the_layout_of_an_operand_that_is_not_a_broadcast(tree, stored_first):
    x = x_in_blocks()
    values = stored_first(x).numpy()
    assert same_bits(tree(x).numpy(), values)
    # x's blocks, whichever operand comes first.
    in_x_blocks = archive_bytes(nuv.compact(values, params={"block_shape": [37, 23]}))
    assert archive_bytes(tree(x)) == in_x_blocks
    assert archive_bytes(nuv.compact(tree(x))) == in_x_blocks


def test_two_broadcasts_take_the_first_layout():
    a = nuv.broadcast(nuv.compact(np.array([[2.0]])), [300, 170])
    b = nuv.asarray(X[:1])
    assert archive_bytes(a + b) == archive_bytes(nuv.compact(np.broadcast_to(2.0 + X[:1], X.shape)))


@pytest.mark.parametrize("write", [
    pytest.param(lambda b: nuv.write_array(b, io.BytesIO(), params={"block_shape": [32]}),
                 id="write_array"),
    pytest.param(lambda b: nuv.compact(b, params={"block_shape": [32]}), id="compact"),
])
def test_an_allocation_failure_names_its_size_and_purpose(write):
    b = nuv.broadcast(np.array([1.0]), [2**62])
    # 2^57 blocks: half as many 24-byte entries.
    with pytest.raises(MemoryError, match=f"^failed to allocate {2**56 * 24} bytes for the block table$"):
        write(b)
