"""Parallel use by callers: a thread pool over row bands with one ReadContext
per thread, and dask's threaded scheduler over an Array cut at its blocks."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import nuv
from conftest import random_array, same_bits

BLOCK = [16, 60]
X = np.random.default_rng(5).normal(size=(160, 120))
A = nuv.compact(X, params={"block_shape": BLOCK})
# Bands of whole blocks, the last one short.
BANDS = [(start, min(start + 48, X.shape[0])) for start in range(0, X.shape[0], 48)]

_local = threading.local()


def thread_context():
    """The calling thread's own context: a context serves one job at a time."""
    if not hasattr(_local, "ctx"):
        _local.ctx = nuv.ReadContext()
    return _local.ctx


def by_bands(job, workers=4):
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(job, BANDS * 3))


@pytest.mark.parametrize("make, expected", [
    (lambda a: a, X),
    (lambda a: (a.T * 2.0).T, X * 2.0),
    (lambda a: nuv.flip(a, 0), X[::-1]),
])
def test_bands_read_in_parallel(make, expected):
    view = make(A)
    parts = by_bands(lambda b: (b, view.numpy(np.s_[b[0]:b[1]], context=thread_context())))
    for (start, stop), part in parts:
        assert same_bits(part, expected[start:stop])


def test_bands_compacted_in_parallel():
    parts = by_bands(lambda b: nuv.compact(nuv.slice(A, np.s_[b[0]:b[1]]),
                                           context=thread_context()))
    whole = nuv.concatenate(parts[:len(BANDS)], axis=0)
    assert same_bits(whole.numpy(), X)
    for part, (start, stop) in zip(parts, BANDS * 3):
        assert same_bits(part.numpy(), X[start:stop])


def test_dask_threaded_scheduler_over_blocks():
    da = pytest.importorskip("dask.array")
    import dask

    ints = random_array("int32", (160, 120), seed=6)
    a = nuv.compact(ints, params={"block_shape": BLOCK})
    d = da.from_array(a, chunks=tuple(BLOCK))
    with dask.config.set(scheduler="threads", num_workers=4):
        assert same_bits(d.compute(), ints)
        assert np.array_equal(d.sum(axis=0).compute(), ints.sum(axis=0, dtype=np.int64))
        assert same_bits(d[::-1].T.compute(), ints[::-1].T)
