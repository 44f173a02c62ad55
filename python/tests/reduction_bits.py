"""Every reduction over every axis set, as bits: the cases of
test_reduction_bits.py and the writer of their golden digests.

Float sums fold in an order docs/guide.md fixes (and the block layout decides
past one axis), so a faster fold must give the same bits, not close values.
The golden file holds a digest of each case's result bytes, written by a
build known to fold in that order. After a deliberate change of a result,
rewrite the file with such a build and review its diff:

    .venv/bin/python python/tests/reduction_bits.py [--module BUILD.so]
"""

import argparse
import hashlib
import json
import pathlib
import sys

import numpy as np

GOLDEN = pathlib.Path(__file__).parent / "golden" / "reduction_bits.json"

SHAPE = (13, 5, 16, 12)
# name -> params: the default layout, chunks smaller than the blocks (fold
# orders that depend on the layout), chunks over several small blocks with
# clipped edge cells, blocks one kept index thick, and blocks one index thick
# along the first axis (as wide rows get by default): a fold along it meets
# one element of each output per chunk, over long lines of outputs.
LAYOUTS = {
    "default": None,
    "small-chunks": {"block_shape": [4, 5, 16, 12], "read_size": 1024},
    "edge-cells": {"block_shape": [5, 2, 7, 5], "read_size": 4096},
    "thin-blocks": {"block_shape": [13, 1, 16, 3], "read_size": 2000},
    "slab-blocks": {"block_shape": [1, 5, 16, 12], "read_size": 64},
}
AXES = [(0,), (3,), (0, 1), (0, 2, 3), (1, 3), (2, 3), (0, 1, 2, 3), (1, 2), (0, 3), (0, 2)]
DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
          "float16", "float32", "float64", "complex64", "complex128"]
REDUCTIONS = ["sum", "prod", "mean", "var", "std", "min", "max", "all", "any"]
FUNCTIONS = {"prod": "product"}


def values(dtype, shape=SHAPE, seed=7):
    """Magnitudes from 1e-8 to 1e8 (1e-3 to 1e3 for float16) with a few NaNs
    for floats (of distinct payloads, which the digest does not tell apart), so
    that another order rounds or propagates differently; every bit pattern for
    integers, so sums wrap and exact means carry."""
    dtype = np.dtype(dtype)
    rng = np.random.default_rng(seed)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=shape).astype(bool)
    if dtype.kind in "iu":
        raw = rng.integers(0, 256, size=(*shape, dtype.itemsize), dtype=np.uint8)
        return raw.view(dtype).reshape(shape)
    real = np.dtype(dtype.char.lower()) if dtype.kind == "c" else dtype
    parts = []
    for _ in range(2 if dtype.kind == "c" else 1):
        decades = 3 if real == np.float16 else 8
        # Powers from Python's floats: NumPy's own power rounds otherwise from
        # one version to the next, and the inputs must not change with it.
        powers = np.array([10.0 ** k for k in range(-decades, decades + 1)])
        x = rng.standard_normal(shape) * powers[rng.integers(0, 2 * decades + 1, size=shape)]
        x = x.astype(real)
        # Only where axis 1 is 4: the other outputs stay order-sensitive.
        nans = (rng.random(shape) < 0.002) & (np.arange(shape[1]) == 4)[:, None, None]
        payloads = rng.integers(1, 1 << 9, size=shape)
        bits = {np.float16: (np.uint16, 0x7E00), np.float32: (np.uint32, 0x7FC00000),
                np.float64: (np.uint64, 0x7FF8000000000000)}
        kind, quiet = bits[real.type]
        x[nans] = (payloads[nans].astype(kind) | kind(quiet)).view(real)
        parts.append(x)
    return parts[0] + 1j * parts[1] if dtype.kind == "c" else parts[0]


def applies(name, dtype):
    kind = np.dtype(dtype).kind
    if name == "prod":
        return kind != "b"
    if name in ("min", "max"):
        return kind != "c"
    if name in ("all", "any"):
        return dtype in ("bool", "uint8", "float64")
    return True


def cases(nuv):
    """(key, thunk) for every case; a thunk returns the result as NumPy."""
    for dtype in DTYPES:
        x = values(dtype)
        for layout, params in LAYOUTS.items():
            a = nuv.compact(x, params=params) if params else nuv.compact(x)
            for axes in AXES:
                for name in REDUCTIONS:
                    if applies(name, dtype):
                        yield (f"{dtype} {layout} {name} {axes}",
                               lambda a=a, name=name, axes=axes:
                               getattr(nuv, FUNCTIONS.get(name, name))(a, axis=list(axes)).numpy())
            for name in ("argmin", "argmax"):
                if dtype != "complex64" and dtype != "complex128":
                    for axis in (0, 3):
                        yield (f"{dtype} {layout} {name} {axis}",
                               lambda a=a, name=name, axis=axis:
                               getattr(nuv, name)(a, axis=axis).numpy())
            # Whole reductions of the part without NaN.
            for name in ("sum", "mean", "var", "prod"):
                if applies(name, dtype):
                    yield (f"{dtype} {layout} {name} all of [:, :4]",
                           lambda a=a, name=name: getattr(nuv, FUNCTIONS.get(name, name))(
                               nuv.slice(a, np.s_[:, :4])).numpy())
            # Parts of an output, and reductions read inside a tree.
            yield (f"{dtype} {layout} mean (0, 2) part",
                   lambda a=a: nuv.mean(a, axis=[0, 2]).numpy(np.s_[1:4, 2:11]))
            yield (f"{dtype} {layout} var (0, 3) in tree",
                   lambda a=a: nuv.compact(nuv.var(a, axis=[0, 3]) * 1.0).numpy())
    # Blocks whose whole rows of cells would pass the largest chunk a fold
    # reads at once (2 MiB): chunks of as many cells as fit.
    x = values("float64", (300, 2, 48, 80), seed=5)
    a = nuv.compact(x, params={"block_shape": [25, 1, 48, 80], "read_size": 2048})
    for name in ["sum", "mean", "var", "prod"]:
        for axes in [(0, 2, 3), (0, 3), (0, 1, 2, 3)]:
            yield (f"float64 large-blocks {name} {axes}",
                   lambda a=a, name=name, axes=axes:
                   getattr(nuv, FUNCTIONS.get(name, name))(a, axis=list(axes)).numpy())
    # Reductions over views, folded in their sources' order.
    for dtype in ["uint8", "int16", "int32", "uint16", "float32", "float64", "bool"]:
        x = values(dtype, (24, 6, 10, 8), seed=3)
        a = nuv.compact(x, params={"block_shape": [5, 3, 10, 4]})
        halves = [nuv.slice(a, np.s_[:12]), nuv.slice(a, np.s_[12:])]
        views = {
            "reshape": nuv.reshape(a, [4, 6, 6, 10, 8]),
            "stack at 0": nuv.stack(halves, 0),
            "stack last": nuv.stack(halves, 4),
            "concatenate": nuv.concatenate(halves[::-1], 1),
        }
        for view, v in views.items():
            for name in ["sum", "mean", "var", "min", "max"]:
                for axes in [(0,), (v.ndim - 1,), (0, 1)]:
                    yield (f"{dtype} view {view} {name} {axes}",
                           lambda v=v, name=name, axes=axes:
                           getattr(nuv, name)(v, axis=list(axes)).numpy())


def digest(result):
    """A NaN digests as any NaN: where two NaNs of other bits meet in one
    operation, which one comes out depends on the order the compiler gave the
    operands (gcc and clang differ), not on the fold order."""
    result = np.ascontiguousarray(result)
    if result.dtype.kind in "fc":
        lanes = result.reshape(-1).copy().view(result.real.dtype)
        lanes[np.isnan(lanes)] = np.nan
        result = lanes.view(result.dtype).reshape(result.shape)
    text = f"{result.dtype.str} {result.shape} ".encode() + result.tobytes()
    return hashlib.sha256(text).hexdigest()[:20]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", help="the extension file of the build to write from")
    args = parser.parse_args()
    # The benchmarks' loader, which takes a build's extension file.
    sys.path.insert(0, str(pathlib.Path(__file__).parents[2] / "bench"))
    from bench_reads import load_module

    nuv = load_module(args.module)
    golden = {key: digest(thunk()) for key, thunk in cases(nuv)}
    GOLDEN.write_text(json.dumps(golden, indent=0, sort_keys=True) + "\n")
    print(f"{len(golden)} cases written to {GOLDEN}")


if __name__ == "__main__":
    main()
