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
