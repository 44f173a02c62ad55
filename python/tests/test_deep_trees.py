"""Trees thousands of levels deep read NumPy's values, and building, reading
and dropping them never takes the interpreter down: in the main thread and in
threads with small stacks. Each case runs in a child process, so that a crash
fails its test instead of ending the run."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nuv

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
    # Every view would rise above the element-wise steps: planning it costs
    # the chain's length, not its square.
    "views between element-wise steps": """
        x0 = values((12, 9), "float64", 12)
        x, want = nuv.compact(x0, params={"block_shape": [5, 4]}), x0
        for k in range(3_000):
            kind = "float32" if k % 3 == 0 else "float64"
            x = nuv.roll((x * 1.0001).astype(kind), 1 + k % 4, axis=k % 2)
            want = np.roll((want * 1.0001).astype(kind), 1 + k % 4, axis=k % 2)
        got = x.numpy()
    """,
    # Each wrap along an axis the read's chunks cut splits a chunk in two
    # pieces of the level below; those are read as one box where it is small.
    "rolls wrapping along both axes, a region": """
        x0 = values((40, 33), "int64", 13)
        x, want = nuv.compact(x0, params={"block_shape": [7, 6], "read_size": 512}), x0
        for k in range(600):
            x = nuv.roll(x + k, 3 + k % 5, axis=k % 2)
            want = np.roll(want + k, 3 + k % 5, axis=k % 2)
        got = x[3:37, 2:25]
        want = want[3:37, 2:25]
    """,
    # Too large to read whole: the pieces the wraps cut are joined again
    # level by level, and read as a few boxes.
    "rolls wrapping along both axes of a larger array, f32": """
        x0 = values((700, 600), "float32", 14)
        x, want = nuv.compact(x0), x0
        for k in range(120):
            x = nuv.roll(x * np.float32(0.5), 7 + k % 11, axis=k % 2) + np.float32(1)
            want = np.roll(want * np.float32(0.5), 7 + k % 11, axis=k % 2) + np.float32(1)
        got = nuv.slice(x, (slice(20, 690), slice(3, 597))).numpy()
        want = want[20:690, 3:597]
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
    # Reshapes and wrapping rolls at every turn: nested walks that repeat once
    # per piece of the walk around them, unless the levels are read from the
    # bottom up (whole reads, large parts, compaction, archives).
    "reshape, roll, reshape, flip, f64, whole and parts": """
        x0 = values((384, 512), "float64", 5)
        x, want = nuv.compact(x0), x0
        for _ in range(40):
            x = nuv.flip(nuv.reshape(nuv.roll(nuv.reshape(x * 1.5 - 1, [x0.size]), 7, 0), [384, 512]), [0])
            want = np.flip(np.roll((want * 1.5 - 1).reshape(-1), 7, 0).reshape(384, 512), 0)
        assert same_bits(x[10:300, 20:400], want[10:300, 20:400])
        assert same_bits(x[100:140, 7:60], want[100:140, 7:60])
        got = x.numpy()
    """,
    "roll, reshape, transpose, i32, compacted and written": """
        import os, tempfile
        x0 = (values((96, 200), "float64", 6) * 100).astype(np.int32)
        x, want = nuv.compact(x0, params={"block_shape": [17, 33]}), x0
        for turn in range(30):
            x = nuv.permute_axes(nuv.reshape(nuv.roll(nuv.reshape(x - 3, [x0.size]), -11 * turn - 1, 0), [200, 96]), [1, 0])
            want = np.roll((want - 3).reshape(-1), -11 * turn - 1, 0).reshape(200, 96).T
        assert same_bits(nuv.compact(x).numpy(), want)
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "levels.nuv")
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


# Chains that reshapes and wrapping rolls cut, deep enough to be read level
# by level from the bottom: each level is read over the copy of the one below,
# whatever operand carries the chain and whatever else the level reads.
def _turn(nuv_or_np, x, y, step, shape, turn):
    flat = int(np.prod(shape))
    reshape = nuv_or_np.reshape
    if step == "first":
        inner = x * 1.5 - 1
    elif step == "second":
        inner = 0.5 - 2.0 * x
    elif step == "operand":
        inner = x * 0.75 + y
    else:  # "twice": both operands of one step are the level below
        inner = x + x * 0.5
    rolled = nuv_or_np.roll(reshape(inner, [flat]), 5 + turn % 7, 0)
    return nuv_or_np.flip(reshape(rolled, list(shape)), 1 - turn % 2)


COPIED_LEVELS = [
    # step, shape, dtype, block shape, turns, read
    ("first", (96, 130), "float64", [17, 29], 24, "whole"),
    ("second", (64, 90), "float32", [8, 90], 20, "region"),
    ("operand", (120, 144), "float64", None, 30, "compact"),
    ("twice", (80, 66), "float32", [40, 5], 16, "whole"),
    ("first", (64, 96), "float64", [16, 16], 20, "sum"),
    ("first", (3, 40, 21), "float64", [2, 9, 21], 18, "whole"),
]


@pytest.mark.parametrize("step, shape, dtype, block, turns, read", COPIED_LEVELS)
def test_chains_copied_level_by_level_read_numpys_values(step, shape, dtype, block, turns, read):
    rng = np.random.default_rng(turns)
    x0 = rng.standard_normal(shape).astype(dtype)
    y0 = rng.standard_normal(int(np.prod(shape))).astype(dtype).reshape(shape)
    params = {"block_shape": block} if block else None
    x, y = nuv.compact(x0, params=params), nuv.compact(y0)
    want = x0
    for turn in range(turns):
        x = _turn(nuv, x, y, step, shape, turn)
        want = _turn(np, want, y0, step, shape, turn)
    assert want.dtype == np.dtype(dtype)
    part = tuple(slice(1, n - n // 5) for n in shape)
    if read == "whole":
        got = x.numpy()
    elif read == "region":
        got, want = x[part], want[part]
    elif read == "compact":
        got = nuv.compact(x, params={"block_shape": [7] * len(shape)}).numpy()
    else:
        got, want = nuv.sum(x, axis=0).numpy(), want.sum(axis=0, dtype=want.dtype)
    if read == "sum":
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-3)
    else:
        assert got.dtype == want.dtype and np.array_equal(got, want), (got, want)


# A long chain read whole or in parts holds a few chunks, not one per level:
# the child reports the peak memory its read added beyond the result, and
# whether the values are NumPy's loop's bit for bit. Arrays of megabytes, so
# that a chunk per level would pass the 160 MiB budget many times over.
MEMORY = """
import resource, sys
import numpy as np
import nuv

rng = np.random.default_rng(int(sys.argv[1]))
{body}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
got = read(x)
rise = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
want = numpy_loop()
assert got.dtype == want.dtype and got.shape == want.shape
assert got.tobytes() == want.tobytes(), "values differ from NumPy's loop"
print(rise // 1024 - got.nbytes // 2**20)
"""

MEMORY_CASES = {
    "x * c + y, f64, read whole": """
        x0, y0 = rng.standard_normal((300, 700)), rng.standard_normal((300, 700))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(1_500):
            x = x * 0.99 + y
        def numpy_loop():
            z = x0
            for _ in range(1_500):
                z = z * 0.99 + y0
            return z
        read = lambda a: a.numpy()
    """,
    # A transpose between the steps, its levels alternating between two
    # shapes: each decoded whole used to hold a copy of the array per level.
    "transposes between steps, f64, read whole": """
        x0 = rng.standard_normal((384, 640))
        y0, y1 = rng.standard_normal((384, 640)), rng.standard_normal((640, 384))
        x, y = nuv.compact(x0), [nuv.compact(y0), nuv.compact(y1)]
        for k in range(300):
            x = (x * 0.99 + y[k % 2]).T
        def numpy_loop():
            z = x0
            for k in range(300):
                z = (z * 0.99 + (y0, y1)[k % 2]).T
            return z
        read = lambda a: a.numpy()
    """,
    # The constant comes first: the chain goes on through the second operand.
    "c * x - y, f32, a region": """
        x0 = rng.standard_normal((500, 600)).astype(np.float32)
        y0 = rng.standard_normal((500, 600)).astype(np.float32)
        x, y = nuv.compact(x0), nuv.asarray(y0)
        for _ in range(2_000):
            x = 0.75 * x - y
        def numpy_loop():
            z = x0
            for _ in range(2_000):
                z = np.float32(0.75) * z - y0
            return z[7:480, 3:599]
        read = lambda a: a[7:480, 3:599]
    """,
    "casts and unary operations between steps": """
        x0, y0 = rng.standard_normal((400, 500)), rng.standard_normal((400, 500))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(700):
            x = nuv.abs(x.astype("float32") * np.float32(0.5)).astype("float64") - y
        def numpy_loop():
            z = x0
            for _ in range(700):
                z = np.abs(z.astype(np.float32) * np.float32(0.5)).astype(np.float64) - y0
            return z
        read = lambda a: a.numpy()
    """,
    "integer chain under a reduction": """
        x0 = rng.integers(-1000, 1000, (600, 400), dtype=np.int32)
        y0 = rng.integers(-1000, 1000, (600, 400), dtype=np.int32)
        x, y = nuv.compact(x0), nuv.compact(y0)
        for k in range(1_500):
            x = (x ^ y) + np.int32(k % 7)
        def numpy_loop():
            z = x0
            for k in range(1_500):
                z = (z ^ y0) + np.int32(k % 7)
            return z.sum(axis=0)
        read = lambda a: nuv.sum(a, axis=0).numpy()
    """,
    # A view between every two element-wise levels: the chain goes on through it.
    "flips between steps, f64": """
        x0, y0 = rng.standard_normal((600, 500)), rng.standard_normal((600, 500))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for k in range(2_000):
            x = nuv.flip(x * 0.99 + y, axis=k % 2)
        def numpy_loop():
            z = x0
            for k in range(2_000):
                z = np.flip(z * 0.99 + y0, axis=k % 2)
            return z
        read = lambda a: a.numpy()
    """,
    # Tens of thousands of levels of a small array: what the read holds per
    # level of the tree itself, not per chunk (4 KiB a level passed 160 MiB).
    "transposes between 40,000 steps, a small array": """
        x0, y0 = rng.standard_normal((24, 24)), rng.standard_normal((24, 24))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(40_000):
            x = (x * 0.99 + y).T
        def numpy_loop():
            z = x0
            for _ in range(40_000):
                z = (z * 0.99 + y0).T
            return z
        read = lambda a: a.numpy()
    """,
    # A flip or roll lifted over one step, to stop under the next, made new
    # nodes at every level for nothing: 4.8 KiB a level.
    "flips and rolls between 40,000 steps, a small array, f32": """
        x0 = rng.standard_normal((20, 30)).astype(np.float32)
        y0 = rng.standard_normal((20, 30)).astype(np.float32)
        x, y = nuv.compact(x0), nuv.compact(y0)
        for k in range(40_000):
            x = nuv.flip(x * 0.99 + y, axis=k % 2) if k % 2 else nuv.roll(x, 1 + k % 3, 1) * 0.5 + y
        def numpy_loop():
            z = x0
            for k in range(40_000):
                if k % 2:
                    z = np.flip(z * np.float32(0.99) + y0, axis=k % 2)
                else:
                    z = np.roll(z, 1 + k % 3, 1) * np.float32(0.5) + y0
            return z
        read = lambda a: a.numpy()
    """,
    # Two views stacked between steps: the chain goes on through both.
    "a rolled transpose between 20,000 steps, a small array": """
        x0, y0 = rng.standard_normal((24, 24)), rng.standard_normal((24, 24))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for k in range(20_000):
            x = nuv.roll(x.T, 1 + k % 5, 0) * 0.9 + y
        def numpy_loop():
            z = x0
            for k in range(20_000):
                z = np.roll(z.T, 1 + k % 5, 0) * 0.9 + y0
            return z
        read = lambda a: a.numpy()
    """,
    "rolls along rows between steps, f32, a region": """
        x0 = rng.standard_normal((350, 900)).astype(np.float32)
        y0 = rng.standard_normal((350, 900)).astype(np.float32)
        x, y = nuv.compact(x0), nuv.compact(y0)
        for k in range(2_500):
            x = nuv.roll(x, 1 + k % 4, 1) * 0.5 + y
        def numpy_loop():
            z = x0
            for k in range(2_500):
                z = np.roll(z, 1 + k % 4, 1) * np.float32(0.5) + y0
            return z[5:340]
        read = lambda a: a[5:340]
    """,
    # A quarter of a million levels of a small array: what the read holds per
    # level, not per chunk, is what reaches the bound (the planner's walk of
    # the tree took a stack frame per node).
    "x * c + y, 250,000 levels": """
        x0, y0 = rng.standard_normal((20, 30)), rng.standard_normal((20, 30))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(250_000):
            x = x * 0.999 + y
        def numpy_loop():
            z = x0
            for _ in range(250_000):
                z = z * 0.999 + y0
            return z
        read = lambda a: a.numpy()
    """,
    # Steps that read the level below, or the one under it, through two
    # operands: each level computed once, not once per use (twice the work at
    # every level, past any time limit within a few dozen levels).
    "x + x * c, f64": """
        x0 = rng.standard_normal((300, 700))
        x = nuv.compact(x0)
        for _ in range(2_000):
            x = x + x * 0.001
        def numpy_loop():
            z = x0
            for _ in range(2_000):
                z = z + z * 0.001
            return z
        read = lambda a: a.numpy()
    """,
    "x * c + x with flips and casts between steps, a region": """
        x0 = rng.standard_normal((400, 300))
        x = nuv.compact(x0)
        for k in range(1_500):
            if k % 3 == 0:
                x = nuv.flip(x * 0.5 + x, axis=k % 2)
            elif k % 3 == 1:
                x = (x + x) * 0.25
            else:
                x = (x.astype("float32") * np.float32(0.5) + x.astype("float32")).astype("float64")
        def numpy_loop():
            z = x0
            for k in range(1_500):
                if k % 3 == 0:
                    z = np.flip(z * 0.5 + z, axis=k % 2)
                elif k % 3 == 1:
                    z = (z + z) * 0.25
                else:
                    z = (z.astype(np.float32) * np.float32(0.5) + z.astype(np.float32)).astype(np.float64)
            return z[9:380, 4:290]
        read = lambda a: a[9:380, 4:290]
    """,
    # Each level's reduction reads the level below whole: read once, not
    # once per level above it.
    "a mean removed at every level": """
        x0 = rng.standard_normal((300, 420))
        x = nuv.compact(x0)
        for _ in range(3_000):
            x = x - nuv.mean(x, axis=0, keepdims=True)
        def numpy_loop():
            z = x0
            for _ in range(3_000):
                z = z - np.mean(z, axis=0, keepdims=True)
            return z
        read = lambda a: a.numpy()
    """,
    # The chain in the later operand: the loop follows first operands, and
    # read from the top each level nested the next one's read.
    "y - x, f64, read whole": """
        x0, y0 = rng.standard_normal((700, 900)), rng.standard_normal((700, 900))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(1_200):
            x = y - x * 0.5
        def numpy_loop():
            z = x0
            for _ in range(1_200):
                z = y0 - z * 0.5
            return z
        read = lambda a: a.numpy()
    """,
    "y * c + flip(x) * c, f32 with a broadcast y, a region": """
        x0 = rng.standard_normal((640, 512)).astype(np.float32)
        y0 = rng.standard_normal((1, 512)).astype(np.float32)
        x, y = nuv.compact(x0), nuv.broadcast(nuv.asarray(y0), [640, 512])
        for k in range(900):
            x = y * np.float32(0.25) + nuv.flip(x, k % 2) * np.float32(0.5)
        def numpy_loop():
            z = x0
            for k in range(900):
                z = y0 * np.float32(0.25) + np.flip(z, k % 2) * np.float32(0.5)
            return z[7:600, 3:500]
        read = lambda a: a[7:600, 3:500]
    """,
    "y + x.T * c, f64, read whole": """
        x0, y0 = rng.standard_normal((512, 512)), rng.standard_normal((512, 512))
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(400):
            x = y + x.T * 0.99
        def numpy_loop():
            z = x0
            for _ in range(400):
                z = y0 + z.T * 0.99
            return z
        read = lambda a: a.numpy()
    """,
    "a maximum along rows at every level, f32, under a sum": """
        x0 = rng.standard_normal((180, 500)).astype(np.float32)
        y0 = rng.standard_normal((180, 500)).astype(np.float32)
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(2_000):
            x = (x - nuv.max(x, axis=1, keepdims=True)) * 0.5 + y
        def numpy_loop():
            z = x0
            for _ in range(2_000):
                z = (z - np.max(z, axis=1, keepdims=True)) * np.float32(0.5) + y0
            return z.max(axis=0)
        read = lambda a: nuv.max(a, axis=0).numpy()
    """,
}


@pytest.mark.parametrize("body", MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_long_chains_read_numpys_values_in_bounded_memory(body):
    script = MEMORY.format(body=textwrap.dedent(body))
    result = subprocess.run([sys.executable, "-c", script, "5"], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    rise_mib = int(result.stdout.strip())
    assert rise_mib < 100, f"the read held {rise_mib} MiB beyond its result"


# A deep read under an address-space limit (RLIMIT_AS) with little room left:
# the stack segments it needs cannot all be had. Set before any read, or after
# a deep read learned the thread's stack without a limit.
AS_LIMITED = """
import resource, sys
import numpy as np
import nuv

def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

def deep():
    x = nuv.compact(np.linspace(0, 1, 24 * 35).reshape(24, 35), params={"block_shape": [8, 16]})
    y = nuv.asarray(np.full((24, 35), 0.5))
    for _ in range(24_000):
        x = x * 0.999 + y
    return x

x = deep()
if sys.argv[2] == "after a deep read":
    x.numpy()
room = int(sys.argv[1]) << 20
resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.RLIM_INFINITY))
for _ in range(3):
    try:
        x.numpy()
        print("ok")
    except MemoryError as e:
        print("MemoryError", e)
    except RecursionError as e:
        print("RecursionError", e)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc/self/statm")
@pytest.mark.parametrize("when", ["before any read", "after a deep read"])
@pytest.mark.parametrize("room_mib", [2, 9, 26])
def test_no_room_for_stack_segments_is_a_memory_error(room_mib, when):
    result = subprocess.run([sys.executable, "-c", AS_LIMITED, str(room_mib), when],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes = result.stdout.splitlines()
    assert len(outcomes) == 3
    for outcome in outcomes:
        assert outcome == "ok" or outcome.startswith("MemoryError"), outcomes
    if room_mib == 2:  # less than one segment
        assert any(outcome.startswith("MemoryError") for outcome in outcomes), outcomes
