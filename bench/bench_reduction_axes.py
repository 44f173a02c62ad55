"""Reductions along the last axis against the same reductions along the first,
on the default-layout arrays of compare.py, in one run: a (8192, 2048) smooth
float64 field and (16384, 2048) int32 sensor counts. Along axis 0 neighbouring
output elements advance together; along axis 1 each output element folds a
run of its own, strictly in order, so this ratio shows what that costs (target
<= 1.5 for sum). np.sum is printed for reference. Times are the best of
--repeat runs; the median is printed beside it, as the machine may be shared.

    .venv/bin/python bench/bench_reduction_axes.py [--repeat N] [--quick]
"""

import argparse
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import nuv  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import sensor_counts, smooth_field  # noqa: E402


def times_of(repeat, function):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="sum only")
    args = parser.parse_args()
    datasets = [("f64", smooth_field((8192, 2048))), ("i32", sensor_counts((16384, 2048)))]
    reductions = [("sum", nuv.sum, np.sum)]
    if not args.quick:
        reductions += [("mean", nuv.mean, np.mean), ("var", nuv.var, np.var),
                       ("min", nuv.min, np.min), ("argmax", nuv.argmax, np.argmax)]
    print(f"{'case':<12} {'axis 1 best/med (ms)':>21} {'axis 0 best/med (ms)':>21} "
          f"{'1 / 0':>6} {'np axis 1':>10} {'np axis 0':>10}")
    for label, x in datasets:
        a = nuv.compact(x)
        ctx = nuv.ReadContext()
        for name, ours, theirs in reductions:
            measured = {}
            for axis in (1, 0):
                measured[axis] = times_of(
                    args.repeat, lambda axis=axis: ours(a, axis=axis).numpy(context=ctx))
            reference = {axis: times_of(args.repeat, lambda axis=axis: theirs(x, axis=axis))[0]
                         for axis in (1, 0)}
            ratio = measured[1][0] / measured[0][0]
            print(f"{label + ' ' + name:<12} "
                  f"{measured[1][0] * 1e3:>10.1f}/{measured[1][1] * 1e3:<10.1f}"
                  f"{measured[0][0] * 1e3:>10.1f}/{measured[0][1] * 1e3:<10.1f} "
                  f"{ratio:>6.2f} {reference[1] * 1e3:>10.1f} {reference[0] * 1e3:>10.1f}")
        del a


if __name__ == "__main__":
    main()
