"""The cost of a tree's depth: shallow trees read many times (where a cost per
node read shows) and chains thousands of levels deep, one thread.

Shallow: 1-element reads and 64x64 window reads of `a * 2 + b` over
compressed (4096, 4096) f64 arrays, and a whole read of a 3-level tree of
small arrays; deep: `x = x * 0.99 + y` repeated 2,000 times over a (256, 256)
array read whole, against NumPy's loop; and dropping a chain of 100,000
transposes. Every time is the best of a few runs.

--deep adds what depth costs at scale, each case in a child process: the peak
memory a read of a long `x * 0.99 + y` chain holds beyond its inputs and
result (1,500 steps on (768, 1280) f64, 10,000 on (1024, 1024) for builds
named with --large-module only, since a build that holds a chunk per level
needs 15 GB there), its time against NumPy's loop over the decoded arrays
(3,000 steps on (384, 640)), and time at 2N levels over time at N for chains
of transposes (a sum along axis 0 and a compaction over a plain (512, 512)
array), of `x - mean(x, axis=0, keepdims=True)` (also with a flip along
axis 0, or that flip and a roll, after each step) and `x - max(x, axis=1,
keepdims=True)`, and of chains with a flip or a roll between element-wise
steps (with their peak memory), and of rolls along alternating axes
wrapping at every level (128x64 and 1024x1024), of turns of reshapes, a
wrapping roll and a flip (read whole and a large part), and of a
concatenation that rotates the rows by one at every level. Several builds of the
module can be measured side by side in one run by naming their extension
files:

    .venv/bin/python bench/bench_deep_trees.py [--quick] [--deep] [--module OLD.so --module NEW.so]
"""

import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_reads import add_module_option, ms, named_modules  # noqa: E402
from compare import arguments, best_of  # noqa: E402


def cases(nuv, quick):
    """(label, call) pairs for one build of the module."""
    rng = np.random.default_rng(0)
    n = 1024 if quick else 4096
    a0, b0 = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    a, b = nuv.compact(a0), nuv.compact(b0)
    shallow = a * 2.0 + b
    points = rng.integers(0, n, size=(200, 2)).tolist()
    ctx = nuv.ReadContext()
    small = [nuv.asarray(rng.standard_normal((64,))) for _ in range(3)]
    x0, y0 = rng.standard_normal((256, 256)), rng.standard_normal((256, 256))
    steps = 500 if quick else 2000

    def deep_chain():
        x, y = nuv.compact(x0), nuv.compact(y0)
        for _ in range(steps):
            x = x * 0.99 + y
        return x

    chain = deep_chain()

    def point_reads():
        for r, c in points:
            shallow.numpy((r, c), context=ctx)

    def window_reads():
        for r, c in points[:50]:
            shallow.numpy((slice(r // 2, r // 2 + 64), slice(c // 2, c // 2 + 64)), context=ctx)

    def small_tree():
        for _ in range(200):
            ((small[0] + small[1]) * small[2]).numpy()

    def drop_transposes():
        t = nuv.asarray(np.arange(6.0).reshape(2, 3))
        for _ in range(50_000):
            t = t.T
        start = time.perf_counter()
        del t
        return time.perf_counter() - start

    return [
        ("200 1-element reads of a*2+b", point_reads),
        ("50 64x64 windows of a*2+b", window_reads),
        ("200 reads of (p+q)*r, 64 items", small_tree),
        (f"x*0.99+y x{steps}, read whole", chain.numpy),
        ("drop 50,000 transposes", drop_transposes),
    ]


# Runs in a child process: one deep case of one build, printed as JSON.
CHILD = r"""
import json, resource, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from bench_reads import load_module
nuv = load_module(sys.argv[2] or None)
case, n = sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(0)

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def timed(call):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best

if case == "chain":
    rows, cols = map(int, sys.argv[5].split("x"))
    x0, y0 = rng.standard_normal((rows, cols)), rng.standard_normal((rows, cols))
    x, y = nuv.compact(x0), nuv.compact(y0)
    for _ in range(n):
        x = x * 0.99 + y
    x1, y1 = x0.copy(), y0.copy()  # NumPy's loop over the decoded arrays
    def numpy_loop():
        z = x1
        for _ in range(n):
            z = z * 0.99 + y1
        return z
    want = numpy_loop()
    before = peak_kib()
    start = time.perf_counter()
    got = x.numpy()
    took = time.perf_counter() - start
    rise = (peak_kib() - before) / 1024 - got.nbytes / 2**20
    assert np.array_equal(got, want)
    del got
    print(json.dumps({"rise_mib": rise, "time": took, "numpy": timed(numpy_loop) if n <= 3000 else None}))
elif case == "transpose":
    k = int(sys.argv[5])
    a = nuv.asarray(rng.standard_normal((k, k)))
    t = a
    for _ in range(n):
        t = t.T
    print(json.dumps({"sum": timed(lambda: nuv.sum(t, axis=0).numpy()),
                      "compact": timed(lambda: nuv.compact(t))}))
elif case == "alternate":
    # A view between every two element-wise steps: planning moves views up,
    # and each wrap cuts the level below in two pieces.
    x = nuv.compact(rng.standard_normal(tuple(int(e) for e in (sys.argv[5] or "128x64").split("x"))))
    for i in range(n):
        x = nuv.roll(x * 1.0001, 1 + i % 5, axis=i % 2)
    print(json.dumps({"read": timed(x.numpy)}))
elif case == "reshaped":
    # Each turn reshapes, rolls with a wrap and transposes: nested walks below
    # a reshape repeat once per piece of the walk around them.
    rows, cols = map(int, sys.argv[5].split("x"))
    x = nuv.compact((rng.standard_normal((rows, cols)) * 4000).astype(np.int32),
                    params={"block_shape": [17, 33]})
    for turn in range(n):
        flat = nuv.reshape(x - 3, [rows * cols])
        x = nuv.permute_axes(nuv.reshape(nuv.roll(flat, -11 * turn - 1, 0), [cols, rows]), [1, 0])
    print(json.dumps({"read": timed(x.numpy), "sum": timed(lambda: nuv.sum(x, axis=0).numpy()),
                      "compact": timed(lambda: nuv.compact(x))}))
elif case == "cut":
    # Reshapes and a wrapping roll at every turn, read whole and in a large part.
    rows, cols = map(int, sys.argv[5].split("x"))
    x = nuv.compact(rng.standard_normal((rows, cols)))
    for _ in range(n):
        x = nuv.flip(nuv.reshape(nuv.roll(nuv.reshape(x * 1.5 - 1, [rows * cols]), 7, 0),
                                 [rows, cols]), [0])
    print(json.dumps({"read": timed(x.numpy),
                      "part": timed(lambda: x[rows // 40:rows * 3 // 4, cols // 25:cols * 3 // 4])}))
elif case == "rotate":
    # A concatenation of the array's rows rotated by one at every level.
    x = nuv.compact(rng.standard_normal((512, 512)))
    start = time.process_time()
    for _ in range(n):
        x = nuv.concatenate([x[1:], x[:1]], axis=0)
    built = time.process_time() - start
    print(json.dumps({"build": built, "read": timed(x.numpy)}))
elif case == "mean":
    # With a view of the whole after each step (the extra argument): none, a
    # flip along the mean's own axis, or that flip and a roll in turn.
    views = sys.argv[5]
    x = nuv.compact(rng.standard_normal((256, 256) if views else (128, 64)))
    for i in range(n):
        x = x - nuv.mean(x, axis=0, keepdims=True)
        if views == "flip" or (views == "flip, roll" and i % 2 == 0):
            x = nuv.flip(x, 0)
        elif views == "flip, roll":
            x = nuv.roll(x, 5, 1)
    print(json.dumps({"mean": timed(x.numpy)}))
elif case == "max":
    x = nuv.compact(rng.standard_normal((64, 200)).astype(np.float32))
    for _ in range(n):
        x = x - nuv.max(x, axis=1, keepdims=True)
    print(json.dumps({"max": timed(x.numpy)}))
elif case in ("flip", "roll"):
    # A view between element-wise steps, on a few MiB: memory and time per level.
    x0, y0 = rng.standard_normal((512, 512)), rng.standard_normal((512, 512))
    x, y = nuv.compact(x0), nuv.compact(y0)
    for i in range(n):
        if case == "flip":
            x = nuv.flip(x * 0.99 + y, axis=i % 2)
        else:
            x = nuv.roll(x, 1 + i % 3, 1) * 0.99 + y
    before = peak_kib()
    start = time.perf_counter()
    got = x.numpy()
    took = time.perf_counter() - start
    rise = (peak_kib() - before) / 1024 - got.nbytes / 2**20
    print(json.dumps({"read": took, "rise_mib": rise}))
"""


def child(path, case, n, extra=""):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", CHILD, here, path or "", case, str(n), extra],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def deep_rows(paths, large_paths, quick):
    """The --deep table: memory, time against NumPy, and 2N/N ratios, per build."""
    names = [os.path.splitext(os.path.basename(p))[0] if p else "nuv" for p in paths]
    print("peak memory beyond inputs and result, x = x * 0.99 + y read whole")
    chains = [(1500, "768x1280", paths)]
    if not quick:
        chains.append((10_000, "1024x1024", [p for p in paths if p in large_paths]))
    for steps, shape, run in chains:
        print(f"  {steps} steps on {shape} f64")
        for name, path in zip(names, paths):
            if path not in run:
                continue
            r = child(path, "chain", steps, shape)
            print(f"    {name:<24} {r['rise_mib']:9.1f} MiB {r['time']:8.2f} s")
    steps = 1000 if quick else 3000
    print(f"x = x * 0.99 + y, {steps} steps on 384x640 f64, against NumPy's loop")
    for name, path in zip(names, paths):
        r = child(path, "chain", steps, "384x640")
        print(f"    {name:<24} {ms(r['time'])} numpy {ms(r['numpy'])} {r['time'] / r['numpy']:6.2f}x")
    print("time at 2N levels / time at N")
    for label, case, n, extra, keys in [
            ("transposes of a plain 512x512 f64", "transpose", 2000, "512", ("sum", "compact")),
            ("x - mean(x, axis=0, keepdims=True), 128x64 f64", "mean", 250, "", ("mean",)),
            ("x = flip(x - mean(x, axis=0, keepdims=True), 0), 256x256 f64", "mean", 480,
             "flip", ("mean",)),
            ("the same, flip(.., 0) and roll(.., 5, 1) in turn, 256x256 f64", "mean", 480,
             "flip, roll", ("mean",)),
            ("x = roll(x * 1.0001, ...), 128x64 f64", "alternate", 2000, "", ("read",)),
            ("x = roll(x * 1.0001, ...), 1024x1024 f64", "alternate", 200, "1024x1024", ("read",)),
            ("x - max(x, axis=1, keepdims=True), 64x200 f32", "max", 250, "", ("max",)),
            ("x = flip(x * 0.99 + y, axis=i % 2), 512x512 f64", "flip", 1000, "",
             ("read", "rise_mib")),
            ("x = roll(x, 1 + i % 3, 1) * 0.99 + y, 512x512 f64", "roll", 1000, "",
             ("read", "rise_mib")),
            ("x = reshape(roll(reshape(x - 3)), ...).T turns, 384x512 i32", "reshaped", 8, "384x512",
             ("read", "sum", "compact")),
            ("the same, 96x200 i32", "reshaped", 20, "96x200", ("read", "sum", "compact")),
            ("x = flip(reshape(roll(reshape(x * 1.5 - 1)), ...)) turns, 384x512 f64", "cut", 40,
             "384x512", ("read", "part")),
            ("x = concatenate([x[1:], x[:1]], 0), 512x512 f64 (CPU to build)", "rotate", 5000, "",
             ("build", "read"))]:
        n = n // 2 if quick else n
        print(f"  {label}, N = {n}")
        for name, path in zip(names, paths):
            one, two = child(path, case, n, extra), child(path, case, 2 * n, extra)
            cells = " ".join(f"{k} {ms(one[k])} -> {ms(two[k])} {two[k] / one[k]:5.2f}x"
                             if k != "rise_mib" else
                             f"peak rise {one[k]:6.1f} -> {two[k]:6.1f} MiB" for k in keys)
            print(f"    {name:<24} {cells}")


def main():
    parser = arguments(__doc__, "smaller arrays and chains")
    add_module_option(parser)
    parser.add_argument("--deep", action="store_true",
                        help="memory, time against NumPy and 2N/N ratios of deep chains")
    parser.add_argument("--large-module", action="append", default=[],
                        help="a build also run at 10,000 steps on 1024x1024 (repeatable)")
    args = parser.parse_args()
    if args.deep:
        paths = (args.module or [None]) + [p for p in args.large_module
                                           if p not in (args.module or [])]
        deep_rows(paths, args.large_module, args.quick)
        return
    modules = named_modules(args.module)
    repeat = 3 if args.quick else 5
    rows = {name: cases(nuv, args.quick) for name, nuv in modules}
    labels = [label for label, _ in next(iter(rows.values()))]
    print(f"best of {repeat}; ratio = time / the first build's time")
    for i, label in enumerate(labels):
        print(label)
        first = None
        for name, _ in modules:
            call = rows[name][i][1]
            if label.startswith("drop"):
                t = min(call() for _ in range(repeat))
            else:
                t = best_of(repeat, call)
            first = first or t
            print(f"  {name:<26} {ms(t)} {t / first:7.2f}x")


if __name__ == "__main__":
    main()
