"""NUV_EXPLAIN: a call prints the plan of its read to stderr, and nothing
without it."""

import os
import subprocess
import sys

import pytest

SCRIPT = """
import numpy as np, nuv
x = np.arange(96 * 80, dtype=np.float64).reshape(96, 80)
a = nuv.compact(x, params={"block_shape": [16, 24]})
anomaly = a - nuv.mean(a, axis=0, keepdims=True)
assert np.allclose(anomaly.numpy(), x - x.mean(0, keepdims=True))
"""


def run(explain):
    env = dict(os.environ)
    env.pop("NUV_EXPLAIN", None)
    if explain is not None:
        env["NUV_EXPLAIN"] = explain
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stderr


def test_each_call_prints_its_plan():
    err = run("1")
    # The compaction and the read, each a plan of its own.
    assert err.count("nuv read plan") == 2
    read = err.split("nuv read plan")[-1]
    assert "#0 IntoTypeDyn (96, 80) f64: chunk walk (predicted 1.00 decodes per block" in read
    assert "ReductionOp (80,) f64: output kept in memory (holds 640 B" in read
    assert "source 0: 24 blocks of 3.0 KiB" in read
    assert "peak held" in read and "of a budget of 160.0 MiB" in read


@pytest.mark.parametrize("explain", [None, "", "0"])
def test_off_prints_nothing(explain):
    assert run(explain) == ""


# A reduction along the merged axis of a reshaped transpose, as a call without
# a context of its own reads it: decodes per block, from the plan it prints,
# and values against NumPy. The first reshape splits the transpose's last
# axis between the merged rows and its trailing axes, over more blocks than
# the cache keeps unasked (each chunk of rows decoded every block again).
MERGED = """
import numpy as np, nuv, sys
shape, dtype, perm, trailing, name = {case!r}
x = (np.arange(np.prod(shape)) % 251).astype(dtype).reshape(shape)
rows = [x.size // int(np.prod(trailing))] + trailing
got = getattr(nuv, name)(nuv.reshape(nuv.permute_axes(nuv.compact(x), perm), rows), axis=0).numpy()
want = getattr(np, name)(x.transpose(perm).reshape(rows), axis=0)
assert np.array_equal(got, want.astype(got.dtype)), (got, want)
"""


@pytest.mark.parametrize("case", [
    ((32, 8, 128, 128), "int16", [3, 2, 1, 0], [2, 8], "max"),
    ((24, 6, 96, 160), "float32", [3, 2, 1, 0], [4, 5], "max"),
    ((64, 8, 64, 128), "uint8", [3, 2, 1, 0], [2, 16], "min"),
    ((32, 8, 128, 64), "int16", [3, 0, 2, 1], [2, 4], "sum"),
], ids=lambda c: f"{c[4]}-{c[1]}-{'x'.join(map(str, c[0]))}")
def test_a_reduction_over_a_reshaped_transpose_decodes_each_block_once(case):
    env = dict(os.environ, NUV_EXPLAIN="1")
    done = subprocess.run([sys.executable, "-c", MERGED.format(case=case)], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    read = done.stderr.split("nuv read plan")[-1]
    per_block = float(read.split(" per block)")[0].rsplit("(", 1)[1])
    assert per_block <= 2, read
