"""Reductions along the last axis against the same reductions along the first,
on the default-layout arrays of compare.py, in one run: a (8192, 2048) smooth
float64 field and (16384, 2048) int32 sensor counts. Along axis 0 neighbouring
output elements advance together; along axis 1 each output element folds a
run of its own, strictly in order, so this ratio shows what that costs (target
<= 1.5 for sum). np.sum is printed for reference. Times are the best of
--repeat runs; the median is printed beside it, as the machine may be shared.

    .venv/bin/python bench/bench_reduction_axes.py [--repeat N] [--quick]

With --multi it prints instead a table of reductions over several axes (and
one, and all) on 4-D and 3-D arrays of uint8, int16, float32 and float64 with
the default layout, each as a ratio to a plain numpy() read of the same array
(targets: <= 1.3x for float32/float64 and <= 1.6x for 8- and 16-bit sources,
var and std <= 2.5x and <= 3x). Several builds are loaded into one process and
measured case by case in turn, so that a shared machine's load falls on both:

    .venv/bin/python bench/bench_reduction_axes.py --multi [--dtype uint8 ...]
        [--shape 200,5,300,40 ...] [--reduction var ...] [--module OLD.so --module NEW.so]

With --parts it prints instead the cost of a one-axis reduction, `nuv.sum(a,
axis=1)`, whose result is read whole (which reads it in parts of its own
blocks), row by row as regions (through one context, and each with a fresh
one), compacted, and under an element-wise operation, each against the same
plain read of its input (target: near 1x):

    .venv/bin/python bench/bench_reduction_axes.py --parts [--shape ...] [--dtype ...]
        [--module OLD.so --module NEW.so]

With --scaling it prints instead how the cost per MiB grows from 64 MiB to
1 GiB (target <= 1.3x) for sums along each axis, a whole sum, a sum of the
transpose and a mean, on f64, f32, i16 and u8 smooth fields (2048 columns,
default layouts), beside a plain numpy() read of the same array, which shows
how much of the growth is decoding's own, and the memory each case held at the
largest size beyond its input and result (peak resident memory during one call
less the resident memory before it and the result's bytes). Each size runs in
a fresh process; several builds can be compared side by side:

    .venv/bin/python bench/bench_reduction_axes.py --scaling [--module OLD.so --module NEW.so]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import load_module  # noqa: E402
from bench_relayout import held_beyond  # noqa: E402
from compare import best_of, sensor_counts, smooth_field  # noqa: E402

MIB = 1 << 20
SCALING_CASES = {
    "numpy()": lambda nuv, a: a.numpy(),
    "sum(a, axis=0)": lambda nuv, a: nuv.sum(a, axis=0).numpy(),
    "sum(a, axis=1)": lambda nuv, a: nuv.sum(a, axis=1).numpy(),
    "sum(a)": lambda nuv, a: nuv.sum(a).numpy(),
    "sum(a.T, axis=1)": lambda nuv, a: nuv.sum(a.T, axis=1).numpy(),
    "a.mean(axis=0)": lambda nuv, a: a.mean(axis=0).numpy(),
}
SCALING_DTYPES = ["float64", "float32", "int16", "uint8"]


def smooth_of(dtype, nbytes, cols=2048):
    """A smooth field of `nbytes` in `dtype`, built in bands so no f64 copy of it is held."""
    rows = nbytes // np.dtype(dtype).itemsize // cols
    out = np.empty((rows, cols), dtype)
    band = 4096
    # Integers get the field scaled to a good part of their range.
    scale, offset = {"int16": (8000.0, 0.0), "uint8": (100.0, 127.0)}.get(dtype, (1.0, 0.0))
    for r in range(0, rows, band):
        part = smooth_field((min(band, rows - r), cols), seed=r)
        out[r:r + band] = part * scale + offset if scale != 1.0 else part
    return out


def scaling_child(module_path, dtype, nbytes, repeat):
    nuv = load_module(module_path)
    a = nuv.compact(smooth_of(dtype, nbytes))
    measured = {case: (held_beyond(nuv, lambda f=f: f(nuv, a)),
                       best_of(repeat, lambda f=f: f(nuv, a), budget=30.0))
                for case, f in SCALING_CASES.items()}
    print(json.dumps(measured))


def scaling(modules, sizes, repeat):
    print(f"{'dtype':8} {'case':18} {'module':24} "
          + " ".join(f"{f'ms at {m}M':>11}" for m in sizes) + f" {'per MiB growth':>15} {'held MiB':>9}")
    for dtype in SCALING_DTYPES:
        measured = {}
        for module in modules:
            for m in sizes:
                command = [sys.executable, __file__, "--scaling-child", dtype, str(m * MIB),
                           str(repeat)] + (["--module", module] if module else [])
                out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
                measured[module, m] = json.loads(out.strip().splitlines()[-1])
        for case in SCALING_CASES:
            for module in modules:
                # Two builds of one module differ by the directory they lie in.
                name = os.path.join(*module.split(os.sep)[-2:])[:24] if module else "nuv"
                t = [measured[module, m][case][1] for m in sizes]
                growth = (t[-1] / sizes[-1]) / (t[0] / sizes[0])
                print(f"{dtype:8} {case:18} {name:24} "
                      + " ".join(f"{x * 1e3:11.1f}" for x in t) + f" {growth:14.2f}x"
                      f" {measured[module, sizes[-1]][case][0]:9.1f}",
                      flush=True)


# 4-D shapes with a short second axis (channels), whose default blocks hold
# part of it: folds over several axes cut across those blocks.
MULTI_SHAPES = [(1500, 4, 48, 80), (2000, 3, 64, 64), (400, 5, 100, 120), (96, 160, 200)]
MULTI_AXES = {4: [(0, 2, 3), (0, 1), (1, 2, 3), (0, 3), (1, 2), None, (0,)],
              3: [(0, 2), (1, 2), None, (0,)],
              # Several axes of a 5-D array (--shape 40,5,60,70,30).
              5: [(0, 2), (1, 3), (0, 1, 3), (0, 4), (2, 3)]}
MULTI_REDUCTIONS = ["sum", "mean", "max", "min", "product", "all", "any", "var", "std"]


def multi_values(dtype, shape):
    """Smooth data with noise, scaled to a good part of an integer type's range."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal(shape, dtype=np.float32)
    x += np.sin(np.arange(shape[-1], dtype=np.float32) / 7.0)
    if dtype == "uint8":
        return np.clip(x * 30 + 128, 0, 255).astype(dtype)
    if dtype == "int16":
        return (x * 3000).astype(dtype)
    if dtype == "bool":
        return x > -2.5
    return x.astype(dtype)


def loaded_modules(modules):
    return [(os.path.join(*m.split(os.sep)[-2:])[:20] if m else "nuv", load_module(m))
            for m in modules]


def multi(modules, repeat, dtypes, shapes, reductions):
    loaded = loaded_modules(modules)
    print(f"{'dtype':8} {'shape':18} {'reduction':8} {'axes':10} {'target':>6} "
          + " ".join(f"{name:>20}" for name, _ in loaded))
    for shape in shapes:
        rank = len(shape)
        for dtype in dtypes:
            x = multi_values(dtype, shape)
            arrays = [nuv.compact(x) for _, nuv in loaded]
            plain = [float("inf")] * len(loaded)
            for name in reductions:
                if dtype == "bool" and name == "product":
                    continue  # no product of bools
                for axes in MULTI_AXES[rank]:
                    axis = list(axes) if axes else None
                    times = [float("inf")] * len(loaded)
                    # Builds in turn, a plain read beside each case.
                    for _ in range(repeat):
                        for k, ((_, nuv), a) in enumerate(zip(loaded, arrays)):
                            f = getattr(nuv, name)
                            times[k] = min(times[k], best_of(1, lambda: f(a, axis=axis).numpy()))
                            plain[k] = min(plain[k], best_of(1, a.numpy))
                    narrow = np.dtype(dtype).itemsize <= 2
                    target = (3.0 if narrow else 2.5) if name in ("var", "std") else (
                        1.6 if narrow else 1.3)
                    print(f"{dtype:8} {str(shape):18} {name:8} {str(axes or 'all'):10} {target:6.1f} "
                          + " ".join(f"{t / p:19.2f}x" for t, p in zip(times, plain)), flush=True)


PARTS_SHAPES = [(2000, 3, 64, 64), (200, 5, 300, 40), (64, 7, 33, 129)]


def parts(modules, repeat, dtypes, shapes, axis=1):
    """A one-axis sum read whole and in parts, each against the same read of its input."""
    loaded = loaded_modules(modules)
    print(f"{'dtype':8} {'shape':18} {'case':26} "
          + " ".join(f"{name:>20}" for name, _ in loaded))
    for shape in shapes:
        for dtype in dtypes:
            x = multi_values(dtype, shape)
            arrays = [nuv.compact(x) for _, nuv in loaded]
            # Parts of one leading row each, about a block of the output.
            regions = [(slice(i, i + 1),) for i in range(shape[0])]
            inputs = [r[:axis] + (slice(None),) + r[axis:] for r in regions]
            # Each case: the reduction's read, and the plain read it is measured against.
            cases = {
                "numpy()": (lambda nuv, a, r: r.numpy(), lambda nuv, a: a.numpy()),
                "parts, one context": (
                    lambda nuv, a, r: [r.numpy(g, context=ctx) for ctx in [nuv.ReadContext()]
                                       for g in regions],
                    lambda nuv, a: [a.numpy(g, context=ctx) for ctx in [nuv.ReadContext()]
                                    for g in inputs]),
                "parts, fresh contexts": (lambda nuv, a, r: [r.numpy(g) for g in regions],
                                          lambda nuv, a: [a.numpy(g) for g in inputs]),
                "compact(sum)": (lambda nuv, a, r: nuv.compact(r), lambda nuv, a: a.numpy()),
                "(sum * 2).numpy()": (lambda nuv, a, r: (r * 2).numpy(), lambda nuv, a: a.numpy()),
            }
            for case, (f, g) in cases.items():
                times = [float("inf")] * len(loaded)
                plain = [float("inf")] * len(loaded)
                for _ in range(repeat):
                    for k, ((_, nuv), a) in enumerate(zip(loaded, arrays)):
                        r = nuv.sum(a, axis=axis)
                        times[k] = min(times[k], best_of(1, lambda: f(nuv, a, r)))
                        plain[k] = min(plain[k], best_of(1, lambda: g(nuv, a)))
                print(f"{dtype:8} {str(shape):18} {case:26} "
                      + " ".join(f"{t / p:19.2f}x" for t, p in zip(times, plain)), flush=True)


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
    parser.add_argument("--scaling", action="store_true",
                        help="per-MiB cost at 64 MiB against 1 GiB, one process per size")
    parser.add_argument("--sizes", type=int, nargs=2, default=[64, 1024],
                        help="the two sizes in MiB for --scaling")
    parser.add_argument("--module", action="append", default=[],
                        help="an extension file to load instead of the installed nuv")
    parser.add_argument("--scaling-child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--multi", action="store_true",
                        help="reductions over several axes against a plain read, by dtype")
    parser.add_argument("--dtype", action="append", help="with --multi: only these dtypes")
    parser.add_argument("--shape", action="append",
                        help="with --multi or --parts: these shapes (3-D or 4-D), e.g. 200,5,300,40")
    parser.add_argument("--reduction", action="append", choices=MULTI_REDUCTIONS,
                        help="with --multi: only these reductions")
    parser.add_argument("--parts", action="store_true",
                        help="a one-axis sum read in parts against reads of their input")
    args = parser.parse_args()
    shapes = [tuple(int(n) for n in s.split(",")) for s in args.shape or []]
    if args.multi:
        multi(args.module or [None], min(args.repeat, 5),
              args.dtype or ["uint8", "int16", "float32", "float64"],
              shapes or MULTI_SHAPES, args.reduction or MULTI_REDUCTIONS)
        return
    if args.parts:
        parts(args.module or [None], min(args.repeat, 5), args.dtype or ["float64"],
              shapes or PARTS_SHAPES)
        return
    if args.scaling_child:
        dtype, nbytes, repeat = args.scaling_child
        scaling_child(args.module[0] if args.module else None, dtype, int(nbytes), int(repeat))
        return
    if args.scaling:
        scaling(args.module or [None], args.sizes, min(args.repeat, 3))
        return
    nuv = load_module(None)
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
