"""Archives under failure: writes by path that fail leave nothing behind, the
writer refuses what the reader would, header fields are never narrowed, no
declared size drives an allocation, read errors say where they happened, and
damaged archives (every truncation, flipped bits) fail cleanly or read true."""

import io
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nuv
from conftest import DESCRIPTOR, descriptor_at, random_array, same_bits, sections, stored_blocks



def archive_bytes(array, **kwargs):
    buffer = io.BytesIO()
    nuv.write_array(array, buffer, **kwargs)
    return buffer.getvalue()


def message(body):
    """A length-prefixed header message (bodies here stay below 128 bytes)."""
    assert len(body) < 128
    return bytes([len(body)]) + body


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def packed(field, values):
    body = b"".join(varint(v) for v in values)
    return bytes([field << 3 | 2]) + message(body)


def hand_made(shape, block, table_header, blocks):
    """An archive from its parts, laid out as the writer lays it out at 0."""
    head = (b"nuv1" + message(b"\x08\x02\x10\x80\x80\x0c")
            + message(packed(1, shape) + packed(2, block)) + message(table_header))
    locations_at = (len(head) + 32 + 7) // 8 * 8
    entries, body = b"", b""
    for i in range(0, len(blocks), 2):
        pair = blocks[i:i + 2] + [b""]
        entries += struct.pack("<QQII", len(body), len(body) + len(pair[0]),
                               len(pair[0]), len(pair[1]))
        body += pair[0] + pair[1]
    descriptor = DESCRIPTOR.pack(locations_at, len(entries), locations_at + len(entries), len(body))
    padding = bytes(locations_at - len(head) - 32)
    return head + descriptor + padding + entries + body


def listing(directory):
    return {name: (directory / name).read_bytes() for name in os.listdir(directory)}


def nested_dtype(levels, leaf="<f4"):
    dtype = np.dtype(leaf)
    for _ in range(levels):
        dtype = np.dtype([("f", dtype)])
    return dtype


def with_block_length(data, index, length):
    """The archive with one block's stored length replaced."""
    locations_offset = sections(data)[0]
    damaged = bytearray(data)
    struct.pack_into("<I", damaged, locations_offset + 24 * (index // 2) + 16 + 4 * (index % 2),
                     length)
    return bytes(damaged)


# ---- a failed write by path leaves nothing behind


def failing_sources():
    x = random_array("int32", (64, 50), seed=6)
    dividing = nuv.asarray(x) // nuv.asarray(np.where(np.arange(64) < 40, 1, 0)[:, None])
    # A compressed source whose fourth block (of eight) no longer decodes.
    good = archive_bytes(nuv.asarray(x), params={"block_shape": [8, 50]})
    corrupted = nuv.read_array(io.BytesIO(with_block_length(good, 4, 0)), validation="minimal")
    return {
        "params": (nuv.asarray(x), {"block_shape": [0, 5]}, RuntimeError,
                   "block_shape [0, 5] is invalid for array shape [64, 50]"),
        "params ndim": (nuv.asarray(x), {"block_shape": [8]}, RuntimeError,
                        "ndim does not match block_shape length: expected 2, got 1"),
        "integer division by zero half-way": (dividing, {"block_shape": [8, 50]}, RuntimeError,
                                              None),
        "corrupted compressed source": (corrupted, {"block_shape": [8, 50]}, RuntimeError,
                                        "Failed to decompress data with Zstd: "),
        "dtype the reader refuses": (nuv.asarray(np.zeros(5, nested_dtype(33))), None,
                                     ValueError, "struct dtype nested 33 levels deep"),
    }


FAILING = failing_sources()


@pytest.mark.parametrize("existing", [None, "target", "other"],
                         ids=["new file", "append to existing", "append creating"])
@pytest.mark.parametrize("case", FAILING.values(), ids=FAILING.keys())
def test_a_failed_write_by_path_leaves_the_directory_as_it_was(tmp_path, case, existing):
    source, params, exception, text = case
    path = tmp_path / "target.nuv"
    other = tmp_path / "other.nuv"
    first = nuv.asarray(np.arange(7.0))
    nuv.write_array(first, other)
    if existing == "target":
        nuv.write_array(first, path)
    before = listing(tmp_path)
    append = existing is not None
    with pytest.raises(exception) as info:
        nuv.write_array(source, path, params=params, append=append)
    assert type(info.value) is exception
    if text is not None:
        assert str(info.value).startswith(text)
    assert listing(tmp_path) == before
    # Nothing is in the way of a good write afterwards.
    start = os.path.getsize(path) if path.exists() else 0
    nuv.write_array(first, path, append=append)
    assert same_bits(nuv.read_array(path, offset=start).numpy(), first.numpy())


def test_a_failed_write_keeps_appended_archives_before_it(tmp_path):
    path = tmp_path / "many.nuv"
    x, y = np.arange(10.0), np.arange(5, dtype=np.uint8)
    nuv.write_array(nuv.asarray(x), path)
    nuv.write_array(nuv.asarray(y), path, append=True)
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        nuv.write_array(nuv.asarray(np.arange(1, 100)) // 0, path, append=True)
    assert path.read_bytes() == before


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_failed_clean_up_is_a_note_on_the_original_error():
    # Every write to /dev/full fails, and it cannot be cut back either.
    with pytest.raises(RuntimeError) as info:
        nuv.write_array(nuv.asarray(np.arange(10.0)), "/dev/full", append=True)
    assert str(info.value).startswith("IO error: No space left on device")
    assert notes(info.value) == [
        "while writing the archive file '/dev/full'",
        "could not cut '/dev/full' back to its old length of 0 bytes: "
        "Invalid argument (os error 22)"]


# ---- the writer never writes what the reader refuses


@pytest.mark.parametrize("leaf", ["<f4", ("<f8", (2, 3))], ids=["scalar", "inner shape"])
def test_struct_nesting_limit_is_the_readers(tmp_path, leaf):
    deepest = nested_dtype(32, leaf)
    x = np.zeros(4, deepest)
    back = nuv.read_array(io.BytesIO(archive_bytes(nuv.asarray(x))))
    assert back.dtype == deepest
    too_deep = nuv.asarray(np.zeros(4, nested_dtype(33, leaf)))
    buffer = io.BytesIO()
    with pytest.raises(ValueError) as info:
        nuv.write_array(too_deep, buffer)
    assert str(info.value) == ("struct dtype nested 33 levels deep cannot be archived "
                               "(depth limit 32)")
    assert buffer.getvalue() == b""
    with pytest.raises(ValueError):
        too_deep.write_to(tmp_path / "deep.nuv")
    assert os.listdir(tmp_path) == []


F64 = b"\x0a\x04\x08\x0b\x10\x01\x20\x08\x28\x08"


@pytest.mark.parametrize("shape, block, text", [
    ([2**29], [2**29], "block_shape [536870912] with item size 8 gives blocks of 2^32 bytes or more"),
    ([2**62, 8], [3, 8], None),
], ids=["4 GiB blocks", "item count past 64 bits"])
def test_sizes_the_reader_refuses_are_not_written(tmp_path, shape, block, text):
    source = nuv.broadcast(nuv.asarray(np.zeros((1,) * len(shape))), shape)
    buffer = io.BytesIO()
    with pytest.raises(RuntimeError) as written:
        nuv.write_array(source, buffer, params={"block_shape": block})
    assert buffer.getvalue() == b""
    with pytest.raises(RuntimeError) as info:
        source.write_to(tmp_path / "big.nuv", params={"block_shape": block})
    assert str(info.value) == str(written.value)
    assert os.listdir(tmp_path) == []
    # The same geometry written by hand is refused on reading.
    nblocks = 1
    for extent, b in zip(shape, block):
        nblocks *= -(-extent // b)
    items_per_block = int(np.prod(block))
    nitems = nblocks * items_per_block % 2**64
    table = (b"\x0a" + message(F64) + b"\x10" + varint(nitems) + b"\x18" + varint(items_per_block)
             + b"\x22\x02\x0a\x00\x3a\x00")
    with pytest.raises(RuntimeError) as read:
        nuv.read_array(io.BytesIO(hand_made(shape, block, table, [b""])))
    if text is None:
        assert str(written.value).endswith("blocks is too large for an archive")
        assert str(read.value).endswith(f"with block shape {block} has too many items")
    else:
        assert str(written.value) == str(read.value) == text


# ---- no header field is narrowed


@pytest.mark.parametrize("validation", ["strict", "minimal"])
def test_header_fields_of_2_to_the_32_are_refused_not_cut(validation):
    frame = stored_blocks(archive_bytes(nuv.asarray(np.arange(4, dtype=np.uint8)),
                                        params={"block_shape": [4], "filters": []}))[0]
    u8 = b"\x0a\x0a\x0a\x04\x08\x05\x10\x01\x20\x01\x28\x01"
    tail = b"\x22\x02\x0a\x00\x3a\x00"
    good = hand_made([4], [4], u8 + b"\x10\x04\x18\x04" + tail, [frame])
    assert nuv.read_array(io.BytesIO(good), validation=validation).numpy().tolist() == [0, 1, 2, 3]
    cases = [
        (hand_made([4], [2**32 + 4], u8 + b"\x10\x04\x18\x04" + tail, [frame]),
         "array block_shape[0] = 4294967300 does not fit 32 bits"),
        (hand_made([4], [4], u8 + b"\x10\x04\x18" + varint(2**32 + 4) + tail, [frame]),
         "block_size 4294967300 does not fit 32 bits"),
    ]
    for data, text in cases:
        with pytest.raises(RuntimeError) as info:
            nuv.read_array(io.BytesIO(data), validation=validation)
        assert str(info.value) == text


# ---- a declared size drives no allocation


def four_gib_archive():
    """Under 200 bytes declaring one block of 65536 f64 items with inner shape 8190
    (4,293,918,720 bytes), whose frame holds 16 bytes."""
    frame = stored_blocks(archive_bytes(nuv.asarray(np.arange(16, dtype=np.uint8)),
                                        params={"block_shape": [16], "filters": []}))[0]
    dtype = b"\x0a\x04\x08\x0b\x10\x01\x1a\x02\xfe\x3f\x20\xf0\xff\x03\x28\x08"
    table = (b"\x0a" + message(dtype) + b"\x10\x80\x80\x04\x18\x80\x80\x04"
             + b"\x22\x02\x0a\x00\x3a\x00")
    return hand_made([65536], [65536], table, [frame])


def test_a_frame_must_back_the_declared_block_size_before_any_buffer(tmp_path):
    path = tmp_path / "small.nuv"
    path.write_bytes(four_gib_archive())
    assert os.path.getsize(path) < 200
    # Under an address-space limit below 4 GiB, a buffer taken for the block
    # would be a MemoryError; the frame is looked at first.
    script = textwrap.dedent(f"""
        import resource, nuv
        a = nuv.read_array({str(path)!r}, mmap=True)
        assert a.shape == (65536,)
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        for index in (0, slice(3, 9)):
            try:
                a[index]
            except RuntimeError as e:
                print(e)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Failed to decompress data with Zstd: decoded 16 bytes, expected 4293918720"] * 2


@pytest.mark.parametrize("replace, text", [
    (lambda frame: b"", "Failed to decompress data with Zstd: invalid frame header"),
    (lambda frame: frame[:3], "Failed to decompress data with Zstd: invalid frame header"),
    # Frame header descriptor without the content-size flag: the size is unknown.
    (lambda frame: frame[:4] + bytes([frame[4] & 0x1F]) + frame[6:],
     "Failed to decompress data with Zstd: frame content size unknown"),
])
def test_frames_that_do_not_declare_the_block_size(replace, text):
    x = np.arange(64, dtype=np.uint8)
    data = archive_bytes(nuv.asarray(x), params={"block_shape": [64], "filters": []})
    frame = stored_blocks(data)[0]
    damaged = data[:len(data) - len(frame)] + replace(frame)
    damaged = with_block_length(damaged, 0, len(replace(frame)))
    patched = bytearray(damaged)
    struct.pack_into("<Q", patched, descriptor_at(damaged) + 24, len(replace(frame)))
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(io.BytesIO(bytes(patched)))[5]
    assert str(info.value) == text


# ---- read errors name the file and the offset


def notes(exception):
    return getattr(exception, "__notes__", [])


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes need Python 3.11")
@pytest.mark.parametrize("how", ["path", "mmap", "file-like"])
def test_read_errors_keep_their_text_and_note_where(tmp_path, how):
    data = archive_bytes(nuv.asarray(random_array("float64", (2000,), seed=1)))
    truncated = len(data) - 100
    foreign = b"hell" + data[4:]

    def read(content, name):
        path = tmp_path / name
        path.write_bytes(content)
        if how == "file-like":
            return nuv.read_array(io.BytesIO(content))
        return nuv.read_array(path, mmap=how == "mmap")

    with pytest.raises(RuntimeError) as info:
        read(foreign, "foreign.nuv")
    assert str(info.value) == "invalid nuv file: invalid header magic [104, 101, 108, 108]"
    where = ("from <_io.BytesIO object" if how == "file-like"
             else f"file {str(tmp_path / 'foreign.nuv')!r}")
    [what, place] = notes(info.value)
    assert what.startswith("This is not a nuv archive: its first bytes are b'hell'")
    assert where in place and "at byte offset 4" in place

    # A path knows its length and finds the data section past it; a stream
    # runs short where the file ends.
    with pytest.raises(RuntimeError) as info:
        read(data[:truncated], "truncated.nuv")
    data_starts = sections(data)[2]
    if how == "file-like":
        assert str(info.value) == "IO error: failed to fill whole buffer"
        assert f"at byte offset {truncated} " in notes(info.value)[0]
    else:
        assert str(info.value) == "section is out of archive bounds"
        [what, place] = notes(info.value)
        assert what.startswith("The archive is truncated: a section ends at byte ")
        assert what.endswith(f"and only {truncated} bytes are there.")
        assert "truncated.nuv" in place
        assert f"at byte offset {descriptor_at(data) + 32}" in place
    assert data_starts < truncated


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes need Python 3.11")
def test_a_stream_that_ends_before_its_data_is_noted_where_it_ended():
    data = archive_bytes(nuv.asarray(np.arange(100.0)))
    data_offset = sections(data)[2]
    end = descriptor_at(data) + 32 + 3  # the descriptor whole, the data section not begun
    assert end < data_offset
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(io.BytesIO(data[:end]))
    assert str(info.value) == "IO error: failed to fill whole buffer"
    assert notes(info.value)[0].endswith(f" at byte offset {end} (from where it started)")


# ---- blocks that fail to decode later name their archive


DAMAGED_BLOCK = 3
PREFIX = b"\x00" * 16  # the archive starts past the file's start (8-aligned, for mmap)


@pytest.fixture(scope="module")
def damaged_archive():
    """An archive of 3 x 2 blocks whose block 3 has a broken frame header, the
    NumPy values, and the block's byte offset inside the archive."""
    x = random_array("float32", (21, 13), seed=4)
    data = bytearray(archive_bytes(nuv.asarray(x), params={"block_shape": [8, 8]}))
    locations_offset, _, data_offset, _ = sections(bytes(data))
    stored = struct.unpack_from("<Q", data, locations_offset + 24 * (DAMAGED_BLOCK // 2)
                                + 8 * (DAMAGED_BLOCK % 2))[0]
    data[data_offset + stored:data_offset + stored + 4] = b"\x00" * 4
    return bytes(data), x, data_offset + stored


def read_damaged(how, tmp_path, data, name="damaged.nuv"):
    """The damaged archive read by path, mapped or from a stream, placed after
    PREFIX; with the text that names it and the offset its notes count from."""
    path = tmp_path / name
    path.write_bytes(PREFIX + data)
    if how == "file-like":
        stream = io.BytesIO(PREFIX + data)
        stream.seek(len(PREFIX))
        return nuv.read_array(stream), f"an archive from {stream!r}", 0
    array = nuv.read_array(path, offset=len(PREFIX), mmap=how == "mmap")
    return array, f"the archive file {str(path)!r}", len(PREFIX)


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes need Python 3.11")
@pytest.mark.parametrize("how", ["path", "mmap", "file-like"])
@pytest.mark.parametrize("use", [
    lambda a: a.numpy(),
    lambda a: nuv.sum(a, 0).numpy(),
    lambda a: nuv.compact(a),
    lambda a: nuv.write_array(a, io.BytesIO()),
    lambda a: (a * 2 + 1).numpy(),
], ids=["numpy", "sum", "compact", "write_array", "tree"])
def test_a_block_that_fails_to_decode_names_its_archive(tmp_path, damaged_archive, how, use):
    data, x, block_at = damaged_archive
    a, name, start = read_damaged(how, tmp_path, data)
    with pytest.raises(RuntimeError) as info:
        use(a)
    assert str(info.value) == "Failed to decompress data with Zstd: invalid frame header"
    suffix = " (from where it started)" if how == "file-like" else ""
    assert notes(info.value) == [
        f"while decoding block {DAMAGED_BLOCK} of {name} at byte offset {start + block_at}{suffix}"]
    # Blocks that decode are read as ever.
    np.testing.assert_array_equal(a[:8, :], x[:8, :])


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes need Python 3.11")
def test_in_a_tree_over_several_archives_the_damaged_one_is_named(tmp_path, damaged_archive):
    data, x, _ = damaged_archive
    sound = tmp_path / "sound.nuv"
    nuv.write_array(nuv.asarray(x), sound, params={"block_shape": [8, 8]})
    damaged, name, _ = read_damaged("path", tmp_path, data)
    with pytest.raises(RuntimeError) as info:
        (nuv.read_array(sound) - damaged).numpy()
    assert len(notes(info.value)) == 1 and name in notes(info.value)[0]
    # Other failures over blocks held in memory name no archive: the one note
    # is what to do about the zero divisor.
    counts = nuv.compact(np.arange(12, dtype=np.int32))
    with pytest.raises(RuntimeError) as info:
        nuv.compact(counts // nuv.compact(np.zeros(12, np.int32)))
    assert str(info.value) == "attempt to divide by zero"
    assert notes(info.value) == ["Replace zero divisors before dividing, as in a // (d + (d == 0)), "
                                 "which divides by 1 where d is 0."]


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes need Python 3.11")
def test_a_block_location_left_unchecked_is_noted_when_decoded(tmp_path, damaged_archive):
    data, _, _ = damaged_archive
    damaged = with_block_length(data, 5, 2**32 - 1)
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(io.BytesIO(damaged), validation="minimal")[16:, 8:]  # block 5 alone
    assert str(info.value) == "invalid block location: an (offset, len) pair is out of bounds"
    assert notes(info.value)[0].startswith("while decoding block 5 of an archive from <_io.BytesIO")


# ---- damaged archives: an error or the right data, never a crash


@pytest.fixture(scope="module")
def sample():
    x = random_array("float32", (21, 13), seed=9)
    params = {"block_shape": [8, 8], "filters": ["bit-shuffle", "byte-shuffle"]}
    return x, archive_bytes(nuv.asarray(x), params=params)


def read_every_way(tmp_path, content, x):
    """Reads by path, mapped and from BytesIO; each either fails with
    RuntimeError or OSError or gives x."""
    path = tmp_path / "damaged.nuv"
    path.write_bytes(content)
    for read in (lambda: nuv.read_array(path), lambda: nuv.read_array(path, mmap=True),
                 lambda: nuv.read_array(io.BytesIO(content)),
                 lambda: nuv.read_array(io.BytesIO(content), validation="minimal")):
        try:
            back = read()
            got = back.numpy()
        except (RuntimeError, OSError):
            continue
        assert back.dtype == x.dtype
        yield got


def test_every_truncation_fails_cleanly(tmp_path, sample):
    x, data = sample
    for n in range(len(data)):
        assert list(read_every_way(tmp_path, data[:n], x)) == [], n


def test_flipped_bits_fail_cleanly_or_read_true(tmp_path, sample):
    x, data = sample
    locations_offset, locations_len, data_offset, data_len = sections(data)
    padded = np.zeros((24, 16), x.dtype)
    padded[:21, :13] = x
    # The codec and filter fields, up to the body description: a flip there
    # may leave a valid header with another filter chain.
    codec_at = data.index(b"\x22\x02\x0a\x00", 0, locations_offset)
    chain = range(codec_at, data.index(b"\x3a\x00", codec_at))
    header_and_table = range(locations_offset + locations_len)
    data_sample = range(data_offset, data_offset + data_len, 7)
    wrong = set()
    for at in list(header_and_table) + list(data_sample):
        for bit in range(8):
            damaged = bytearray(data)
            damaged[at] ^= 1 << bit
            for got in read_every_way(tmp_path, bytes(damaged), x):
                # Nothing carries a checksum: a flip inside a block or in the
                # filter chain may decode to other values, and one in the
                # shape to another view of the same padded blocks.
                if not same_bits(got, padded[tuple(map(slice, got.shape))]):
                    wrong.add(at)
    assert not wrong - set(chain) - set(data_sample)
