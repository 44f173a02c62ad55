"""The cost of a tree's depth: shallow trees read many times (where a cost per
node read shows) and chains thousands of levels deep, one thread.

Shallow: 1-element reads and 64x64 window reads of `a * 2 + b` over
compressed (4096, 4096) f64 arrays, and a whole read of a 3-level tree of
small arrays; deep: `x = x * 0.99 + y` repeated 2,000 times over a (256, 256)
array read whole, against NumPy's loop; and dropping a chain of 100,000
transposes. Every time is the best of a few runs. Several builds of the module
can be measured side by side in one run by naming their extension files:

    .venv/bin/python bench/bench_deep_trees.py [--quick] [--module OLD.so --module NEW.so]
"""

import os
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


def main():
    parser = arguments(__doc__, "smaller arrays and chains")
    add_module_option(parser)
    args = parser.parse_args()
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
