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
