"""read_array and write_array: paths and file-like objects, appended archives,
offset/len, memory maps, validation levels, and every error with its type."""

import io
import os
import pathlib
import struct

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, assert_gil_released, random_array, same_bits


def archive_bytes(array, **kwargs):
    buffer = io.BytesIO()
    nuv.write_array(array, buffer, **kwargs)
    return buffer.getvalue()


@pytest.fixture
def x():
    return random_array("float32", (37, 23), seed=3)


@pytest.mark.parametrize("dtype", [name for name, _ in SCALAR_DTYPES])
@pytest.mark.parametrize("shape", [(37, 23), (), (0, 5), (5, 1, 3)])
def test_round_trip_every_dtype_through_bytesio(dtype, shape):
    x = random_array(dtype, shape, seed=1)
    buffer = io.BytesIO()
    assert nuv.write_array(nuv.asarray(x), buffer) is None
    assert buffer.tell() == len(buffer.getvalue())
    buffer.seek(0)
    back = nuv.read_array(buffer)
    assert back.shape == x.shape and back.dtype == x.dtype
    assert same_bits(back.numpy(), x)


def test_struct_dtype_and_params(tmp_path):
    x = np.zeros(50, dtype=[("a", "<u1"), ("b", "<f8", (2,))])
    x["a"] = np.arange(50)
    x["b"] = np.arange(100.0).reshape(50, 2)
    path = tmp_path / "s.nuv"
    nuv.write_array(nuv.asarray(x), path,
                    params={"block_shape": [8], "filters": ["bit-shuffle"], "compression_level": 9})
    back = nuv.read_array(path)
    assert same_bits(back.numpy(), x)


@pytest.mark.parametrize("params", [None, {"block_shape": [8, 5]}, {"block_shape": [37, 23]}],
                         ids=["default", "small-blocks", "one-block"])
def test_copied_blocks_write_the_bytes_of_encoding(tmp_path, x, params):
    # A compressed array written at its own settings has its encoded blocks
    # copied (in runs, by path); the file must be the one encoding writes.
    compacted = nuv.compact(x, params=params)
    encoded = archive_bytes(nuv.asarray(x), params=params)
    assert archive_bytes(compacted) == encoded
    path = tmp_path / "copied.nuv"
    nuv.write_array(compacted, path)
    assert path.read_bytes() == encoded
    appended = tmp_path / "appended.nuv"
    appended.write_bytes(b"8 bytes.")  # keeps the 8-byte alignment of the table
    nuv.write_array(compacted, appended, append=True)
    assert appended.read_bytes() == b"8 bytes." + encoded


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("make_path", [str, pathlib.Path], ids=["str", "pathlike"])
def test_paths_owned_and_mapped(tmp_path, x, mmap, make_path):
    path = make_path(tmp_path / "a.nuv")
    nuv.write_array(nuv.compact(x), path, params={"block_shape": [8, 8]})
    back = nuv.read_array(path, mmap=mmap, validation="minimal")
    assert same_bits(back.numpy(), x)
    assert same_bits(back[3:20, 5:9], x[3:20, 5:9])


def test_mapped_array_outlives_the_file(tmp_path, x):
    path = tmp_path / "a.nuv"
    nuv.write_array(nuv.asarray(x), path)
    back = nuv.read_array(path, mmap=np.bool_(True))
    os.remove(path)
    assert same_bits(back.numpy(), x)


def test_exact_bytes_of_a_small_archive():
    data = archive_bytes(nuv.asarray(np.arange(10, dtype=np.float32)),
                         params={"block_shape": [4]})
    assert data[:45] == b"nuv1" + bytes.fromhex(
        "06 08 02 10 80 80 0c"
        "06 0a 01 0a 12 01 04"
        "1a 0a 0a 0a 04 08 0a 10 01 20 04 28 04 10 0c 18 04 22 02 0a 00 2a 02 0a 00 3a 00")
    locations_offset, locations_len, data_offset, data_len = struct.unpack_from("<4Q", data, 45)
    assert (locations_offset, locations_len, data_offset) == (80, 48, 128)
    assert data_len == len(data) - 128
    assert data[77:80] == bytes(3)


def test_append_to_path_and_read_each_section(tmp_path, x):
    path = tmp_path / "many.nuv"
    y = random_array("int16", (9, 4), seed=8)
    nuv.write_array(nuv.asarray(x), path)
    first_len = os.path.getsize(path)
    nuv.write_array(nuv.asarray(y), path, append=True)
    total = os.path.getsize(path)
    assert same_bits(nuv.read_array(path).numpy(), x)
    assert same_bits(nuv.read_array(path, len=first_len).numpy(), x)
    for mmap in (False, True):
        second = nuv.read_array(path, offset=first_len, len=total - first_len, mmap=mmap)
        assert same_bits(second.numpy(), y)
        assert same_bits(nuv.read_array(path, offset=first_len, mmap=mmap).numpy(), y)


def test_append_creates_a_missing_file(tmp_path, x):
    path = tmp_path / "new.nuv"
    nuv.write_array(nuv.asarray(x), path, append=True)
    assert same_bits(nuv.read_array(path).numpy(), x)


def test_existing_path_without_append_is_left_untouched(tmp_path, x):
    path = tmp_path / "a.nuv"
    nuv.write_array(nuv.asarray(x), path)
    before = path.read_bytes()
    with pytest.raises(FileExistsError):
        nuv.write_array(nuv.asarray(x[:3]), path)
    assert path.read_bytes() == before


def test_two_archives_in_one_stream():
    x, y = np.arange(12.0), np.arange(7, dtype=np.uint8)
    buffer = io.BytesIO()
    nuv.write_array(nuv.asarray(x), buffer)
    end = buffer.tell()
    nuv.write_array(nuv.asarray(y), buffer, append=True)  # ignored for file-likes
    buffer.seek(0)
    assert same_bits(nuv.read_array(buffer).numpy(), x)
    buffer.seek(end)
    assert same_bits(nuv.read_array(buffer).numpy(), y)
    buffer.seek(0)
    assert same_bits(nuv.read_array(buffer, len=end).numpy(), x)


def test_params_on_read_keep_the_files_blocks(tmp_path, x):
    path = tmp_path / "a.nuv"
    nuv.write_array(nuv.asarray(x), path, params={"block_shape": [8, 16]})
    back = nuv.read_array(path, params={"block_shape": [2, 2], "read_size": 4096})
    assert same_bits(back.numpy(), x)
    # Re-encoding inherits the file's block shape.
    assert same_bits(back.compact().numpy(), x)


@pytest.mark.parametrize("validation", [None, "strict", "minimal"])
def test_validation_values(x, validation):
    data = archive_bytes(nuv.asarray(x))
    assert same_bits(nuv.read_array(io.BytesIO(data), validation=validation).numpy(), x)


def corrupt_last_location(data):
    """Points the last block one byte past the end of the data section."""
    locations_offset, locations_len, _, data_len = struct.unpack_from("<4Q", data, 4 + 7 + 7 + 27)
    damaged = bytearray(data)
    struct.pack_into("<Q", damaged, locations_offset, data_len)
    struct.pack_into("<I", damaged, locations_offset + 16, 1)
    return bytes(damaged)


def test_strict_and_minimal_validation_of_block_locations():
    x = np.arange(10, dtype=np.float32)
    data = corrupt_last_location(archive_bytes(nuv.asarray(x), params={"block_shape": [4]}))
    message = "invalid block location: an (offset, len) pair is out of bounds"
    with pytest.raises(RuntimeError, match=r"^invalid block location: an \(offset, len\) pair"):
        nuv.read_array(io.BytesIO(data))
    lazy = nuv.read_array(io.BytesIO(data), validation="minimal")
    assert same_bits(lazy[4:10], x[4:10])
    with pytest.raises(RuntimeError) as info:
        lazy.numpy()
    assert str(info.value) == message


# ---- errors


class Reader:
    """A minimal file-like reader over bytes, with hooks to misbehave."""

    def __init__(self, data, read_result=None, seek_returns_none=False):
        self.inner = io.BytesIO(data)
        self.read_result = read_result
        self.seek_returns_none = seek_returns_none
        self.requests = []

    def read(self, n):
        self.requests.append(n)
        if self.read_result is not None:
            return self.read_result(self.inner, n)
        return self.inner.read(n)

    def seek(self, offset, whence=0):
        position = self.inner.seek(offset, whence)
        return None if self.seek_returns_none else position

    def tell(self):
        return self.inner.tell()


class Writer:
    def __init__(self, with_flush=True, write_result=None):
        self.inner = io.BytesIO()
        self.flushes = 0
        self.write_result = write_result
        self.sizes = []
        if with_flush:
            self.flush = self._flush

    def write(self, view):
        assert isinstance(view, memoryview) and view.readonly
        self.sizes.append(len(view))
        self.inner.write(view)
        if self.write_result is not None:
            return self.write_result(view)
        return len(view)

    def seek(self, offset, whence=0):
        return self.inner.seek(offset, whence)

    def tell(self):
        return self.inner.tell()

    def _flush(self):
        self.flushes += 1


KEEPERS = {
    "bytes copy": lambda view: bytes(view),
    "the view": lambda view: view,
    "a slice": lambda view: view[1:],
    "numpy over it": lambda view: np.frombuffer(view, dtype=np.uint8),
    "slice of a slice": lambda view: view[1:][::2],
}


@pytest.mark.parametrize("keep", KEEPERS.values(), ids=KEEPERS.keys())
def test_a_writer_keeping_what_it_was_given_never_sees_reused_memory(keep):
    # Large blocks go to write() directly, small ones through the buffer.
    x = random_array("float64", (300, 40), seed=4)
    kept = []

    class Keeper(Writer):
        def write(self, view):
            n = super().write(view)
            kept.append((keep(view), bytes(view)))
            return n

    writer = Keeper()
    nuv.write_array(nuv.asarray(x), writer, params={"block_shape": [100, 40]})
    assert writer.inner.getvalue() == archive_bytes(nuv.asarray(x), params={"block_shape": [100, 40]})
    nuv.compact(x).numpy()  # reuses freed memory if anything still aliased it
    for held, snapshot in kept:
        if keep is KEEPERS["the view"]:
            with pytest.raises(ValueError, match="released memoryview"):
                bytes(held)
        else:
            assert bytes(held) == bytes(keep(memoryview(snapshot)))


def test_file_like_adapters_accept_the_protocol_variants(x):
    # write() may return None; flush() is called twice on success.
    writer = Writer(with_flush=True, write_result=lambda view: None)
    nuv.write_array(nuv.asarray(x), writer)
    assert writer.flushes == 2
    data = writer.inner.getvalue()
    assert data == archive_bytes(nuv.asarray(x))
    # Writes go through an 8192-byte buffer, not one call per header.
    assert len(writer.sizes) <= 6
    no_flush = Writer(with_flush=False)
    nuv.write_array(nuv.asarray(x), no_flush)
    assert no_flush.inner.getvalue() == data
    # read() may give bytearray or a sequence of ints; seek() may give None.
    for convert in (bytearray, list, tuple):
        reader = Reader(data, read_result=lambda inner, n, c=convert: c(inner.read(n)),
                        seek_returns_none=True)
        assert same_bits(nuv.read_array(reader, mmap=False).numpy(), x)
    # Reads fill the buffer, never one call per header byte.
    reader = Reader(data)
    nuv.read_array(reader)
    assert reader.requests and all(n >= 8192 for n in reader.requests)


def test_a_read_returning_none_is_end_of_file():
    reader = Reader(b"nuv1", read_result=lambda inner, n: None)
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(reader)
    assert str(info.value) == "IO error: failed to fill whole buffer"


def raising(exception):
    def method(*args):
        raise exception
    return method


@pytest.mark.parametrize("method", ["read", "seek"])
def test_exceptions_of_a_reader_become_io_errors(method):
    # Larger than the read buffer, so that moving to the sections seeks.
    x = random_array("float64", (20000,), seed=2)
    reader = Reader(archive_bytes(nuv.asarray(x)))
    setattr(reader, method, raising(ValueError("closed file")))
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(reader)
    assert str(info.value) == "IO error: ValueError: closed file"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("result, text", [
    (lambda inner, n: b"x" * (n + 1), "IO error: read() returned more bytes than requested"),
    (lambda inner, n: "nuv1", "IO error: TypeError: read() returned str, expected bytes"),
    (lambda inner, n: [300], "IO error: ValueError: byte must be in range(0, 256)"),
    (lambda inner, n: 5, "IO error: TypeError: object of type 'int' has no len()"),
])
def test_bad_read_results(result, text):
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(Reader(b"nuv1", read_result=result))
    assert str(info.value) == text


@pytest.mark.parametrize("result, text", [
    (lambda view: len(view) + 1, "IO error: write() reported more bytes than it was given"),
    (lambda view: 0, "IO error: failed to write the buffered data"),
    (lambda view: -1, "IO error: OverflowError: can't convert negative int to unsigned"),
])
def test_bad_write_results(x, result, text):
    with pytest.raises(RuntimeError) as info:
        nuv.write_array(nuv.asarray(x), Writer(write_result=result))
    assert str(info.value) == text


def test_a_large_block_written_directly_reports_a_zero_write():
    big = np.random.default_rng(0).integers(0, 2**63, size=5000, dtype=np.uint64)
    writer = Writer(write_result=lambda view: 0 if len(view) > 8192 else len(view))
    with pytest.raises(RuntimeError) as info:
        nuv.write_array(nuv.asarray(big), writer, params={"block_shape": [5000]})
    assert str(info.value) == "IO error: failed to write whole buffer"


def test_exceptions_of_a_writer(x):
    writer = Writer()
    writer.write = raising(KeyError("gone"))
    with pytest.raises(RuntimeError) as info:
        nuv.write_array(nuv.asarray(x), writer)
    assert str(info.value) == "IO error: KeyError: 'gone'"
    # The writer's own flush fails as an IO error; the entry point's second
    # flush as OSError with the same text.
    for failing_call, exception in ((1, RuntimeError), (2, OSError)):
        failing = Writer()

        def flush(failing=failing, failing_call=failing_call):
            failing.flushes += 1
            if failing.flushes == failing_call:
                raise ValueError("closed file")

        failing.flush = flush
        with pytest.raises(exception) as info:
            nuv.write_array(nuv.asarray(x), failing)
        assert type(info.value) is exception
        assert "ValueError: closed file" in str(info.value)


def test_argument_errors(tmp_path, x):
    a = nuv.asarray(x)
    cases = [
        (lambda: nuv.read_array(b"a.nuv"), TypeError,
         "Expected a file path or a file-like object with a 'read' method"),
        (lambda: nuv.read_array(42), TypeError,
         "Expected a file path or a file-like object with a 'read' method"),
        (lambda: nuv.write_array(a, b"a.nuv"), TypeError,
         "Expected a file path or a file-like object with a 'write' method"),
        (lambda: nuv.read_array(type("R", (), {"read": 1, "tell": 1})()), TypeError,
         "Object must have a 'seek' method"),
        (lambda: nuv.read_array(type("R", (), {"read": 1, "seek": 1})()), TypeError,
         "Object must have a 'tell' method"),
        (lambda: nuv.write_array(a, type("W", (), {"write": 1, "seek": 1})()), TypeError,
         "Object must have a 'tell' method"),
        (lambda: nuv.read_array(io.BytesIO(), validation="Strict"), ValueError,
         "invalid validation value: 'Strict'"),
        (lambda: nuv.read_array(io.BytesIO(), offset=0), ValueError,
         "offset is not supported for file-like readers"),
        (lambda: nuv.read_array(io.BytesIO(), mmap=True), ValueError,
         "mmap=True is not supported for file-like readers"),
        (lambda: nuv.write_array(x, io.BytesIO()), TypeError,
         "argument 'array' must be Array, not numpy.ndarray"),
        (lambda: nuv.read_array(io.BytesIO(), offset=-1), OverflowError, None),
        (lambda: nuv.read_array(io.BytesIO(), len=2**64), OverflowError, None),
        (lambda: nuv.read_array(io.BytesIO(), mmap=1), TypeError, None),
        (lambda: nuv.read_array(io.BytesIO(), validation=1), TypeError, None),
        (lambda: nuv.read_array(io.BytesIO(), params=[]), TypeError, None),
        (lambda: nuv.write_array(a, io.BytesIO(), context=1), TypeError, None),
        (lambda: nuv.read_array("a\0b"), ValueError, "embedded null byte"),
        (lambda: nuv.read_array(io.BytesIO(), params={"nope": 1}), TypeError, None),
    ]
    for call, exception, text in cases:
        with pytest.raises(exception) as info:
            call()
        assert type(info.value) is exception
        if text is not None:
            assert str(info.value) == text


def test_an_attribute_lookup_error_propagates():
    class Broken:
        @property
        def read(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        nuv.read_array(Broken())


def test_validation_is_checked_after_params_and_before_opening(tmp_path):
    with pytest.raises(TypeError):
        nuv.read_array(tmp_path / "missing.nuv", params={"nope": 1}, validation="Strict")
    with pytest.raises(ValueError, match="invalid validation value: 'Strict'"):
        nuv.read_array(tmp_path / "missing.nuv", validation="Strict")


def test_os_errors_by_path(tmp_path, x):
    missing = tmp_path / "missing.nuv"
    with pytest.raises(FileNotFoundError):
        nuv.read_array(missing)
    with pytest.raises(RuntimeError, match=r"^IO error: No such file or directory"):
        nuv.read_array(missing, len=100)
    with pytest.raises(FileNotFoundError):
        nuv.write_array(nuv.asarray(x), tmp_path / "no" / "dir.nuv")
    with pytest.raises(IsADirectoryError):
        nuv.write_array(nuv.asarray(x), tmp_path, append=True)


def test_offset_at_and_past_the_end(tmp_path, x):
    path = tmp_path / "a.nuv"
    nuv.write_array(nuv.asarray(x), path)
    size = os.path.getsize(path)
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(path, offset=size)
    assert str(info.value) == "nuv file too short: length=0"
    with pytest.raises(ValueError) as info:
        nuv.read_array(path, offset=size + 1)
    assert str(info.value) == "offset is out of bounds"


def test_malformed_archives_raise_runtime_errors(tmp_path, x):
    data = archive_bytes(nuv.asarray(x))
    with pytest.raises(RuntimeError, match=r"^invalid nuv file: invalid header magic \[97, 98"):
        nuv.read_array(io.BytesIO(b"abcd" + data[4:]))
    for n in range(0, len(data), 7):
        with pytest.raises(RuntimeError):
            nuv.read_array(io.BytesIO(data[:n]))


def test_context_is_used_and_released(tmp_path, x):
    ctx = nuv.ReadContext()
    nuv.write_array(nuv.compact(x), io.BytesIO(), context=ctx)
    nuv.write_array(nuv.compact(x), tmp_path / "a.nuv", context=ctx)
    # A failing write releases the context too.
    with pytest.raises(FileExistsError):
        nuv.write_array(nuv.compact(x), tmp_path / "a.nuv", context=ctx)
    nuv.write_array(nuv.compact(x), io.BytesIO(), context=ctx)


def test_a_writer_cannot_reenter_its_own_context(x):
    ctx = nuv.ReadContext()
    a = nuv.asarray(x)
    seen = []

    class Reentering(Writer):
        def write(self, view):
            if not seen:
                try:
                    nuv.write_array(a, io.BytesIO(), context=ctx)
                except RuntimeError as e:
                    seen.append(str(e))
            return super().write(view)

    nuv.write_array(a, Reentering(), context=ctx)
    assert seen == ["ReadContext is already in use by this thread"]


def test_gil_is_released_for_paths(tmp_path):
    x = np.random.default_rng(5).normal(size=(2048, 1024))
    a = nuv.asarray(x)
    path = tmp_path / "big.nuv"
    jobs = {
        # Each try writes the file anew: write_array never overwrites one.
        "write": lambda: (path.unlink(missing_ok=True), nuv.write_array(a, path)),
        "read": lambda: nuv.read_array(path),
    }
    assert_gil_released(jobs)


@pytest.mark.skipif(not hasattr(nuv.Array, "write_to"), reason="Array.write_to not registered")
def test_write_to_method_matches_write_array(x):
    a = nuv.compact(x)
    buffer = io.BytesIO()
    assert a.write_to(buffer, params={"block_shape": [4, 4]}) is None
    assert buffer.getvalue() == archive_bytes(a, params={"block_shape": [4, 4]})
    assert nuv.Array.write_to.__text_signature__ == (
        "($self, path_or_writer, *, append=False, params=None, context=None)")
    assert nuv.read_array.__text_signature__ == (
        "(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)")
    assert nuv.write_array.__text_signature__ == (
        "(array, path_or_writer, *, append=False, params=None, context=None)")
