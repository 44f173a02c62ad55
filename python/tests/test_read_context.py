"""ReadContext: construction, reuse across calls, argument checks."""

import numpy as np
import pytest

import nuv
from conftest import random_array, same_bits


@pytest.mark.parametrize("call", [lambda: nuv.ReadContext(1), lambda: nuv.ReadContext(x=1)])
def test_constructor_takes_no_arguments(call):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.args == ("ReadContext() takes no arguments",)


def test_read_ctx_makes_a_new_context():
    a = nuv.asarray([1.0])
    first, second = a.read_ctx(), a.read_ctx()
    assert type(first) is nuv.ReadContext and first is not second
    assert "ReadContext object" in repr(first)


def test_one_context_for_many_reads():
    x = random_array("float64", (100, 300), seed=21)
    a = nuv.compact(x, params={"block_shape": [8, 64]})
    ctx = nuv.ReadContext()
    for i in range(100):
        assert same_bits(a.numpy(i, context=ctx), x[i])
        assert same_bits(a.numpy((slice(i, 100), slice(i, i + 7)), context=ctx), x[i:, i:i + 7])
    assert same_bits(a.numpy(context=ctx), x)
    assert same_bits(nuv.compact(a, context=ctx).numpy(context=ctx), x)
    assert same_bits(a.compact(context=ctx, params={"block_shape": [3, 3]}).numpy(), x)


def test_context_survives_a_failed_call():
    ctx = nuv.ReadContext()
    a = nuv.compact(np.arange(10.0))
    with pytest.raises(RuntimeError):
        nuv.compact(a, params={"block_shape": [64]}, context=ctx)
    assert a.numpy(context=ctx).tolist() == list(range(10))


def test_empty_read_with_a_context():
    a = nuv.compact(np.arange(4.0))
    out = a.numpy(slice(2, 2), context=nuv.ReadContext())
    assert out.shape == (0,) and out.dtype == np.float64


@pytest.mark.parametrize("bad", [5, "ctx", nuv.asarray([1])])
def test_context_must_be_a_read_context(bad):
    a = nuv.asarray([1.0])
    for call in (lambda: a.numpy(context=bad), lambda: nuv.compact(a, context=bad),
                 lambda: a.compact(context=bad)):
        with pytest.raises(TypeError, match="'context'") as info:
            call()
        assert info.value.__notes__ == ["while processing 'context'"]


@pytest.fixture(scope="module")
def larger_than_a_context():
    """More than a context keeps (64 MiB), cheap to compress."""
    x = np.arange(9 << 20, dtype=np.int64).reshape(4608, 2048) % 997
    return x, nuv.compact(x, params={"compression_level": 1})


# A call's point series passes through more blocks than one call's share of
# the context (2 MiB), so calls coming back keep them only as protected ones.
@pytest.mark.parametrize("dtype, shape, block", [
    ("float32", (96, 48, 256), [4, 16, 256]),
    ("int32", (120, 40, 384), [5, 8, 128]),
])
def test_calls_coming_back_through_one_context(dtype, shape, block, larger_than_a_context):
    rng = np.random.default_rng(8)
    x, y = (rng.integers(1, 1000, size=shape).astype(dtype) for _ in range(2))
    params = {"block_shape": block}
    a, b = nuv.compact(x, params=params), nuv.compact(y, params=params)
    tree, expected = (b - a) * (b + a), (y - x) * (y + x)
    big_x, big = larger_than_a_context
    ctx = nuv.ReadContext()
    points = list(zip(rng.integers(0, shape[1] - 3, 12), rng.integers(0, shape[2] - 40, 12)))
    for _ in range(3):
        for r, c in points:
            assert same_bits(tree.numpy((slice(None), r, c), context=ctx), expected[:, r, c])
            window = (slice(None), slice(r, r + 3), slice(c, c + 40))
            assert same_bits(tree.numpy(window, context=ctx), expected[window])
        # Larger than the context: it passes through and what the points
        # come back to stays.
        assert same_bits(nuv.slice(big, np.s_[1:]).numpy(context=ctx), big_x[1:])
    assert same_bits(tree.numpy(context=ctx), expected)
