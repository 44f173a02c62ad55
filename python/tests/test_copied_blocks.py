"""Writing and compacting an already compressed array: blocks copied through
unchanged give exactly the bytes that decoding and re-encoding give; other
settings, archive sources and corrupt blocks are re-encoded (or refused) as
before; archive sources keep the file's block shape and filters."""

import io

import numpy as np
import pytest

import nuv
from conftest import descriptor_at, random_array, same_bits, stored_blocks


def archive_bytes(array, prefix=b"", **kwargs):
    buffer = io.BytesIO()
    buffer.write(prefix)
    nuv.write_array(array, buffer, **kwargs)
    return buffer.getvalue()


def layout(data):
    """An archive's headers and its blocks by number. The order blocks lie in
    follows the source's read chunks, which follow the machine's L1 size."""
    return data[:descriptor_at(data)], stored_blocks(data)


def reencoded(a):
    """The same values through an element-wise node, with the array's own settings: its blocks
    are decoded and encoded again (views that only move whole blocks copy them)."""
    everywhere = nuv.broadcast(np.ones((1,) * a.ndim, bool), list(a.shape))
    return nuv.where(everywhere, a, a)


def smooth(dtype, shape):
    """Compressible values, so that settings change the encoded bytes."""
    values = np.arange(int(np.prod(shape))).reshape(shape) % 251
    return values.astype(dtype)


CASES = [
    # dtype, shape, params of the source
    ("float64", (1000, 777), {"block_shape": [64, 100]}),
    ("int32", (5, 7), {"block_shape": [2, 4]}),
    ("uint8", (9, 10, 11), {"block_shape": [4, 3, 5], "filters": []}),
    ("float32", (300, 40), {"block_shape": [32, 40], "compression_level": 9,
                            "filters": ["bit-shuffle"]}),
    ("complex128", (50, 3), {"filters": ["byte-shuffle", "bit-shuffle"]}),
    ("bool", (129,), {"block_shape": [16], "compression_level": 0}),
    ("int16", (), None),
    ("float64", (0, 5), None),
    ("float64", (4000,), None),
]


@pytest.fixture(params=CASES, ids=lambda c: f"{c[0]}-{'x'.join(map(str, c[1])) or 'scalar'}")
def source(request):
    dtype, shape, params = request.param
    x = random_array(dtype, shape, seed=5)
    return x, nuv.compact(x, params=params)


def test_write_array_gives_the_bytes_of_reencoding(source):
    x, a = source
    data = archive_bytes(a)
    assert data == archive_bytes(reencoded(a))
    back = nuv.read_array(io.BytesIO(data))
    assert same_bits(back.numpy(), x)


def test_compact_gives_the_blocks_of_reencoding(source):
    x, a = source
    copy = nuv.compact(a)
    assert copy.shape == a.shape and copy.dtype == a.dtype
    assert same_bits(copy.numpy(), x)
    assert archive_bytes(copy) == archive_bytes(nuv.compact(reencoded(a)))


def test_appended_archives_match_at_any_offset(tmp_path, source):
    _, a = source
    paths = []
    for name, array in [("copied", a), ("reencoded", reencoded(a))]:
        path = tmp_path / f"{name}.nuv"
        path.write_bytes(b"abc")  # an archive that starts off the 8-byte grid
        for _ in range(2):
            nuv.write_array(array, path, append=True)
        paths.append(path)
    assert paths[0].read_bytes() == paths[1].read_bytes()
    assert archive_bytes(a, prefix=b"xyzzy") == archive_bytes(reencoded(a), prefix=b"xyzzy")


JOINS = {
    # name: parts of x along axis 0, the blocks along it
    "halves on a block edge": ([0, 64, 128], 32),
    "three parts, the last ending in part of a block": ([0, 32, 96, 140], 32),
    "halves off the block edges": ([0, 50, 117], 32),
    "one part": ([0, 117], 20),
}


@pytest.mark.parametrize("dtype", ["float32", "int16", "complex128"])
@pytest.mark.parametrize("join", JOINS.values(), ids=JOINS.keys())
def test_joins_and_slices_of_compacted_parts_give_the_bytes_of_reencoding(dtype, join):
    # A join or a slice that places whole stored blocks where the written array's blocks lie
    # copies them; the bytes are those of encoding the values again, edge blocks included.
    cuts, rows = join
    x = random_array(dtype, (cuts[-1], 21, 9), seed=7)
    params = {"block_shape": [rows, 8, 9]}
    parts = [nuv.compact(x[lo:hi], params=params) for lo, hi in zip(cuts, cuts[1:])]
    joined = nuv.concatenate(parts, 0)
    assert archive_bytes(joined) == archive_bytes(reencoded(joined))
    assert archive_bytes(nuv.compact(joined)) == archive_bytes(nuv.compact(reencoded(joined)))
    assert same_bits(nuv.read_array(io.BytesIO(archive_bytes(joined))).numpy(), x)
    a = nuv.compact(x, params=params)
    for window in [np.s_[rows:], np.s_[rows:2 * rows, 8:], np.s_[1:]]:
        view = nuv.slice(a, window)
        assert archive_bytes(view) == archive_bytes(reencoded(view)), window
        assert same_bits(nuv.read_array(io.BytesIO(archive_bytes(view))).numpy(), x[window])


def test_a_join_of_archived_parts_is_reencoded(tmp_path):
    # Blocks read from an archive are never copied: its level and padding are unknown.
    x = smooth("float64", (128, 40))
    params = {"block_shape": [32, 40]}
    paths = []
    for i, part in enumerate([x[:64], x[64:]]):
        paths.append(tmp_path / f"part{i}.nuv")
        nuv.write_array(nuv.compact(part, params={**params, "compression_level": 9}), paths[-1])
    joined = nuv.concatenate([nuv.read_array(p) for p in paths], 0)
    assert archive_bytes(joined) == archive_bytes(nuv.compact(x, params=params))


@pytest.mark.parametrize("params", [
    {"compression_level": 9},
    {"filters": ["bit-shuffle"]},
    {"filters": []},
    {"block_shape": [64, 50]},
    {"block_shape": [50, 64]},
    {"block_shape": [64, 64], "compression_level": 3, "filters": ["byte-shuffle"]},
], ids=str)
def test_other_settings_are_reencoded(params):
    x = smooth("float32", (200, 130))
    a = nuv.compact(x, params={"block_shape": [64, 64]})
    data = archive_bytes(a, params=params)
    assert data == archive_bytes(reencoded(a), params=params)
    copy = nuv.compact(a, params=params)
    assert archive_bytes(copy) == archive_bytes(nuv.compact(reencoded(a), params=params))
    assert same_bits(copy.numpy(), x)
    assert same_bits(nuv.read_array(io.BytesIO(data)).numpy(), x)


@pytest.mark.parametrize("mmap", [False, True], ids=["owned", "mapped"])
def test_archive_sources_are_reencoded(tmp_path, mmap):
    # An archive records neither the level nor its padding: its blocks are not
    # known to be what this build would encode, so they are never copied.
    x = smooth("float64", (300, 200))
    path = tmp_path / "level9.nuv"
    nuv.write_array(nuv.compact(x, params={"block_shape": [64, 64], "compression_level": 9}),
                    path)
    back = nuv.read_array(path, mmap=mmap)
    data = archive_bytes(back)
    assert data == archive_bytes(reencoded(back))
    assert data != path.read_bytes()
    assert data == archive_bytes(nuv.compact(x, params={"block_shape": [64, 64]}))
    copy = nuv.compact(back)
    assert same_bits(copy.numpy(), x)
    # Once compacted in this process, the blocks are its own and copy through.
    assert archive_bytes(copy) == data


VIEWS = {
    "whole": lambda a: a,
    "permuted": lambda a: nuv.permute_axes(a, [2, 0, 1]),
    "sliced": lambda a: nuv.slice(a, np.s_[3:40, :, 1:]),
    "flipped-transposed": lambda a: nuv.flip(a, 1).T,
}


@pytest.mark.parametrize("mmap", [False, True], ids=["owned", "mapped"])
@pytest.mark.parametrize("filters", [["bit-shuffle"], ["byte-shuffle", "bit-shuffle"], [],
                                     ["byte-shuffle"]], ids=str)
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_archive_sources_keep_their_blocks_and_filters(tmp_path, mmap, filters, view):
    # The file records its block shape and filters but not its level: a read
    # array, and views of it, write and compact as the same array compacted
    # with those settings at the default level does.
    x = smooth("int32", (45, 7, 13))
    params = {"block_shape": [11, 3, 5], "filters": filters}
    path = tmp_path / "a.nuv"
    nuv.write_array(nuv.compact(x, params={**params, "compression_level": 9}), path)
    back = nuv.read_array(path, mmap=mmap)
    same = nuv.compact(x, params=params)
    assert archive_bytes(view(back)) == archive_bytes(view(same))
    copy = nuv.compact(view(back))
    assert archive_bytes(copy) == archive_bytes(nuv.compact(view(same)))
    assert same_bits(copy.numpy(), view(nuv.asarray(x)).numpy())


@pytest.mark.parametrize("source", ["given", "archived", "chosen"])
def test_a_view_keeps_given_blocks_and_chooses_its_own_again(source):
    # The rule for the block layout of a view (docs/numpy.md).
    x = smooth("float32", (40, 30, 12))
    given = {"block_shape": [11, 7, 5]}
    if source == "chosen":
        a = nuv.compact(x)
    else:
        a = nuv.compact(x, params=given)
    if source == "archived":
        a = nuv.read_array(io.BytesIO(archive_bytes(a)))
    moved = np.ascontiguousarray(x.transpose(2, 0, 1))
    blocks = {"block_shape": [5, 11, 7]} if source != "chosen" else None
    assert layout(archive_bytes(nuv.permute_axes(a, [2, 0, 1]))) == layout(
        archive_bytes(nuv.asarray(moved), params=blocks))


@pytest.mark.parametrize("given", [{"compression_level": 1}, {"filters": ["bit-shuffle"]},
                                   {"compression_level": 5, "filters": []}], ids=str)
@pytest.mark.parametrize("where", ["read", "write"])
def test_a_codec_given_replaces_the_files(given, where):
    # The codec settings are one: naming any of them sets the others to their
    # defaults, on reading as on writing, as for an array compacted in memory.
    x = smooth("float32", (60, 50))
    blocks = {"block_shape": [16, 25]}
    data = archive_bytes(nuv.compact(x, params={**blocks, "filters": ["bit-shuffle",
                                                                      "byte-shuffle"]}))
    if where == "read":
        written = archive_bytes(nuv.read_array(io.BytesIO(data), params=given))
    else:
        written = archive_bytes(nuv.read_array(io.BytesIO(data)), params=given)
    assert written == archive_bytes(nuv.compact(x, params={**blocks, **given}))


@pytest.mark.parametrize("mmap", [False, True], ids=["owned", "mapped"])
def test_a_corrupt_archive_block_is_refused_as_before(tmp_path, mmap):
    x = random_array("float64", (64, 64), seed=2)
    data = bytearray(archive_bytes(nuv.compact(x, params={"block_shape": [64, 64]})))
    data[data.index(b"\x28\xb5\x2f\xfd")] ^= 0xFF  # the block's zstd frame magic
    path = tmp_path / "corrupt.nuv"
    path.write_bytes(bytes(data))
    back = nuv.read_array(path, mmap=mmap)
    with pytest.raises(RuntimeError) as expected:
        back.numpy()
    for write in (lambda: archive_bytes(back), lambda: nuv.compact(back)):
        with pytest.raises(RuntimeError) as raised:
            write()
        assert str(raised.value) == str(expected.value)
