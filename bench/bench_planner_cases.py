"""Shapes the read planner must cover beyond the other tables: block means by
reshape (binning), a maximum of an anomaly from a lazy mean, per-step
normalisation, the anomaly written against its climatology-first twin, a
reduction along the merged axis of a reshaped transpose, written
concatenations, and deep chains (a transpose between steps, a mean removed at
every level); then the same classes at other shapes, dtypes, block shapes and
trees. One thread, each case in a fresh process.

Each case is printed beside its reference (a plain read of the bytes it
touches, or the twin it names), with the memory it held beyond its inputs and
result at its peak, and the anonymous memory the process still kept once the
first run ended and its result was dropped (freed memory malloc keeps counts).
Several builds can be measured side by side:

    .venv/bin/python bench/bench_planner_cases.py [--module OLD.so --module NEW.so]
        [--case NAME] [--scale 2] [--lengths 500,1000,2000,4000]
"""

import argparse
import json
import os
import pathlib
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import load_module  # noqa: E402
from bench_relayout import held_beyond  # noqa: E402
from bench_view_reductions import field  # noqa: E402
from compare import best_of, fresh_process_json, status_kib  # noqa: E402

MIB = 1 << 20


def movie(nuv, t, dtype="uint16", blocks=(100, 64, 64), side=512):
    """A (t, side, side) movie of smooth frames with noise, in the given blocks."""
    params = {"block_shape": list(blocks)} if blocks else None
    return nuv.compact(field((t, side, side), dtype), params=params)


def written(nuv, array):
    with tempfile.TemporaryDirectory() as folder:
        nuv.write_array(array, pathlib.Path(folder) / "a.nuv")


def halves(nuv, x, params):
    h = x.shape[0] // 2
    return nuv.concatenate([nuv.compact(x[:h], params=params), nuv.compact(x[h:], params=params)], 0)


def mean_removed(shape, dtype, axis, levels):
    """A case: the mean along `axis` removed at every level of a chain, against
    as many plain reads."""
    def removed(nuv, x):
        for _ in range(levels):
            x = x - nuv.mean(x, axis=axis, keepdims=True)
        return x.numpy()
    return (lambda nuv, s: nuv.compact(field(shape, dtype)), removed,
            lambda nuv, x: [x.numpy() for _ in range(levels)][-1])


def chain_case(side, step, levels):
    """A case: `x = step(nuv, x, y)` repeated over compressed float64 fields of
    side x side, against as many plain reads of x."""
    def run(nuv, xy):
        x, y = xy
        for _ in range(levels):
            x = step(nuv, x, y)
        return x.numpy()
    return (lambda nuv, s: (nuv.compact(field((side, side), "float64")),
                            nuv.compact(field((side, side), "float64", seed=1))),
            run,
            lambda nuv, xy: [xy[0].numpy() for _ in range(levels)][-1])


def binned_2x2(nuv, a):
    return nuv.mean(nuv.reshape(a, [a.shape[0], 256, 2, 256, 2]), axis=(2, 4)).numpy()


def binning_sweep(lengths):
    """Block means by reshape at every length given, in blocks deep along time,
    square and one row: a threshold that does not follow the length (or the
    budget) shows as a cliff between two lengths."""
    c = {}
    for dtype in ("uint16", "float32"):
        for blocks in ((100, 64, 64), (64, 64, 64), (1, 512, 512)):
            for t in lengths:
                c[f"bin 2x2 mean {dtype} blocks {list(blocks)} T={t}"] = (
                    lambda nuv, s, t=t, dtype=dtype, blocks=blocks: movie(nuv, t * s, dtype, blocks),
                    binned_2x2, lambda nuv, a: a.numpy())
    return c


# name -> (make(nuv, scale) -> inputs, work(nuv, inputs), reference(nuv, inputs))
def cases():
    c = {}
    for dtype, blocks in (("uint16", (100, 64, 64)), ("float32", None), ("int16", (50, 128, 128))):
        for t in (400, 800):
            c[f"bin 2x2 mean {dtype} T={t}"] = (
                lambda nuv, s, t=t, dtype=dtype, blocks=blocks: movie(nuv, t * s, dtype, blocks),
                lambda nuv, a: nuv.mean(nuv.reshape(a, [a.shape[0], 256, 2, 256, 2]), axis=(2, 4)).numpy(),
                lambda nuv, a: a.numpy())
    c["max(bin 2x2 mean, 0) uint16 T=800"] = (
        lambda nuv, s: movie(nuv, 800 * s),
        lambda nuv, a: nuv.max(nuv.mean(nuv.reshape(a, [a.shape[0], 256, 2, 256, 2]), axis=(2, 4)),
                               axis=0).numpy(),
        lambda nuv, a: a.numpy())
    for dtype, blocks in (("uint16", (100, 64, 64)), ("uint16", None), ("float32", (64, 128, 64))):
        c[f"max(a - mean(a, 0), 0) {dtype} blocks {blocks}"] = (
            lambda nuv, s, dtype=dtype, blocks=blocks: movie(nuv, 600 * s, dtype, blocks),
            lambda nuv, a: nuv.max(a - nuv.mean(a, axis=0), axis=0).numpy(),
            lambda nuv, a: a.numpy())
    for dtype in ("int16", "float32"):
        c[f"per-step normalisation {dtype}"] = (
            lambda nuv, s, dtype=dtype: movie(nuv, 400 * s, dtype, None, 384),
            lambda nuv, a: ((a - nuv.mean(a, axis=(1, 2), keepdims=True))
                            / nuv.std(a, axis=(1, 2), keepdims=True)).numpy(),
            lambda nuv, a: a.numpy())
    for scenes in (96, 120):
        def anomaly(nuv, r, first):
            clim = nuv.broadcast(nuv.insert_axis(nuv.mean(r, axis=0), 0), list(r.shape))
            return nuv.std(clim - r if first else r - clim, axis=(0, 1)).numpy()
        c[f"natural anomaly, {scenes} scenes (x its climatology-first twin)"] = (
            lambda nuv, s, scenes=scenes: nuv.reshape(
                nuv.compact(field((scenes * 12 * s, 200, 250), "float32")), [scenes * s, 12, 200, 250]),
            lambda nuv, r, anomaly=anomaly: anomaly(nuv, r, False),
            lambda nuv, r, anomaly=anomaly: anomaly(nuv, r, True))
    for side in (64, 128):
        c[f"max over the merged axis of a reshaped transpose, int16 side {side} (x the view's read)"] = (
            lambda nuv, s, side=side: nuv.compact(field((8 * s, 8, side, side), "int16")),
            lambda nuv, a: nuv.max(nuv.reshape(a.T, [a.size // 16, 2, 8]), axis=0).numpy(),
            lambda nuv, a: nuv.reshape(a.T, [a.size // 16, 2, 8]).numpy())
    # The same class with other shapes, dtypes, kinds and a step above the reshape.
    c["std over the merged axis of a reshaped permutation, float32 (40, 96, 80) (x the view's read)"] = (
        lambda nuv, s: nuv.compact(field((40 * s, 96, 80), "float32")),
        lambda nuv, a: nuv.std(nuv.reshape(nuv.permute_axes(a, [2, 0, 1]), [a.size // 48, 48]),
                               axis=0).numpy(),
        lambda nuv, a: nuv.reshape(nuv.permute_axes(a, [2, 0, 1]), [a.size // 48, 48]).numpy())
    c["min(2 * reshaped transpose + 1, 0), uint8 (16, 64, 64, 8) in blocks [4, 16, 64, 8] (x the view's read)"] = (
        lambda nuv, s: nuv.compact(field((16 * s, 64, 64, 8), "uint8"),
                                   params={"block_shape": [4, 16, 64, 8]}),
        lambda nuv, a: nuv.min(nuv.reshape(a.T, [a.size // 32, 4, 8]) * 2 + 1, axis=0).numpy(),
        lambda nuv, a: nuv.reshape(a.T, [a.size // 32, 4, 8]).numpy())
    for dtype in ("float32", "int16"):
        params = {"block_shape": [100, 64, 64]}
        c[f"written concatenation of compacted halves {dtype} (x one compacted)"] = (
            lambda nuv, s, dtype=dtype: field((400 * s, 512, 512), dtype),
            lambda nuv, x, params=params: written(nuv, halves(nuv, x, params)),
            lambda nuv, x, params=params: written(nuv, nuv.compact(x, params=params)))
    for levels in (100, 300, 1000):
        c[f"chain (x * 0.99 + y).T, {levels} levels f64 512x512 (x {levels} plain reads)"] = \
            chain_case(512, lambda nuv, x, y: (x * 0.99 + y).T, levels)
    # Not square: the transposed levels alternate between two shapes, each with its own y.
    def wide_chain(nuv, xys, levels=300):
        x, ys = xys
        for k in range(levels):
            x = (x * np.float32(0.99) + ys[k % 2]).T
        return x.numpy()
    wide = {"block_shape": [64, 128]}
    c["chain (x * 0.99 + y).T, 300 levels f32 300x700 blocks [64, 128] (x 300 plain reads)"] = (
        lambda nuv, s: (nuv.compact(field((300, 700)), params=wide),
                        [nuv.compact(field(shape, seed=1), params=wide)
                         for shape in ((300, 700), (700, 300))]),
        wide_chain,
        lambda nuv, xys: [xys[0].numpy() for _ in range(300)][-1])
    for levels in (2000, 4000):
        c[f"mean removed at every level, {levels} levels 512x512 (x {levels} plain reads)"] = \
            mean_removed((512, 512), "float64", 0, levels)
    return c


def other_cases():
    """The same classes at shapes, lengths, dtypes, block shapes and trees the
    cases above do not name: a mend that fits only those rows shows here."""
    c = {}
    for dtype, blocks, side, k in (("uint8", (40, 96, 96), 384, 3), ("float64", (16, 256, 256), 256, 2)):
        for t in (150, 300):
            def binned(nuv, a, side=side, k=k):
                n = side // k
                return nuv.mean(nuv.reshape(a, [a.shape[0], n, k, n, k]), axis=(2, 4)).numpy()
            c[f"bin {k}x{k} mean {dtype} ({t}, {side}, {side}) blocks {list(blocks)}"] = (
                lambda nuv, s, t=t, dtype=dtype, blocks=blocks, side=side: movie(nuv, t * s, dtype, blocks, side),
                binned, lambda nuv, a: a.numpy())
    c["bin 2x2x2 sum float32 (300, 256, 256), time binned too"] = (
        lambda nuv, s: movie(nuv, 300 * s, "float32", None, 256),
        lambda nuv, a: nuv.sum(nuv.reshape(a, [a.shape[0] // 2, 2, 128, 2, 128, 2]), axis=(1, 3, 5)).numpy(),
        lambda nuv, a: a.numpy())
    c["max(bin 3x3 mean, 0) uint8 (600, 384, 384) blocks [40, 96, 96]"] = (
        lambda nuv, s: movie(nuv, 600 * s, "uint8", (40, 96, 96), 384),
        lambda nuv, a: nuv.max(nuv.mean(nuv.reshape(a, [a.shape[0], 128, 3, 128, 3]), axis=(2, 4)),
                               axis=0).numpy(),
        lambda nuv, a: a.numpy())
    for dtype, blocks in (("int16", (25, 128, 256)), ("float64", (10, 256, 256))):
        c[f"min(a - mean(a, 0), 0) {dtype} (500, 256, 256) blocks {list(blocks)}"] = (
            lambda nuv, s, dtype=dtype, blocks=blocks: movie(nuv, 500 * s, dtype, blocks, 256),
            lambda nuv, a: nuv.min(a - nuv.mean(a, axis=0), axis=0).numpy(),
            lambda nuv, a: a.numpy())
    for dtype, shape, blocks in (("uint8", (300, 256, 512), (8, 256, 512)), ("float64", (200, 300, 400), None)):
        c[f"per-step normalisation {dtype} {shape}"] = (
            lambda nuv, s, dtype=dtype, shape=shape, blocks=blocks: nuv.compact(
                field((shape[0] * s,) + shape[1:], dtype),
                params={"block_shape": list(blocks)} if blocks else None),
            lambda nuv, a: ((a - nuv.mean(a, axis=(1, 2), keepdims=True))
                            / nuv.std(a, axis=(1, 2), keepdims=True)).numpy(),
            lambda nuv, a: a.numpy())
    for scenes, dtype in ((60, "float64"), (84, "float32")):
        def anomaly(nuv, r, first):
            clim = nuv.broadcast(nuv.insert_axis(nuv.mean(r, axis=0), 0), list(r.shape))
            return nuv.var(clim - r if first else r - clim, axis=(0, 2)).numpy()
        c[f"natural anomaly, var over (0, 2), {scenes} scenes {dtype} 150x300 (x its climatology-first twin)"] = (
            lambda nuv, s, scenes=scenes, dtype=dtype: nuv.reshape(
                nuv.compact(field((scenes * 12 * s, 150, 300), dtype)), [scenes * s, 12, 150, 300]),
            lambda nuv, r, anomaly=anomaly: anomaly(nuv, r, False),
            lambda nuv, r, anomaly=anomaly: anomaly(nuv, r, True))
    c["sum over the merged axis of a reshaped permutation, uint16 (6, 10, 96, 48) (x the view's read)"] = (
        lambda nuv, s: nuv.compact(field((6 * s, 10, 96, 48), "uint16")),
        lambda nuv, a: nuv.sum(nuv.reshape(nuv.permute_axes(a, [3, 1, 0, 2]), [a.size // 24, 24]),
                               axis=0).numpy(),
        lambda nuv, a: nuv.reshape(nuv.permute_axes(a, [3, 1, 0, 2]), [a.size // 24, 24]).numpy())
    # Planes a few runs wide: the source-order read of this fold copies its
    # leaf in partial transposing tiles.
    c["mean over the merged axis of a reshaped permutation, int32 (128, 64, 32) in blocks [32, 32, 32] (x the view's read)"] = (
        lambda nuv, s: nuv.compact(field((128 * s, 64, 32), "int32"),
                                   params={"block_shape": [32, 32, 32]}),
        lambda nuv, a: nuv.mean(nuv.reshape(nuv.permute_axes(a, [2, 0, 1]), [a.size // 4, 4]),
                                axis=0).numpy(),
        lambda nuv, a: nuv.reshape(nuv.permute_axes(a, [2, 0, 1]), [a.size // 4, 4]).numpy())
    # Rows that split the transposed last axis unevenly: no map follows them.
    for shape, dtype, trailing in (((32, 384, 512), "int16", [3, 8]), ((40, 6, 96, 128), "float32", [3, 16])):
        c[f"max over the merged axis of an unevenly reshaped transpose, {dtype} {shape} rows {trailing} (x the view's read)"] = (
            lambda nuv, s, shape=shape, dtype=dtype: nuv.compact(field((shape[0] * s,) + shape[1:], dtype)),
            lambda nuv, a, trailing=trailing: nuv.max(
                nuv.reshape(a.T, [a.size // int(np.prod(trailing))] + trailing), axis=0).numpy(),
            lambda nuv, a, trailing=trailing: nuv.reshape(
                a.T, [a.size // int(np.prod(trailing))] + trailing).numpy())
    params = {"block_shape": [50, 128, 128]}
    c["written concatenation of three compacted thirds uint8 (x one compacted)"] = (
        lambda nuv, s: field((600 * s, 384, 384), "uint8"),
        lambda nuv, x: written(nuv, nuv.concatenate(
            [nuv.compact(x[k * (x.shape[0] // 3):(k + 1) * (x.shape[0] // 3)], params=params)
             for k in range(3)], 0)),
        lambda nuv, x: written(nuv, nuv.compact(x, params=params)))
    for levels in (200, 400):
        def chain(nuv, xys, levels=levels):
            x, ys = xys
            for k in range(levels):
                x = (x * np.float32(1.01) - ys[k % 2]).T
            return x.numpy()
        c[f"chain (x * 1.01 - y).T, {levels} levels f32 384x640 (x {levels} plain reads)"] = (
            lambda nuv, s: (nuv.compact(field((384, 640))),
                            [nuv.compact(field(shape, seed=1)) for shape in ((384, 640), (640, 384))]),
            chain,
            lambda nuv, xys, levels=levels: [xys[0].numpy() for _ in range(levels)][-1])
    for levels in (3000, 6000):
        c[f"mean over axis 1 removed at every level, {levels} levels f32 256x1024 (x {levels} plain reads)"] = \
            mean_removed((256, 1024), "float32", 1, levels)
    # A mean removed at every level through the later operand and under a
    # transpose: quadratic in the depth until the chain was followed there.
    for levels in (1000, 2000):
        c[f"(y + x - mean(x, 0)).T at every level, {levels} levels f64 256x256 (x {levels} plain reads)"] = \
            chain_case(256, lambda nuv, x, y: (y + x - nuv.mean(x, axis=0, keepdims=True)).T, levels)
    # The transpose on the later operand, which read from the top held a
    # copy per level.
    for levels in (100, 300):
        c[f"chain y + x.T * 0.99, {levels} levels f64 512x512 (x {levels} plain reads)"] = \
            chain_case(512, lambda nuv, x, y: y + x.T * 0.99, levels)
    return c


def all_cases(lengths=None):
    """With `lengths`, the binning sweep at those lengths alone."""
    return binning_sweep(lengths) if lengths else {**cases(), **other_cases()}


def child(module_path, case, scale, lengths):
    nuv = load_module(module_path)
    make, work, reference = all_cases(lengths)[case]
    inputs = make(nuv, scale)
    before = status_kib("RssAnon")
    held = held_beyond(nuv, lambda: work(nuv, inputs))
    kept = max(status_kib("RssAnon") - before, 0) / 1024
    out = {"held": held, "kept": kept,
           "time": best_of(3, lambda: work(nuv, inputs), budget=5.0),
           "reference": best_of(3, lambda: reference(nuv, inputs), budget=5.0)}
    print(json.dumps(out))


def name_of(module):
    return os.path.join(*module.split(os.sep)[-2:])[:22] if module else "nuv"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="an extension file to load instead of the installed nuv")
    parser.add_argument("--case", action="append", help="run only cases whose names hold these")
    parser.add_argument("--scale", type=int, default=1, help="multiply the lengths by this")
    parser.add_argument("--lengths", type=lambda v: [int(t) for t in v.split(",")],
                        help="run the binning sweep alone at these lengths (e.g. 500,1000,2000)")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.module[0] if args.module else None, args.child[0], int(args.child[1]),
              args.lengths)
        return
    lengths = ["--lengths", ",".join(map(str, args.lengths))] if args.lengths else []
    print(f"{'case':82} {'module':22} {'ms':>9} {'x ref':>7} {'held MiB':>9} {'kept MiB':>9}")
    for case in all_cases(args.lengths):
        if args.case and not any(o in case for o in args.case):
            continue
        for module in args.module or [None]:
            r = fresh_process_json(__file__, ["--child", case, str(args.scale)] + lengths, module)
            print(f"{case:82} {name_of(module):22} {r['time'] * 1e3:9.1f} "
                  f"{r['time'] / r['reference']:6.2f}x {r['held']:9.1f} {r['kept']:9.1f}", flush=True)


if __name__ == "__main__":
    main()
