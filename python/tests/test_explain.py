"""NUV_EXPLAIN: a call prints the plan of its read to stderr, and nothing
without it."""

import os
import subprocess
import sys

import numpy as np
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


def last_plan(script):
    """The plan of the script's last call."""
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, NUV_EXPLAIN="1"),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stderr.split("nuv read plan")[-1]


def repeated_entries(read):
    """The repeats of plan entries (`x12`) in a plan: a level computed again
    and again, where its blocks stay decoded and the decodes do not show it."""
    return sum(int(word[1:]) for word in read.split() if word[:1] == "x" and word[1:].isdigit())


def decodes_per_block(script):
    """The decodes per block of the first source in the plan of the script's
    last call, and that plan."""
    read = last_plan(script)
    return float(read.split(" per block)")[0].rsplit("(", 1)[1]), read


# Two arrays of a case's shape and dtype for a loop over `levels` levels.
LEVELS = """
import numpy as np, nuv
form, shape, dtype, block, levels = {case!r}
rng = np.random.default_rng(3)
x0 = rng.standard_normal(shape).astype(dtype)
y0 = rng.standard_normal(shape).astype(dtype)
"""


# A reduction along the merged axis of a reshaped transpose, as a call without
# a context of its own reads it: decodes per block, from the plan it prints,
# and values against NumPy. The first reshapes split the transpose's last
# axis between the merged rows and its trailing axes, over more blocks than
# the cache keeps unasked (each chunk of rows decoded every block again); the
# last ones split it unevenly (trailing axes whose product does not divide
# it), which no map follows (each chunk decoded every block again).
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
    ((32, 6, 128, 128), "int16", [3, 2, 1, 0], [3, 8], "max"),
    ((40, 6, 96, 128), "float32", [3, 2, 1, 0], [3, 16], "min"),
    ((20, 12, 64, 256), "uint8", [3, 0, 2, 1], [5, 3], "sum"),
], ids=lambda c: f"{c[4]}-{c[1]}-{'x'.join(map(str, c[0]))}")
def test_a_reduction_over_a_reshaped_transpose_decodes_each_block_once(case):
    per_block, read = decodes_per_block(MERGED.format(case=case))
    assert per_block <= 2, read


# A per-step normalisation as a call without a context reads it: the mean and
# the standard deviation over the other axes are folded band by band as the
# walk reads the blocks, so each block is decoded about once. The last steps,
# short of a block row, fold in an order of their own: alone, not the whole
# output again (three decodes per block). Over blocks deep along the steps, a
# fold of the whole walked columns through every block (7 to 17).
NORMALISED = """
import numpy as np, nuv
shape, dtype, blocks = {case!r}
x = ((np.arange(np.prod(shape)) * 7919) % 1009).astype(dtype).reshape(shape)
a = nuv.compact(x, params={{"block_shape": blocks}})
got = ((a - nuv.mean(a, axis=(1, 2), keepdims=True)) / nuv.std(a, axis=(1, 2), keepdims=True)).numpy()
f = x.astype(np.float64) if x.dtype.kind in "iu" else x
want = (f - f.mean(axis=(1, 2), keepdims=True)) / f.std(axis=(1, 2), keepdims=True)
assert np.allclose(got, want, rtol=1e-5, atol=1e-5)
"""


@pytest.mark.parametrize("case", [
    ((100, 96, 400), "float64", [7, 32, 400]),
    ((200, 96, 800), "float32", [7, 32, 800]),
    ((200, 96, 1024), "int16", [7, 32, 1024]),
    ((120, 96, 800), "int32", [6, 32, 800]),
    ((150, 64, 300), "float32", [8, 64, 100]),
    ((123, 40, 500), "float64", [10, 40, 500]),
], ids=lambda c: f"{c[1]}-{'x'.join(map(str, c[0]))}")
def test_a_per_step_normalisation_decodes_each_block_about_once(case):
    per_block, read = decodes_per_block(NORMALISED.format(case=case))
    assert per_block <= 1.5, read


# The same views read element-wise into memory: each chunk of the walk is
# whole rows of the transpose, crossing every block below it.
UNEVEN_READ = """
import numpy as np, nuv
shape, dtype, trailing = {case!r}
x = (np.arange(np.prod(shape)) % 251).astype(dtype).reshape(shape)
got = (nuv.reshape(nuv.compact(x).T, [-1] + trailing) * 3 - 1).numpy()
want = (x.T.reshape([-1] + trailing) * 3 - 1).astype(got.dtype)
assert np.array_equal(got, want)
"""


@pytest.mark.parametrize("case", [
    ((32, 6, 128, 128), "int16", [3, 8]),
    ((40, 96, 256), "float32", [5, 4]),
], ids=lambda c: f"{c[1]}-{'x'.join(map(str, c[0]))}")
def test_an_element_wise_read_of_an_unevenly_reshaped_transpose_decodes_each_block_once(case):
    per_block, read = decodes_per_block(UNEVEN_READ.format(case=case))
    assert per_block <= 2, read


def held_and_budget(read):
    """The peak held and the budget from the last line of a plan, in bytes."""
    units = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    words = read.split("peak held ")[1].split()
    return float(words[0]) * units[words[1]], float(words[6]) * units[words[7]]


# A reduction along the first axis of an anomaly from the mean along it, as a
# call reads it: the mean is folded once and kept (or lies in memory, and
# decodes nothing), and the anomaly's fold decodes each block once more. Its
# float64 chunks cut blocks larger than a chunk along a kept axis; walked
# across the reduced axis first, the cut pieces came back to each block only
# after a sweep of the blocks below it, which the cache no longer held (3
# decodes per block, 2 beside a mean in memory).
ANOMALY = """
import numpy as np, nuv
shape, dtype, blocks, name, in_memory = {case!r}
x = ((np.arange(np.prod(shape)) * 7919) % 1009).astype(dtype).reshape(shape)
a = nuv.compact(x, params={{"block_shape": blocks}})
f = x.astype(np.float64)
mean = nuv.asarray(f.mean(axis=0)) if in_memory else nuv.mean(a, axis=0)
got = getattr(nuv, name)(a - mean, axis=0).numpy()
want = getattr(np, name)(f - f.mean(axis=0), axis=0)
assert np.allclose(got, want, rtol=1e-12) if name == "std" else np.array_equal(got, want)
"""


@pytest.mark.parametrize("case", [
    ((300, 192, 256), "uint16", [100, 64, 64], "min", False),
    ((192, 256, 256), "int16", [64, 128, 64], "sum", False),
    ((192, 256, 256), "float32", [64, 128, 64], "max", False),
    ((192, 256, 256), "int16", [64, 128, 64], "std", False),
    ((16, 384, 1024), "uint8", [1, 384, 1024], "max", False),
    ((300, 192, 256), "float32", [100, 64, 64], "max", True),
    ((192, 256, 256), "int16", [64, 128, 64], "sum", True),
], ids=lambda c: f"{c[3]}-{c[1]}-{'x'.join(map(str, c[2]))}{'-in-memory' if c[4] else ''}")
def test_a_fold_of_an_anomaly_decodes_each_block_once_beside_its_mean(case):
    per_block, read = decodes_per_block(ANOMALY.format(case=case))
    assert per_block <= (1 if case[4] else 2), read
    held, budget = held_and_budget(read)
    assert held <= budget, read


# The same with the mean kept as a length-1 axis, along any axis, and blocks
# of any depth: read as its plain twin, each block decoded twice at most, a
# few blocks held. Broadcast at its own rank, the mean took a view of no axes
# that the rewrite joined away, and the fold then went through its sources'
# order (2.1 to 2.8 decodes per block, 20 MiB held); a broadcast of the kept
# mean, predicted on the mean's own blocks (8 decodes per block), was copied
# whole into memory, the anomaly's size, though the call keeps the mean.
KEPT_MEAN = """
import numpy as np, nuv
shape, dtype, blocks, name, axis = {case!r}
x = ((np.arange(np.prod(shape)) * 7919) % 1009).astype(dtype).reshape(shape)
a = nuv.compact(x, params={{"block_shape": blocks}} if blocks else None)
f = x.astype(np.float64)
got = getattr(nuv, name)(a - nuv.mean(a, axis=axis, keepdims=True), axis=axis).numpy()
want = getattr(np, name)(f - f.mean(axis=axis, keepdims=True), axis=axis)
assert np.allclose(got, want, rtol=1e-12) if name == "std" else np.array_equal(got, want)
"""


@pytest.mark.parametrize("case", [
    ((300, 256, 256), "uint16", [100, 64, 64], "max", 0),
    ((120, 64, 256), "float64", [15, 64, 256], "max", 0),
    ((100, 128, 128), "float32", None, "min", 0),
    ((96, 128, 160), "int16", [12, 128, 160], "std", 0),
    ((256, 64, 300), "uint16", [64, 16, 100], "min", 2),
    ((64, 300, 128), "float32", [64, 1, 128], "max", 1),
], ids=lambda c: f"{c[3]}-axis{c[4]}-{c[1]}-{'x'.join(map(str, c[2] or ['default']))}")
def test_a_fold_of_an_anomaly_from_a_kept_mean_reads_as_its_plain_twin(case):
    per_block, read = decodes_per_block(KEPT_MEAN.format(case=case))
    assert per_block <= 2, read
    assert "read once in memory" not in read, read
    held, _ = held_and_budget(read)
    assert held <= 8 << 20, read


# A mean removed at every level, the chain running through any operand or
# under a transpose, a roll or a flip: each fold reads the level below it from a copy kept
# whole, not by reading again every level under it (time grew with the square
# of the depth: 482 ms for 160 levels of (96, 96), 26 ms now). The decodes do
# not show it (the levels below are read out of blocks kept decoded); the plan
# does.
MEAN_EVERY_LEVEL = LEVELS + """
step = {{
    "x.T - m": lambda x, y, m, lib: x.T - m,
    "y + x - m": lambda x, y, m, lib: y + x - m,
    "y - m + x": lambda x, y, m, lib: y - m + x,
    "(x - m).T": lambda x, y, m, lib: (x - m).T,
    "flip(flip(x)) - m": lambda x, y, m, lib: lib.flip(lib.flip(x, 0), 0) - m,
    "roll(x - m)": lambda x, y, m, lib: lib.roll(x - m, 5, 1),
    "flip(y - m + x)": lambda x, y, m, lib: lib.flip(y - m + x * 0.5, 1),
    "flip(x - m)": lambda x, y, m, lib: lib.flip(x - m, 0),
    "roll(flip(x - m))": lambda x, y, m, lib: lib.roll(lib.flip(x - m, 0), 3, -1),
    "flip(x - m), roll(x - m)": lambda x, y, m, lib: (lambda u: lib.roll(
        u - lib.mean(u, axis=0, keepdims=True), 5, 1))(lib.flip(x - m, 0)),
    "flip(x - m, 1).T": lambda x, y, m, lib: lib.flip(x - m, 1).T * 0.5,
    "roll((x - m).T)": lambda x, y, m, lib: lib.roll((x - m).T, 3, 1),
    "u = x - m; flip(roll(y - m + u))": lambda x, y, m, lib: (lambda u: lib.flip(lib.roll(
        y - lib.mean(u, axis=0, keepdims=True) + u * 0.5, 3, 1), 0))(x - m),
}}[form]
x, y = nuv.compact(x0, params={{"block_shape": block}}), nuv.compact(y0)
z = x0.astype(np.float64)
for _ in range(levels):
    x = step(x, y, nuv.mean(x, axis=0, keepdims=True), nuv)
    z = step(z, y0, z.mean(axis=0, keepdims=True), np)
assert np.allclose(x.numpy(), z, rtol=1e-9, atol=1e-9)
"""


@pytest.mark.parametrize("case", [
    ("x.T - m", (48, 48), "float64", [16, 24], 40),
    ("y + x - m", (96, 80), "float64", [16, 24], 40),
    ("y - m + x", (64, 72), "float32", [8, 72], 30),
    ("(x - m).T", (60, 60), "float32", [20, 12], 40),
    ("flip(flip(x)) - m", (50, 70), "float64", [7, 70], 40),
    ("roll(x - m)", (40, 90), "float64", [10, 30], 40),
    ("flip(y - m + x)", (72, 56), "float32", [24, 56], 40),
    # Flips along the mean's own axis: every other fold reads in chunks.
    ("flip(x - m)", (64, 48), "float64", [16, 24], 50),
    ("flip(x - m)", (30, 12, 10), "float32", [6, 12, 10], 50),
    ("roll(flip(x - m))", (40, 36), "float64", [40, 9], 40),
    # The reductions asked first for the columns the roll wraps.
    ("flip(x - m), roll(x - m)", (48, 64), "float64", [12, 64], 30),
    # A transpose too: the next level's composition moves the views again.
    ("flip(x - m, 1).T", (40, 56), "float64", [40, 8], 40),
    ("roll((x - m).T)", (48, 48), "float32", [12, 48], 40),
    # The chain runs through the later operand, beside a mean at every level.
    ("u = x - m; flip(roll(y - m + u))", (80, 72), "float64", [80, 72], 30),
    ("u = x - m; flip(roll(y - m + u))", (60, 50), "float32", [15, 50], 30),
], ids=lambda c: f"{c[0]}-{len(c[1])}d")
def test_a_mean_removed_at_every_level_reads_the_level_below_from_a_kept_copy(case):
    read = last_plan(MEAN_EVERY_LEVEL.format(case=case))
    assert "chain top kept whole" in read, read[-3000:]
    means_removed = case[4] * case[0].count("- m")
    assert repeated_entries(read) <= 16 * means_removed, read[-3000:]


# Levels that read the level below along two paths, at every level: read
# from the top, each doubles (or more) the reads of everything under it. The
# plan of the last call must decode each block of every source at most twice
# and compute NumPy's values; those marked "copied" go level by level from
# the bottom, the others stay in the chain's loop, which shares the values.
TWO_PATHS = LEVELS + """
def mixed(m, x, y):
    d = x + 0.125 * (m.roll(x, 1, 0) + m.roll(x, -1, 1) - 2 * x)
    f = m.flip(d.T * 0.5 + d * 0.5, 0)
    return m.where(f > 0, f * 0.5, y * 0.5)
step = {{
    "where(x > 0, x * c, y * c)": lambda m, x, xp, y: m.where(x > 0, x * 0.5, y * 0.25),
    "where(x > y, y, x)": lambda m, x, xp, y: m.where(x > y, y, x * 0.5),
    "where(flip(x) > x, x, y)": lambda m, x, xp, y: m.where(m.flip(x, 0) > x, x, y),
    "x.T * c + x * c": lambda m, x, xp, y: x.T * 0.5 + x * 0.5,
    "diffusion by rolls": lambda m, x, xp, y:
        x + 0.125 * (m.roll(x, 1, 0) + m.roll(x, -1, 0) + m.roll(x, 1, 1) - 3 * x),
    "2 * x - xp + x * c": lambda m, x, xp, y: 2.0 * x - xp + x * 0.125,
    "x + (x - xp) * c": lambda m, x, xp, y: x + (x - xp) * 0.5,
    "y * c + (roll(x) + x) * c": lambda m, x, xp, y: y * 0.25 + (m.roll(x, 1, 0) + x) * 0.375,
    "diffusion, x.T + x, flip, where": lambda m, x, xp, y: mixed(m, x, y),
}}[form]
x = xp = nuv.compact(x0, params={{"block_shape": block}})
y = nuv.compact(y0)
z = zp = x0
for _ in range(levels):
    x, xp = step(nuv, x, xp, y), x
    z, zp = step(np, z, zp, y0), z
assert np.array_equal(x.numpy(), z), form
"""


@pytest.mark.parametrize("case, copied", [
    (("where(x > 0, x * c, y * c)", (60, 72), "float32", [20, 24], 12), False),
    (("where(x > y, y, x)", (40, 30, 20), "float64", [10, 30, 7], 12), False),
    (("where(flip(x) > x, x, y)", (50, 64), "float64", [16, 16], 12), True),
    (("x.T * c + x * c", (48, 48), "float32", [12, 48], 12), True),
    (("diffusion by rolls", (36, 40, 3), "float64", [9, 40, 3], 8), True),
    (("2 * x - xp + x * c", (64, 50), "float64", [64, 10], 12), True),
    (("x + (x - xp) * c", (64, 50), "float32", [16, 50], 12), False),
    (("y * c + (roll(x) + x) * c", (30, 20, 10), "float64", [10, 20, 5], 12), True),
    (("diffusion, x.T + x, flip, where", (40, 40), "float64", [10, 40], 6), True),
], ids=lambda c: c[0] if isinstance(c, tuple) else None)
def test_levels_read_along_two_paths_are_computed_once(case, copied):
    read = last_plan(TWO_PATHS.format(case=case))
    decodes = [float(line.split("(")[1].split(" per block")[0])
               for line in read.splitlines() if line.strip().startswith("source ")]
    assert decodes and max(decodes) <= 2.0, read[-3000:]
    assert ("chain copied level by level" in read) == copied, read[-3000:]
    assert repeated_entries(read) <= 16 * case[4], read[-3000:]


# A reduction at every few levels beside transposes of the chain: read from
# the top, each transposed level is decoded whole while the level below it
# is read, and each fold keeps a copy while it reads: memory grew with the
# depth (96 copies of a level at 240 levels; 450 MiB at 1,920 levels of
# 256x256). Copied level by level from the bottom, a few levels are held.
FOLDS_BESIDE_TRANSPOSES = LEVELS + """
step = {{
    "flip, x.T, x - max, x * c + y": lambda m, x, y: [
        lambda: m.flip(x, 0), lambda: x.T * 0.5,
        lambda: x - m.max(x, axis=1, keepdims=True) * 0.5, lambda: x * 0.75 + y],
    "flip(x, 1), x.T, x - mean(x, 0), x * c + y": lambda m, x, y: [
        lambda: m.flip(x, 1), lambda: x.T * 0.5,
        lambda: x - m.mean(x, axis=0, keepdims=True), lambda: x * 0.75 + y],
    "roll, x.T, x - max, y - x": lambda m, x, y: [
        lambda: m.roll(x, 3, 0), lambda: x.T,
        lambda: x - m.max(x, axis=1, keepdims=True) * 0.5, lambda: y - x * 0.5],
}}[form]
x, y = nuv.compact(x0, params={{"block_shape": block}}), nuv.compact(y0)
z = x0
for k in range(levels):
    x, z = step(nuv, x, y)[k % 4](), step(np, z, y0)[k % 4]()
assert np.allclose(x.numpy(), z, rtol=1e-5, atol=1e-5)
"""


@pytest.mark.parametrize("case", [
    ("flip, x.T, x - max, x * c + y", (128, 128), "float64", [32, 128], 240),
    ("flip(x, 1), x.T, x - mean(x, 0), x * c + y", (160, 160), "float32", [160, 16], 240),
    # Copied already: the chain runs through y - x's later operand.
    ("roll, x.T, x - max, y - x", (128, 128), "float64", [16, 16], 240),
], ids=lambda c: c[0])
def test_folds_beside_transposes_hold_a_few_levels_at_any_depth(case):
    read = last_plan(FOLDS_BESIDE_TRANSPOSES.format(case=case))
    held, _ = held_and_budget(read)
    level = np.prod(case[1]) * np.dtype(case[2]).itemsize
    assert held <= 24 * level, read[-3000:]
    assert "chain copied level by level" in read, read[-3000:]


# Each call that reads, and the name its plan is headed with.
CALLS = [
    ("nuv.compact(x, params={'block_shape': [16, 24]})", "nuv.compact"),
    ("a.compact(params={'block_shape': [32, 32]})", "Array.compact"),
    ("a.numpy()", "Array.numpy"),
    ("a.numpy(np.s_[3:9, 1])", "Array.numpy"),
    ("a[3:9, ::1]", "a[...]"),
    ("np.asarray(a.T)", "Array.__array__"),
    ("bool(a.sum())", "bool(a)"),
    ("nuv.write_array(a - a.mean(axis=0), os.path.join(tmp, 'z.nuv'))", "write_array"),
    ("(a * 2).write_to(io.BytesIO())", "write_array"),
]


def test_each_plan_is_headed_by_the_call_that_asked_for_it():
    script = "\n".join([
        "import io, os, tempfile",
        "import numpy as np, nuv",
        "x = np.arange(96 * 80, dtype=np.float64).reshape(96, 80)",
        "a = nuv.asarray(x)",
        "tmp = tempfile.mkdtemp()",
        *(f"{call}\nprint('after', flush=True, file=__import__('sys').stderr)" for call, _ in CALLS),
    ])
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, NUV_EXPLAIN="1"),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    # The plans each call printed, in order: one per call.
    per_call = done.stderr.split("after\n")[:-1]
    assert len(per_call) == len(CALLS)
    for (call, name), printed in zip(CALLS, per_call):
        headings = [line for line in printed.splitlines() if line.startswith("nuv read plan")]
        assert headings == [f"nuv read plan of {name}"], (call, printed)
