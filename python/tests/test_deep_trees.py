"""Trees thousands of levels deep read NumPy's values, and building, reading
and dropping them never takes the interpreter down: in the main thread and in
threads with small stacks. Each case runs in a child process, so that a crash
fails its test instead of ending the run."""

import subprocess
import sys
import textwrap

import pytest

# Runs `body` (which sets `got` and `want`) in the main thread or in a thread
# made with the given stack size, and prints "ok" when they agree bit for bit.
HARNESS = """
import sys, threading
import numpy as np
import nuv

def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()

def values(shape, dtype, seed):
    return (np.random.default_rng(seed).standard_normal(shape) * 40).astype(dtype)

def case():
{body}
    assert same_bits(got, want), (got, want)

failure = []
def run():
    try:
        case()
    except BaseException as e:
        failure.append(e)

stack = int(sys.argv[1])
if stack:
    threading.stack_size(stack)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
if failure:
    raise failure[0]
print("ok")
"""

CASES = {
    # A state updated in a loop: two operations and their operand wrappers per step.
    "x * c + y, f64": """
        x0, y0 = values((3, 41), "float64", 1), values((3, 41), "float64", 2)
        x, y = nuv.compact(x0, params={"block_shape": [2, 16]}), nuv.asarray(y0)
        want = x0
        for _ in range(10_000):
            x = x * 0.99 + y
            want = want * 0.99 + y0
        got = x.numpy()
    """,
    # sum(parts[1:], parts[0]): the left fold of many small arrays.
    "sum of 10,000 arrays, f32": """
        parts = [values((5, 3), "float32", k) for k in range(10_000)]
        arrays = [nuv.asarray(p) for p in parts]
        got = sum(arrays[1:], arrays[0]).numpy()
        want = parts[0]
        for p in parts[1:]:
            want = want + p
    """,
    "chain of -, int16, region read": """
        x0 = values((40, 7), "int16", 3)
        x = nuv.compact(x0)
        want = x0
        for k in range(9_000):
            x = x - np.int16(k % 5)
            want = want - np.int16(k % 5)
        got = x[3:37:1, 2:6]
        want = want[3:37, 2:6]
    """,
    "flips": """
        x0 = values((6, 9), "float64", 4)
        x, want = nuv.compact(x0), x0
        for k in range(10_001):
            x = nuv.flip(x, [k % 2])
            want = np.flip(want, k % 2)
        got = x.numpy()
    """,
    "transposes": """
        x0 = values((5, 8), "int32", 5)
        x = nuv.compact(x0)
        for _ in range(50_001):
            x = x.T
        got, want = x.numpy(), x0.T
    """,
    "casts": """
        x0 = values((33,), "float64", 6)
        x, want = nuv.asarray(x0), x0
        for _ in range(5_000):
            x = x.astype("float32").astype("float64")
            want = want.astype(np.float32).astype(np.float64)
        got = x.numpy()
    """,
    # Integer sums and float maxima: values NumPy fixes whatever the fold order.
    "reductions over a deep tree": """
        x0 = values((9, 12), "int64", 7)
        x, want = nuv.compact(x0, params={"block_shape": [4, 5]}), x0
        for k in range(8_000):
            x = x + k
            want = want + k
        got = np.concatenate([nuv.sum(x, axis=1).numpy(),
                              nuv.max(x.astype("float64") * 0.5, axis=0).numpy().astype(np.int64)])
        want = np.concatenate([want.sum(axis=1), (want.astype(np.float64) * 0.5).max(axis=0)
                               .astype(np.int64)])
    """,
    "deep tree inside a reduction inside a deep tree": """
        x0 = values((10,), "float64", 8)
        x, want = nuv.asarray(x0), x0
        for k in range(400):
            x = x * 0.5 + nuv.max(x)
            want = want * 0.5 + want.max()
        got = x.numpy()
    """,
    "views above a deep tree": """
        x0 = values((6, 10), "float64", 9)
        x, want = nuv.compact(x0), x0
        for _ in range(8_000):
            x = x - 0.25
            want = want - 0.25
        got = nuv.reshape(nuv.slice(x.T, (slice(2, 9), slice(1, 5))), [4, 7]).numpy()
        want = want.T[2:9, 1:5].reshape(4, 7)
    """,
    "compact of a deep tree": """
        x0 = values((30, 20), "int64", 10)
        x, want = nuv.compact(x0), x0
        for k in range(8_000):
            x = x + k
            want = want + k
        got = nuv.compact(x, params={"block_shape": [7, 6]}).numpy()
    """,
    "write_array of a deep tree": """
        import os, tempfile
        x0 = values((25, 4), "float32", 11)
        x, want = nuv.compact(x0), x0
        for _ in range(8_000):
            x = x * np.float32(1.0001)
            want = want * np.float32(1.0001)
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "deep.nuv")
            nuv.write_array(x, path)
            got = nuv.read_array(path).numpy()
    """,
    "repr of a deep tree": """
        x = nuv.asarray(np.zeros((2, 3), np.uint8))
        for _ in range(10_000):
            x = x + np.uint8(1)
        got, want = np.array(repr(x)), np.array("Array(shape=(2, 3), dtype=u8)")
    """,
    # The chain goes before anything reads it: its release alone was the crash.
    "dropping 200,000 transposes": """
        x = nuv.asarray(np.arange(6.0).reshape(2, 3))
        for _ in range(200_000):
            x = x.T
        del x
        y = nuv.asarray(np.arange(4))
        for _ in range(100_000):
            y = y + y
        del y
        got = want = np.zeros(1)
    """,
}

# The main thread, a thread with a small stack, and one with a modest stack.
STACKS = {"main": 0, "256 KiB thread": 256 << 10, "1 MiB thread": 1 << 20}


@pytest.mark.parametrize("stack", STACKS.values(), ids=STACKS.keys())
@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_deep_trees_read_numpys_values_without_a_crash(body, stack):
    script = HARNESS.format(body=textwrap.indent(textwrap.dedent(body), "    "))
    result = subprocess.run([sys.executable, "-c", script, str(stack)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "ok"
