"""Shared dtype tables and helpers for the nuv tests."""

import struct
import sys
import threading

import numpy as np

import nuv

# The 14 scalar element types and their text forms.
SCALAR_DTYPES = [
    ("int8", "i8"),
    ("int16", "i16"),
    ("int32", "i32"),
    ("int64", "i64"),
    ("uint8", "u8"),
    ("uint16", "u16"),
    ("uint32", "u32"),
    ("uint64", "u64"),
    ("float16", "f16"),
    ("float32", "f32"),
    ("float64", "f64"),
    ("complex64", "Complex<f32>"),
    ("complex128", "Complex<f64>"),
    ("bool", "bool"),
]


def random_array(dtype, shape, seed=0):
    """Values covering the whole bit range of the type (NaNs included for floats)."""
    dtype = np.dtype(dtype)
    rng = np.random.default_rng(seed)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=shape).astype(bool)
    raw = rng.integers(0, 256, size=(*shape, dtype.itemsize), dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def same_bits(a, b):
    """Bit-exact equality (NaN payloads included)."""
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def odd_layouts(a):
    """The same values as NumPy memory, compressed in small odd blocks read a few
    items at a time (so reads end in partial chunks), and compressed with the
    defaults."""
    yield a
    block = small_block(a.shape, [3, 5, 7, 2])
    yield nuv.compact(a, params={"block_shape": block, "read_size": 3 * a.dtype.itemsize})
    yield nuv.compact(a)


def read_in_pieces(array):
    """An Array's values read back through odd-sized regions, as recompacting it in
    small odd blocks does, next to one whole read."""
    block = small_block(array.shape, [5, 3, 2, 3])
    return nuv.compact(array, params={"block_shape": block}).numpy()


def small_block(shape, extents):
    """A block shape of the given extents that fits `shape` (None for no axes)."""
    return [max(min(e, n), 1) for e, n in zip(extents, shape)] or None


def assert_gil_released(jobs):
    """Each job of the {name: callable} map runs without holding the GIL."""
    # With a huge switch interval a thread gives up the GIL only when it
    # blocks or releases it explicitly: the main thread can observe the worker
    # mid-job only if the job runs without the GIL.
    # A job that holds the GIL never lets it run, so a few tries cannot pass it
    # by chance; they spare a busy machine's scheduler waking the main thread
    # only once a short job has ended.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        for name, job in jobs.items():
            for _ in range(5):
                started, state = threading.Event(), {"done": False}

                def work():
                    started.set()
                    job()
                    state["done"] = True

                worker = threading.Thread(target=work)
                worker.start()
                started.wait()
                seen_mid_job = not state["done"]
                worker.join()
                assert state["done"]
                if seen_mid_job:
                    break
            assert seen_mid_job, name
    finally:
        sys.setswitchinterval(interval)


# An archive's section descriptor: (locations_offset, locations_len, data_offset, data_len).
DESCRIPTOR = struct.Struct("<4Q")


def varint(data, at):
    """The varint at `at` and the offset after it."""
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def descriptor_at(data):
    """Offset of the section descriptor: after the magic and three messages."""
    at = 4
    for _ in range(3):
        length, at = varint(data, at)
        at += length
    return at


def sections(data):
    """(locations_offset, locations_len, data_offset, data_len)."""
    return DESCRIPTOR.unpack_from(data, descriptor_at(data))


def archive_block_shape(data):
    """The block shape an archive's ArrayHeader records (field 2, packed varints)."""
    length, at = varint(data, 4)
    length, at = varint(data, at + length)
    end, block = at + length, []
    while at < end:
        key, at = varint(data, at)
        size, at = varint(data, at)
        stop = at + size
        while at < stop:
            value, at = varint(data, at)
            if key >> 3 == 2:
                block.append(value)
    return block


def stored_blocks(data):
    locations_offset, locations_len, data_offset, _ = sections(data)
    blocks = []
    for entry in range(locations_len // 24):
        o0, o1, l0, l1 = struct.unpack_from("<QQII", data, locations_offset + 24 * entry)
        blocks += [data[data_offset + o0:data_offset + o0 + l0],
                   data[data_offset + o1:data_offset + o1 + l1]]
    return blocks
