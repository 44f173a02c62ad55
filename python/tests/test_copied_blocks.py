"""Writing and compacting an already compressed array: blocks copied through
unchanged give exactly the bytes that decoding and re-encoding give; other
settings, archive sources and corrupt blocks are re-encoded (or refused) as
before."""

import io

import numpy as np
import pytest

import nuv
from conftest import random_array, same_bits


def archive_bytes(array, prefix=b"", **kwargs):
    buffer = io.BytesIO()
    buffer.write(prefix)
    nuv.write_array(array, buffer, **kwargs)
    return buffer.getvalue()


def reencoded(a):
    """The same array behind a lazy view: its blocks are decoded and encoded again."""
    return nuv.squeeze(nuv.unsqueeze(a, 0), 0)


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
