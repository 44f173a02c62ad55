"""Threads: shared and separate contexts, concurrent compaction, and NumPy
arrays dropped from threads (checked under the interpreter's dev mode)."""

import subprocess
import sys
import textwrap
import threading

import numpy as np

import nuv
from conftest import assert_gil_released, random_array, same_bits


def run_threads(count, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


X = random_array("int32", (256, 300), seed=31)
A = nuv.compact(X, params={"block_shape": [16, 32]})


def read_windows(i, context):
    rng = np.random.default_rng(i)
    for _ in range(40):
        r, c = rng.integers(0, 200), rng.integers(0, 250)
        assert same_bits(A.numpy((slice(r, r + 56), slice(c, c + 50)), context=context),
                         X[r:r + 56, c:c + 50])


def test_threads_sharing_one_context():
    ctx = nuv.ReadContext()
    run_threads(8, lambda i: read_windows(i, ctx))


def test_threads_with_own_or_no_context():
    run_threads(8, lambda i: read_windows(i, nuv.ReadContext() if i % 2 else None))


def test_concurrent_compaction_of_numpy_inputs():
    ctx = nuv.ReadContext()
    sources = [random_array("float64", (64, 64), seed=i) for i in range(8)]
    before = [sys.getrefcount(s) for s in sources]
    results = [None] * 8

    def work(i):
        for _ in range(5):
            results[i] = nuv.compact(sources[i], context=ctx if i % 2 else None)

    run_threads(8, work)
    # No reference to a source is left behind, whichever thread dropped it.
    assert [sys.getrefcount(s) for s in sources] == before
    for i in range(8):
        assert same_bits(results[i].numpy(), sources[i])


def test_dtype_cache_under_threads():
    a = nuv.asarray(np.zeros(3, dtype=[("a", "u1"), ("b", "<f8")]))
    seen = [None] * 8

    def work(i):
        seen[i] = a.dtype

    run_threads(8, work)
    assert all(d is seen[0] for d in seen)


def test_arrays_dropped_from_threads_under_dev_mode():
    script = textwrap.dedent("""
        import gc, threading
        import numpy as np
        import nuv

        ctx = nuv.ReadContext()
        keep = []

        def work(i):
            for j in range(30):
                x = np.arange(1000, dtype=np.float32) * (i + j)
                view = nuv.asarray(x[::2])
                c = nuv.compact(view, context=ctx if j % 2 else None)
                d = nuv.compact(x)
                # The NumPy array made from a list is owned by the view alone, so
                # it is dropped inside the job, without the GIL.
                e = nuv.compact([float(j)] * 100, context=ctx)
                assert e[99] == j
                assert (c.numpy() == x[::2]).all() and (d[10:20] == x[10:20]).all()
                if j % 3 == 0:
                    keep.append(view)
                del x, view, c, d, e

        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        dropper = threading.Thread(target=keep.clear)
        dropper.start()
        dropper.join()
        gc.collect()
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    assert result.stderr == ""


def test_gil_is_released_during_bulk_jobs():
    x = np.random.default_rng(5).normal(size=(2048, 2048))
    a = nuv.compact(x, params={"block_shape": [64, 512]})
    jobs = {"compact": lambda: nuv.compact(x), "numpy": lambda: a.numpy()}
    assert_gil_released(jobs)
