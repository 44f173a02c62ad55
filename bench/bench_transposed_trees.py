"""Element-wise trees over transposed operands read into memory, one thread.

Each tree's `numpy()` against `r.numpy()` of a compressed array `r` with the
tree's own shape and dtype (the same bytes out), measured in the same fresh
process, best of three; also the memory the tree's read held beyond its inputs
and its result (peak resident memory during the call less the resident memory
before it and the result's bytes). The operands are smooth fields, compressed
with the default layout unless the case names a block shape:

    s + s.T            a square s
    s.T + s            the transposed operand first
    a + b.T            two arrays, b of the transposed shape
    s + s.T, blocks    odd fixed blocks (a prime number of rows, a third of the columns)
    cast(s) + s.T      a cast in the tree: f32 of s plus s.T, or s.T cast to f64
    x * permute(y)     3-D, y's axes (2, 0, 1) against x's

at output sizes of 16, 64 and 160 MiB (the memory budget), for each `--dtype`
(f64 f32 i32 i16 u8 by default). Several builds of the module can be measured
side by side by naming their extension files:

    .venv/bin/python bench/bench_transposed_trees.py [--dtype f64 ...] [--sizes 16 64 160]
        [--case NAME ...] [--module OLD.so --module NEW.so]
"""

import argparse
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import load_module  # noqa: E402
from bench_relayout import held_beyond  # noqa: E402
from compare import best_of, fresh_process_json, smooth_field  # noqa: E402

MIB = 1 << 20
TARGET = 3.0
DTYPES = {"f64": np.float64, "f32": np.float32, "i32": np.int32, "i16": np.int16, "u8": np.uint8}
CASES = ["s + s.T", "s.T + s", "a + b.T", "s + s.T, blocks", "cast(s) + s.T", "x * permute(y)"]


def field(shape, dtype):
    """A smooth field in the dtype: integers keep its waves in their range."""
    x = smooth_field(shape if len(shape) == 2 else (shape[0] * shape[1], shape[2]))
    x = x.reshape(shape)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        x = (x + 1.5) * ((int(info.max) - int(info.min)) / 3.5) + int(info.min)
    return x.astype(dtype)


def tree(nuv, case, dtype, nbytes):
    """The tree to read and the dtype and shape of its output."""
    itemsize = np.dtype(dtype).itemsize
    side = int((nbytes / itemsize) ** 0.5) // 2 * 2 + 1  # odd: edge blocks cut
    if case == "x * permute(y)":
        depth = 48
        rows = int((nbytes / itemsize / depth) ** 0.5) | 1
        cols = nbytes // itemsize // depth // rows
        x = nuv.compact(field((depth, rows, cols), dtype))
        y = nuv.compact(field((rows, cols, depth), dtype))
        return lambda: (x * nuv.permute_axes(y, [2, 0, 1])).numpy(), dtype, (depth, rows, cols)
    if case == "a + b.T":
        rows, cols = side * 3 // 4, side * 4 // 3
        a = nuv.compact(field((rows, cols), dtype))
        b = nuv.compact(field((cols, rows), dtype))
        return lambda: (a + b.T).numpy(), dtype, (rows, cols)
    params = {"block_shape": [37, side // 3]} if case == "s + s.T, blocks" else None
    s = nuv.compact(field((side, side), dtype), params=params)
    if case == "s.T + s":
        return lambda: (s.T + s).numpy(), dtype, (side, side)
    if case == "cast(s) + s.T":
        if dtype == np.float64:
            return lambda: (s.astype("float32") + s.T).numpy(), np.float64, (side, side)
        return lambda: (s + s.T.astype("float64")).numpy(), np.float64, (side, side)
    return lambda: (s + s.T).numpy(), dtype, (side, side)


def child(module_path, case, dtype_name, nbytes):
    nuv = load_module(module_path)
    dtype = DTYPES[dtype_name]
    work, out_dtype, out_shape = tree(nuv, case, dtype, nbytes)
    reference = nuv.compact(field(out_shape, out_dtype))
    held = held_beyond(nuv, work)
    time = best_of(3, work, budget=30.0)
    ref = best_of(3, reference.numpy, budget=10.0)
    print(json.dumps({"time": time, "ref": ref, "held": held}))


def run(module_path, case, dtype_name, nbytes):
    return fresh_process_json(__file__, ["--child", case, dtype_name, str(nbytes)], module_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="an extension file to load instead of the installed nuv")
    parser.add_argument("--dtype", action="append", choices=list(DTYPES), help="item types")
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 64, 160],
                        help="output sizes in MiB")
    parser.add_argument("--case", action="append", choices=CASES, help="run only these cases")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, dtype_name, nbytes = args.child
        child(args.module[0] if args.module else None, case, dtype_name, int(nbytes))
        return
    modules = args.module or [None]
    print(f"{'case':18} {'dtype':5} {'module':16} {'size':>5} {'time':>9} {'reference':>9}"
          f" {'ratio':>6} {'held MiB':>8}")
    worst = 0.0
    for case in args.case or CASES:
        for dtype_name in args.dtype or list(DTYPES):
            for nbytes in (m * MIB for m in args.sizes):
                for module in modules:
                    name = os.path.basename(os.path.dirname(module)) if module else "nuv"
                    r = run(module, case, dtype_name, nbytes)
                    ratio = r["time"] / r["ref"]
                    if module == modules[-1]:
                        worst = max(worst, ratio)
                    print(f"{case:18} {dtype_name:5} {name[:16]:16} {nbytes // MIB:4}M "
                          f"{r['time'] * 1e3:7.1f}ms {r['ref'] * 1e3:7.1f}ms {ratio:5.2f}x "
                          f"{r['held']:8.1f}", flush=True)
    print(f"worst ratio of the last module: {worst:.2f}x (target {TARGET:.0f}x)")


if __name__ == "__main__":
    main()
