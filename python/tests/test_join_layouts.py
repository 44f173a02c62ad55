"""Block layouts of joins written with default params: subsets by runs and by
one-item slices get blocks near the default size that follow the source's
blocks on the other axes; joins of whole blocks keep them; a caller's
block_shape is kept exactly; archives written with the old sliver layouts read
as before."""

import io
import pathlib

import numpy as np
import pytest

import nuv
from conftest import archive_block_shape, random_array, same_bits

GOLDEN = pathlib.Path(__file__).parent / "golden"


def archive_bytes(array, **kwargs):
    buffer = io.BytesIO()
    nuv.write_array(array, buffer, **kwargs)
    return buffer.getvalue()


def archived(x, params=None):
    """x written to an archive and read back: blocks the file fixes, as in a workflow."""
    return nuv.read_array(io.BytesIO(archive_bytes(nuv.compact(x, params=params))))


def default_block_bytes(shape, dtype):
    block = archive_block_shape(archive_bytes(nuv.asarray(np.zeros(shape, dtype))))
    return int(np.prod(block)) * np.dtype(dtype).itemsize


def window(ndim, axis, index):
    out = [slice(None)] * ndim
    out[axis] = index
    return tuple(out)


def runs(keep):
    breaks = np.flatnonzero(np.diff(keep) != 1) + 1
    return [(int(keep[a]), int(keep[b - 1]) + 1)
            for a, b in zip(np.r_[0, breaks], np.r_[breaks, len(keep)])]


def by_runs(a, keep, axis):
    return nuv.concatenate([nuv.slice(a, window(a.ndim, axis, slice(lo, hi)))
                            for lo, hi in runs(keep)], axis)


def by_items(a, keep, axis):
    return nuv.stack([nuv.slice(a, window(a.ndim, axis, int(i))) for i in keep], axis)


SUBSETS = [
    # dtype, source shape, axis, how the subset is built
    ("int8", (300, 5000), 1, by_runs),
    ("int8", (300, 5000), 1, by_items),
    ("float32", (3000, 400), 0, by_runs),
    ("float32", (6000, 600), 0, by_items),
    ("int16", (12, 200, 90), 2, by_runs),
    ("int16", (12, 200, 90), 1, by_items),
    ("float64", (700, 300), 1, by_items),
    ("uint16", (40, 64, 64), 0, by_items),
]


@pytest.mark.parametrize("source_kind", ["archived", "compacted"])
@pytest.mark.parametrize("dtype, shape, axis, subset", SUBSETS,
                         ids=lambda v: getattr(v, "__name__", str(v)))
def test_a_subset_written_with_default_params_gets_default_sized_blocks(
        dtype, shape, axis, subset, source_kind):
    # The subsets wrote slivers one kept run wide (2.9x the source's
    # bytes) and stacks of blocks ten times the default size.
    x = np.random.default_rng(1).poisson(2.0, size=shape).astype(dtype)
    a = archived(x) if source_kind == "archived" else nuv.compact(x)
    keep = np.flatnonzero(np.random.default_rng(2).random(shape[axis]) < 0.9)
    view = subset(a, keep, axis)
    expected = np.take(x, keep, axis=axis)
    default = default_block_bytes(expected.shape, dtype)
    for data in [archive_bytes(view), archive_bytes(nuv.compact(view))]:
        block = archive_block_shape(data)
        assert default / 4 <= np.prod(block) * x.itemsize <= 2 * default, block
        assert np.array_equal(nuv.read_array(io.BytesIO(data)).numpy(), expected)
    if source_kind == "archived":
        # Blocks follow the source's on the axes the subset keeps whole.
        source_block = archive_block_shape(archive_bytes(a))
        kept = [b for k, b in enumerate(source_block) if k != axis]
        written = archive_block_shape(archive_bytes(view))
        assert [b for k, b in enumerate(written) if k != axis] == kept


@pytest.mark.parametrize("block", [[4, 3], [300, 1], [1, 4000], [17, 40]])
@pytest.mark.parametrize("subset", [by_runs, by_items], ids=lambda f: f.__name__)
def test_a_callers_block_shape_is_kept(block, subset):
    x = random_array("int16", (300, 5000), seed=3)
    keep = np.flatnonzero(np.random.default_rng(4).random(5000) < 0.9)
    view = subset(archived(x), keep, 1)
    data = archive_bytes(view, params={"block_shape": block})
    assert archive_block_shape(data) == block
    assert same_bits(nuv.read_array(io.BytesIO(data)).numpy(), x[:, keep])


@pytest.mark.parametrize("cuts, block", [
    ([0, 64, 128, 200], [32, 7, 9]),
    ([0, 50, 117], [25, 21, 3]),
    ([0, 6, 10], [2, 4, 9]),      # small given blocks, whole in their part
])
def test_a_join_of_parts_in_whole_blocks_keeps_them(cuts, block):
    x = random_array("complex64", (cuts[-1], 21, 9), seed=5)
    parts = [archived(x[lo:hi], {"block_shape": block}) for lo, hi in zip(cuts, cuts[1:])]
    data = archive_bytes(nuv.concatenate(parts, 0))
    assert archive_block_shape(data) == block
    assert same_bits(nuv.read_array(io.BytesIO(data)).numpy(), x)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_a_stack_of_large_blocks_gets_one_item_per_block_along_the_new_axis(axis):
    # The inserted axis once took a whole source block's bytes as its budget.
    inputs = [np.full((400, 1024), i, np.float64) for i in range(6)]
    block = [200, 1024]  # 1.6 MiB, more than twice the default
    data = archive_bytes(nuv.stack([archived(v, {"block_shape": block}) for v in inputs], axis))
    expected = block[:axis] + [1] + block[axis:]
    assert archive_block_shape(data) == expected
    assert np.array_equal(nuv.read_array(io.BytesIO(data)).numpy(), np.stack(inputs, axis))


def test_an_archive_written_with_sliver_blocks_reads_as_before():
    # Written by an earlier build: a join of columns 0:3, 5:40 and 41:60 of
    # an archive in blocks of (8, 32), stored in the first part's (8, 3).
    data = (GOLDEN / "join_of_slivers.nuv").read_bytes()
    x = (np.arange(16 * 60, dtype=np.int16).reshape(16, 60) * 7) % 23
    expected = np.concatenate([x[:, 0:3], x[:, 5:40], x[:, 41:60]], 1)
    old = nuv.read_array(io.BytesIO(data))
    assert archive_block_shape(data) == [8, 3]
    assert np.array_equal(old.numpy(), expected)
    assert np.array_equal(old.numpy(np.s_[3:9, 2:50]), expected[3:9, 2:50])
    assert archive_bytes(old) == data
