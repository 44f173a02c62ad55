"""asarray and compact: conversion of every kind of input, round trips of every
dtype and memory layout, the Array properties and text form."""

import enum
import gc
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import nuv
from conftest import SCALAR_DTYPES, random_array, same_bits

LAYOUTS = {
    "c-order": lambda x: x,
    "fortran": lambda x: np.asfortranarray(x),
    "strided": lambda x: x[::2, 1::3],
    "transposed-3d": lambda x: x.reshape(37, 23, 1).transpose(2, 1, 0),
    "broadcast": lambda x: np.broadcast_to(x[3], (50, 23)),
    "zero-extent": lambda x: x[:0],
    "zero-dim-struct-free": lambda x: x[5:6, 7],
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", [name for name, _ in SCALAR_DTYPES])
def test_round_trip_every_dtype_and_layout(dtype, layout):
    x = LAYOUTS[layout](random_array(dtype, (37, 23)))
    expected = np.ascontiguousarray(x)
    view = nuv.asarray(x)
    assert view.shape == x.shape
    assert same_bits(view.numpy(), expected)
    compacted = nuv.compact(x)
    assert compacted.shape == x.shape and compacted.dtype == x.dtype
    assert same_bits(compacted.numpy(), expected)


@pytest.mark.parametrize("dtype", ["uint8", "float32", "complex128", "bool"])
@pytest.mark.parametrize("block_shape", [[1, 1, 1], [4, 5, 6], [7, 64, 3], [19, 70, 11]])
def test_many_blocks_and_edge_padding(dtype, block_shape):
    x = random_array(dtype, (19, 70, 11), seed=3)
    a = nuv.compact(x, params={"block_shape": block_shape})
    assert same_bits(a.numpy(), x)
    assert same_bits(a[3:17, 60:, 2], x[3:17, 60:, 2])
    # Recompacting a compressed array with another layout decodes and re-encodes it.
    assert same_bits(nuv.compact(a, params={"block_shape": [5, 5, 5]}).numpy(), x)
    assert same_bits(a.compact().numpy(), x)


def test_large_array_read_in_chunks():
    x = np.random.default_rng(4).normal(size=(300, 700))
    a = nuv.compact(x, params={"read_size": 4096})
    assert same_bits(a.numpy(), x)
    assert same_bits(a[17:290, 5:699], x[17:290, 5:699])


def test_eight_dimensions_and_zero_dimensions():
    x = random_array("int16", (2, 1, 3, 1, 2, 2, 1, 3), seed=5)
    assert same_bits(nuv.asarray(x).numpy(), x)
    s = nuv.compact(np.float32(2.5))
    assert s.shape == () and s.numpy() == np.float32(2.5) and s.numpy().shape == ()


def test_compaction_of_eight_dimensions():
    # In a child process: a fault there must fail this test, not end the run.
    script = textwrap.dedent("""
        import numpy as np, nuv
        x = np.arange(2 * 3 * 2 * 2 * 3, dtype=np.int16).reshape(2, 1, 3, 1, 2, 2, 1, 3)
        assert np.array_equal(nuv.compact(x).numpy(), x)
        assert np.array_equal(nuv.compact(x, params={"block_shape": [1] * 8})[1, 0, 2], x[1, 0, 2])
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        (5, "int64", 5),
        (-2**63, "int64", -2**63),
        (2**63, "uint64", 2**63),
        (2**64 - 1, "uint64", 2**64 - 1),
        (True, "bool", True),
        (1.5, "float64", 1.5),
        (1 + 2j, "complex128", 1 + 2j),
        (Color.RED, "int64", 3),
        (np.int8(-3), "int8", -3),
        (np.uint16(65535), "uint16", 65535),
        (np.uint64(2**64 - 1), "uint64", 2**64 - 1),
        (np.float32(1.25), "float32", 1.25),
        (np.float64(2.5), "float64", 2.5),
        (np.complex64(1 - 2j), "complex64", 1 - 2j),
        (np.bool_(True), "bool", True),
        (np.array(7, dtype=np.int16), "int16", 7),
    ],
)
def test_scalars_become_constants_of_their_type(value, dtype, expected):
    a = nuv.asarray(value)
    assert a.shape == () and a.dtype == np.dtype(dtype)
    out = a.numpy()
    assert out.shape == () and out.dtype == np.dtype(dtype) and out.item() == expected


def test_float16_scalars_keep_their_bits():
    bits = np.concatenate([np.arange(0, 0x7C01, 3), np.arange(0x8000, 0xFC01, 5),
                           [0x0001, 0x03FF, 0x0400, 0x7BFF, 0x7C00, 0x8001, 0xFC00]])
    for b in bits.astype(np.uint16):
        h = b.view(np.float16)
        out = nuv.asarray(h).numpy()
        assert out.dtype == np.float16 and out.view(np.uint16) == b, hex(b)
    nan = nuv.asarray(np.uint16(0x7E01).view(np.float16)).numpy()
    assert np.isnan(nan)


@pytest.mark.parametrize("value", [2**64, -2**63 - 1, 10**30])
def test_integers_beyond_64_bits(value):
    with pytest.raises(OverflowError) as info:
        nuv.asarray(value)
    assert info.value.args == ("Integer value is too large to fit in 64 bits",)


def test_constant_versus_view():
    zero_dim = np.array(7, dtype=np.int16)
    one_element = np.array([7], dtype=np.int16)
    constant, view = nuv.asarray(zero_dim), nuv.asarray(one_element)
    zero_dim[()] = 8
    one_element[0] = 8
    assert constant.numpy() == 7  # a copy of the value
    assert view.numpy()[0] == 8  # reads the NumPy memory


def test_view_sees_later_changes_and_compact_does_not():
    x = np.arange(10.0)
    view, compacted = nuv.asarray(x), nuv.compact(x)
    x[2] = 99.0
    assert view[2] == 99.0
    assert compacted[2] == 2.0


@pytest.mark.parametrize(
    "value, dtype, shape",
    [([1, 2, 3], "int64", (3,)), ([[1.0, 2], [3, 4]], "float64", (2, 2)),
     ((True, False), "bool", (2,)), ([[1j]], "complex128", (1, 1)), ([], "float64", (0,))],
)
def test_nested_sequences(value, dtype, shape):
    a = nuv.asarray(value)
    assert a.dtype == np.dtype(dtype) and a.shape == shape
    assert same_bits(a.numpy(), np.asarray(value))


def test_asarray_of_an_array_is_itself():
    a = nuv.asarray([1, 2])
    assert nuv.asarray(a) is a


def unaligned_float64():
    return np.frombuffer(bytearray(8 * 4 + 1), dtype=np.float64, offset=1)


@pytest.mark.parametrize(
    "make, exception, message",
    [
        (lambda: np.arange(5)[::-1], OverflowError, "Negative strides are not supported"),
        (lambda: np.zeros((3, 4))[:, ::-1], OverflowError, "Negative strides are not supported"),
        (lambda: np.zeros((1,) * 9), ValueError,
         "Number of dimensions 9 exceeds the maximum supported 8"),
        (unaligned_float64, RuntimeError,
         "Data pointer or strides are not aligned to required alignment 8"),
        (lambda: np.zeros(4, dtype=[("a", "u1"), ("b", "<i4")])["b"], RuntimeError,
         "Data pointer or strides are not aligned to required alignment 4"),
        (lambda: "text", ValueError, "Unsupported dtype: dtype('<U4')"),
        (lambda: None, ValueError, "Unsupported dtype: dtype('O')"),
    ],
)
def test_refused_inputs(make, exception, message):
    for function in (nuv.asarray, nuv.compact):
        with pytest.raises(exception) as info:
            function(make())
        assert info.value.args == (message,)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.ascontiguousarray(np.flip(np.zeros((1, 3)), 0)),
        lambda: np.arange(12.0).reshape(1, 3, 1, 4)[::-1, :, ::-1],
        lambda: np.arange(6.0).reshape(2, 3)[:, 1:2][::-1][:1],
        lambda: np.lib.stride_tricks.as_strided(np.zeros(3), shape=(0, 3), strides=(-24, 8)),
    ],
)
def test_negative_strides_of_axes_up_to_length_one_are_harmless(make):
    x = make()
    assert min(x.strides) < 0
    a = nuv.asarray(x)
    assert same_bits(a.numpy(), np.ascontiguousarray(x))
    assert same_bits(nuv.compact(x).numpy(), np.ascontiguousarray(x))
    if x.size:
        x[(0,) * x.ndim] = 99.0
        assert a.numpy()[(0,) * x.ndim] == 99.0  # still a view of x's memory


def test_zero_strides_are_read_as_repeats():
    row = np.arange(6, dtype=np.int32)
    x = np.lib.stride_tricks.as_strided(row, shape=(4, 3, 6), strides=(0, 0, 4))
    assert same_bits(nuv.asarray(x).numpy(), np.ascontiguousarray(x))
    assert same_bits(nuv.compact(x).numpy(), np.ascontiguousarray(x))


@pytest.mark.parametrize(
    "shape, text, size",
    [((2, 3), "Array(shape=(2, 3), dtype=f32)", 6), ((4,), "Array(shape=(4), dtype=f32)", 4),
     ((), "Array(shape=(), dtype=f32)", 1), ((3, 0, 2), "Array(shape=(3, 0, 2), dtype=f32)", 0)],
)
def test_properties_and_text(shape, text, size):
    a = nuv.compact(np.zeros(shape, dtype=np.float32))
    assert str(a) == repr(a) == text
    assert a.shape == shape and a.ndim == len(shape) and a.size == size
    if shape:
        assert len(a) == shape[0]
    else:
        with pytest.raises(ValueError) as info:
            len(a)
        assert info.value.args == ("zero-dimensional array has no length",)


def test_zero_extent_reads():
    a = nuv.compact(np.zeros((3, 0, 2), dtype=np.uint16))
    out = a.numpy()
    assert out.shape == (3, 0, 2) and out.dtype == np.uint16
    assert a[1].shape == (0, 2)


def test_compact_argument_types():
    with pytest.raises(TypeError, match="params") as info:
        nuv.compact([1.0], params=[1])
    assert "while processing 'params'" in info.value.__notes__
    with pytest.raises(TypeError, match="context") as info:
        nuv.compact([1.0], context=5)
    assert "while processing 'context'" in info.value.__notes__
    # params is looked at before context
    with pytest.raises(TypeError, match="params"):
        nuv.compact([1.0], params=1, context=1)
    with pytest.raises(TypeError, match="context"):
        nuv.asarray([1.0]).compact(context=nuv.asarray([1]))


@pytest.mark.parametrize("dtype, text", [(np.float32, "f32"), ("f4", "f32"),
                                         (np.dtype("int32"), "i32")])
def test_compact_dtype_casts_first(dtype, text):
    packed = nuv.compact(np.arange(3, dtype=np.int32), dtype=dtype)
    assert str(packed) == f"Array(shape=(3), dtype={text})"
    assert same_bits(packed.numpy(), np.arange(3, dtype=np.dtype(dtype)))


def test_compact_dtype_that_numpy_refuses():
    with pytest.raises(TypeError, match="Cannot interpret '1' as a data type"):
        nuv.compact(np.arange(3, dtype=np.int32), dtype=1)


def test_compact_dtype_none_means_absent():
    x = np.arange(3, dtype=np.int32)
    assert same_bits(nuv.compact(x, dtype=None).numpy(), x)


# The cast comes after the argument types, the conversion of the array and
# the params dictionary.
@pytest.mark.parametrize(
    "kwargs, exception, message",
    [
        ({"array": [1], "params": [1]}, TypeError, None),
        ({"array": [1], "context": 5}, TypeError, None),
        ({"array": "text"}, ValueError, "Unsupported dtype: dtype('<U4')"),
        ({"array": [1], "params": {"zeta": 1}}, TypeError, "Unexpected array params kwargs: zeta"),
        ({"array": [1], "params": {"codec": "lz4"}}, ValueError, "Unsupported codec: lz4"),
        ({"array": [1], "params": {"compression_level": 20}}, RuntimeError,
         "Codec level must be between 0 and 19"),
    ],
)
def test_compact_dtype_checked_after_the_other_arguments(kwargs, exception, message):
    with pytest.raises(exception) as info:
        nuv.compact(dtype=np.float32, **kwargs)
    if message is not None:
        assert info.value.args == (message,)


def test_source_reference_released_after_compact():
    x = np.arange(1000.0)
    ref = weakref.ref(x)
    a = nuv.compact(x)
    del x
    gc.collect()
    assert ref() is None
    assert a[999] == 999.0


def test_view_keeps_numpy_memory_alive_and_fixed():
    x = np.arange(100.0)
    ref = weakref.ref(x)
    a = nuv.asarray(x)
    with pytest.raises(ValueError):
        x.resize(200)
    del x
    gc.collect()
    assert ref() is not None
    assert a[99] == 99.0
    del a
    gc.collect()
    assert ref() is None
