"""Compositions whose arithmetic promotes 8-bit integers to float16 (a uint8
array times a Python float), each beside a plain read of the source, one
thread, best of five:

    mul       (a * 2.0).numpy()
    mean      nuv.mean(r4 * 2.0, axis=0), r4 = a.reshape((k, T/k, Y, X))
    sum       nuv.sum((r4 * 2.0).reshape(a.shape), axis=0)
    var       nuv.var(r4 * 2.0 + 1.0, axis=0)
    astype    nuv.astype(a, float16).numpy()

Several builds side by side, in one run:

    .venv/bin/python bench/bench_half.py [--module OLD.so --module NEW.so] [--shape T Y X]
"""

import argparse
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import add_module_option, load_module  # noqa: E402
from compare import best_of  # noqa: E402


def cases(nuv, a, k):
    t, y, x = a.shape
    r4 = a.reshape([k, t // k, y, x])
    return {
        "mul": lambda: (a * 2.0).numpy(),
        "mean": lambda: nuv.mean(r4 * 2.0, axis=0).numpy(),
        "sum": lambda: nuv.sum((r4 * 2.0).reshape([t, y, x]), axis=0).numpy(),
        "var": lambda: nuv.var(r4 * 2.0 + 1.0, axis=0).numpy(),
        "astype": lambda: nuv.astype(a, "float16").numpy(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_module_option(parser)
    parser.add_argument("--shape", type=int, nargs=3, default=[96, 512, 512])
    parser.add_argument("--k", type=int, default=8)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    # Smooth in space with a little noise, as image bands are: it compresses.
    t, y, x = args.shape
    ramp = (np.arange(y)[:, None] // 8 + np.arange(x)[None, :] // 8) % 160
    values = np.empty(args.shape, np.uint8)
    for i in range(t):
        values[i] = ramp + rng.integers(0, 4, size=(y, x)) + i % 16
    paths = args.module or [None]
    rows = {}
    for path in paths:
        nuv = load_module(path)
        a = nuv.compact(values)
        read = best_of(5, a.numpy)
        rows.setdefault("read", []).append((read, 1.0))
        for name, run in cases(nuv, a, args.k).items():
            took = best_of(5, run)
            rows.setdefault(name, []).append((took, took / read))
    labels = [os.path.basename(p) if p else "nuv" for p in paths]
    print(f"{'case':8}" + "".join(f"{label[:22]:>24}" for label in labels) + "   (ms, x a plain read)")
    for name, cells in rows.items():
        print(f"{name:8}" + "".join(f"{ms * 1e3:>14.1f} ms {r:>6.2f}x" for ms, r in cells))


if __name__ == "__main__":
    main()
