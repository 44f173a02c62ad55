"""Materialising reshapes, alone and among other views, against a plain read, one thread.

On a (4096, 8192) f64 smooth field (256 MiB) with the default layout, each
tree's `numpy()` against `a.numpy()` of the same compressed array: a reshape
to another row width, `reshape([n])`, `flatten`, a transposed reshape, a
reshape of a transpose and a large window of a reshape (the targets are the
first three, at most 1.5x). Then, for the same trees, the cost per MiB at
1 GiB against 64 MiB (best of three) and the peak memory a read takes beyond
its output, each in a fresh process (VmHWM after resetting it). Several builds of the module
can be measured side by side in one run by naming their extension files:

    .venv/bin/python bench/bench_remap.py [--quick] [--module OLD.so --module NEW.so]

`--quick` leaves out the 1 GiB runs.
"""

import argparse
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import load_module  # noqa: E402
from compare import best_of, smooth_field, status_kib  # noqa: E402

MIB = 1 << 20
# A case still running after this many seconds is reported as slower than it.
SLOW = 120

# (label, tree of a compressed (rows, cols) array); rows and cols even.
TREES = [
    ("a.reshape([rows*2, cols//2])", lambda nuv, a, r, c: a.reshape([r * 2, c // 2])),
    ("a.reshape([n])", lambda nuv, a, r, c: a.reshape([r * c])),
    ("nuv.flatten(a)", lambda nuv, a, r, c: nuv.flatten(a)),
    ("a.reshape([rows*2, cols//2]).T", lambda nuv, a, r, c: a.reshape([r * 2, c // 2]).T),
    ("a.T.reshape([cols*2, rows//2])", lambda nuv, a, r, c: a.T.reshape([c * 2, r // 2])),
    ("slice(a.reshape(...), [7:-9, 5:-3])",
     lambda nuv, a, r, c: nuv.slice(a.reshape([r * 2, c // 2]), np.s_[7:-9, 5:-3])),
    ("a.T (reference view)", lambda nuv, a, r, c: a.T),
]


def shape_for(mib):
    cols = 8192
    return (mib * MIB // 8 // cols, cols)


def ratio(module, index, repeat):
    """Runs in a fresh process: a.numpy() in ms and one tree's time against it."""
    nuv = load_module(module)
    x = smooth_field(shape_for(256))
    rows, cols = x.shape
    a = nuv.compact(x)
    del x
    ctx = nuv.ReadContext()
    base = best_of(repeat, lambda: a.numpy(context=ctx))
    tree = TREES[index][1](nuv, a, rows, cols)
    print(base * 1e3, best_of(repeat, lambda: tree.numpy(context=ctx)) / base)


def one_case(module, mib, index):
    """Runs in a fresh process: seconds per MiB of one tree (best of three) and its peak
    beyond the output."""
    nuv = load_module(module)
    rows, cols = shape_for(mib)
    x = smooth_field((rows, cols))
    a = nuv.compact(x)
    del x
    tree = TREES[index][1](nuv, a, rows, cols) if index >= 0 else a
    ctx = nuv.ReadContext()
    tree.numpy(np.s_[:1], context=ctx)  # warms the context
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets VmHWM to the current resident size
    before = status_kib("VmRSS")
    elapsed = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        out = tree.numpy(context=ctx)
        elapsed = min(elapsed, time.perf_counter() - start)
        peak = status_kib("VmHWM") - before - out.nbytes // 1024
        del out
    print(elapsed / mib, peak / 1024)


def fresh(module, *case):
    """One case in a fresh process; None when it takes longer than SLOW seconds."""
    args = [sys.executable, __file__, "--one"] + [str(v) for v in case]
    if module:
        args += ["--module", module]
    try:
        run = subprocess.run(args, check=True, capture_output=True, text=True, timeout=SLOW)
    except subprocess.TimeoutExpired:
        return None
    return [float(v) for v in run.stdout.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", default=[])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--one", nargs="+", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    modules = args.module or [None]
    repeat = 2 if args.quick else 3
    if args.one:
        if args.one[0] == 0:
            ratio(modules[0], args.one[1], repeat)
        else:
            one_case(modules[0], *args.one)
        return
    names = [os.path.basename(m) if m else "nuv" for m in modules]
    print("(4096, 8192) f64, 256 MiB: tree.numpy() / a.numpy() (target <= 1.5 for the first three)")
    print(f"{'case':40}" + "".join(f"{n:>24}" for n in names))
    for index, (label, _) in enumerate(TREES):
        cells = []
        for module in modules:
            got = fresh(module, 0, index)
            cells.append(f"{got[1]:8.2f}x of {got[0]:6.0f} ms" if got else f"> {SLOW} s")
        print(f"{label:40}" + "".join(f"{c:>24}" for c in cells))
    if args.quick:
        return
    # Per-MiB cost at 1 GiB against 64 MiB (target <= 1.3) and peak memory
    # beyond the output (budget 160 MiB), each case in its own process.
    for module, name in zip(modules, names):
        print(f"\n{name}: per-MiB cost 1 GiB / 64 MiB, peak MiB beyond the output at 1 GiB")
        for index in [-1] + list(range(len(TREES) - 1)):
            label = TREES[index][0] if index >= 0 else "a.numpy()"
            small, large = fresh(module, 64, index), fresh(module, 1024, index)
            if small is None or large is None:
                print(f"{label:40}{'> ' + str(SLOW) + ' s':>11}")
                continue
            print(f"{label:40}{large[0] / small[0]:10.2f}x{large[1]:12.1f}")


if __name__ == "__main__":
    main()
