"""The params dictionary: accepted forms, every refusal with its exact text,
and the caller's dictionary left untouched."""

import copy

import numpy as np
import pytest

import nuv
from conftest import random_array, same_bits

X = random_array("float32", (19, 70), seed=11)

VALID = [
    None,
    {},
    {"codec": "zstd"},
    {"compression_level": 5},
    {"compression_level": 0},
    {"compression_level": np.uint8(19)},
    {"filters": []},
    {"filters": ["bit-shuffle", "byte-shuffle"]},
    {"filters": ("byte-shuffle",) * 4},
    {"block_shape": [8, 16]},
    {"block_shape": (np.int64(19), True)},
    {"block_shape": [8, 16], "block_shape_tag": ["fixed", "any"]},
    {"block_shape": [4, 4], "block_shape_tag": ["multiple-of", "multiple-of"]},
    {"block_shape_tag": ["any", "any"]},
    {"block_size": 4096},
    {"read_size": 1 << 20},
    {"block_shape": [5, 7], "block_shape_tag": ["fixed", "fixed"], "block_size": 512,
     "read_size": 1024, "codec": "zstd", "compression_level": 9, "filters": ["bit-shuffle"]},
]


@pytest.mark.parametrize("params", VALID)
def test_accepted_params_round_trip(params):
    before = copy.copy(params)
    a = nuv.compact(X, params=params)
    assert same_bits(a.numpy(), X)
    assert same_bits(a.compact(params=params).numpy(), X)
    assert params == before


SEQ = "TypeError: expected a sequence, not str"


class HugeLength:
    """Claims an absurd length but has no items."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        raise IndexError(i)


ERRORS = [
    ({"block_shape": "64"}, TypeError, f"block_shape must be of type Vec<u32>: {SEQ}"),
    ({"block_shape": 64}, TypeError,
     "block_shape must be of type Vec<u32>: TypeError: 'int' object is not a sequence"),
    ({"block_shape": [1.5]}, TypeError,
     "block_shape must be of type Vec<u32>: TypeError: 'float' object cannot be interpreted as "
     "an integer"),
    ({"block_shape": [2**32]}, TypeError,
     "block_shape must be of type Vec<u32>: OverflowError: Python int too large to convert to u32"),
    ({"block_shape": [-1]}, TypeError, "block_shape must be of type Vec<u32>: OverflowError: "),
    ({"block_shape": HugeLength()}, TypeError, "block_shape must be of type Vec<u32>: IndexError: 0"),
    ({"filters": HugeLength()}, TypeError, "filters must be of type Vec<String>: IndexError: 0"),
    ({"block_shape_tag": "fixed"}, TypeError, f"block_shape_tag must be of type Vec<String>: {SEQ}"),
    ({"block_shape_tag": [1]}, TypeError,
     "block_shape_tag must be of type Vec<String>: TypeError: expected str, not int"),
    ({"block_size": -1}, TypeError, "block_size must be of type u64: OverflowError: "),
    ({"block_size": 1.5}, TypeError, "block_size must be of type u64: TypeError: "),
    ({"block_size": None}, TypeError, "block_size must be of type u64: TypeError: "),
    ({"read_size": 2**64}, TypeError, "read_size must be of type u64: OverflowError: "),
    ({"codec": 1}, TypeError, "codec must be of type String: TypeError: expected str, not int"),
    ({"compression_level": 2**32}, TypeError, "compression_level must be of type u32: "),
    ({"compression_level": "3"}, TypeError, "compression_level must be of type u32: TypeError: "),
    ({"filters": "byte-shuffle"}, TypeError, f"filters must be of type Vec<String>: {SEQ}"),
    ({"zeta": 1, "alpha": 2}, TypeError, "Unexpected array params kwargs: alpha, zeta"),
    ({"zeta": 1, "codec": "lz4"}, TypeError, "Unexpected array params kwargs: zeta"),
    ({"zeta": 1, "block_size": -1}, TypeError, "block_size must be of type u64: "),
    ({1: 2}, TypeError, "params keys must be str, not int"),
    ({"codec": "ZSTD"}, ValueError, "Unsupported codec: ZSTD"),
    ({"block_shape_tag": ["Fixed"]}, ValueError, "Invalid block_shape_tag: Fixed"),
    ({"filters": ["lz"]}, ValueError, "Unsupported filter: lz"),
    ({"filters": ["byte-shuffle", "bit-shuffle", "nope", "byte-shuffle", "bit-shuffle"]},
     ValueError, "Unsupported filter: nope"),
    ({"compression_level": 20}, RuntimeError, "Codec level must be between 0 and 19"),
    ({"filters": ["byte-shuffle"] * 5}, RuntimeError, "At most 4 filters are supported"),
    ({"block_shape": [1] * 9}, RuntimeError, "Too many dimensions: 9 (max=8)"),
    ({"block_shape_tag": ["any"] * 9}, RuntimeError, "Too many dimensions: 9 (max=8)"),
    ({"block_shape": [64, 64]}, RuntimeError,
     "block_shape [64, 64] is invalid for array shape [19, 70]"),
]


@pytest.mark.parametrize("params, exception, message", ERRORS)
def test_refused_params(params, exception, message):
    before = copy.copy(params)
    values = list(params.values())
    with pytest.raises(exception) as info:
        nuv.compact(X, params=params)
    text = str(info.value)
    if message.endswith(": "):
        assert text.startswith(message)
    else:
        assert text == message
    assert len(info.value.args) == 1
    assert params == before
    assert all(a is b for a, b in zip(params.values(), values))
