"""Reads through one ReadContext that come back to the same blocks, one thread.

A vegetation index nd = (b - a) / (b + a) over two compressed (time, y, x)
stacks of scenes, as lazy tree; every time is the best of a few runs.

    series   20 point time series nd[:, y, x] inside one row band, one call each
             through one fresh context, against one read of that band
             (target <= 3x)
    sweep    the same series again after a read of a larger array through the
             same context (slice(a, 1:) of 128 MiB, which cuts every block),
             against the series on its own: the sweep must not flush the
             blocks the points come back to
    whole    reads of a whole 128 MiB and 32 MiB array in one call, in a fresh
             context and repeated through one, against the first build named

Several builds can be measured side by side in one run by naming their
extension files; cases are interleaved between them:

    .venv/bin/python bench/bench_context.py [--quick] [--module OLD.so --module NEW.so]
"""

import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import add_module_option, ms, named_modules  # noqa: E402
from compare import arguments, best_of, smooth_field  # noqa: E402

POINTS = 20


def reflectance(shape, dtype, seed):
    """Smooth scenes with noise, one time step at a time, in [0, 10000)."""
    rng = np.random.default_rng(seed)
    t, rows, cols = shape
    y = np.linspace(0.0, 3.0, rows, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 5.0, cols, dtype=np.float32)[None, :]
    out = np.empty(shape, dtype)
    for k in range(t):
        scene = 4000 + 2500 * np.sin(y * (1 + k % 7) + x) * np.cos(x * 0.7 + k / 9)
        out[k] = (scene + rng.normal(0, 40, scene.shape)).astype(dtype)
    return out


# name -> (shape, source dtype, block shape or None for the default, band rows)
CASES = {
    "f32 (96, 512, 1024) default layout, 32-row band": ((96, 512, 1024), "float32", None, 32),
    "f32 (192, 256, 512) default layout, 16-row band": ((192, 256, 512), "float32", None, 16),
    "u16 as f32 (120, 512, 768) blocks (8, 32, 256)": ((120, 512, 768), "uint16", [8, 32, 256], 32),
    "f32 (64, 768, 768) blocks (16, 64, 64), 64-row band": ((64, 768, 768), "float32", [16, 64, 64], 64),
}


def index_tree(nuv, a, b):
    if a.dtype != np.float32:
        a, b = a.astype("float32"), b.astype("float32")
    return (b - a) / (b + a)


def series_rows(nuv, data, repeat, sweep_array):
    """(band read, series, series after a sweep) of one case."""
    x, y, block, band_rows, points = data
    params = {} if block is None else {"block_shape": block}
    a, b = nuv.compact(x, params=params), nuv.compact(y, params=params)
    nd = index_tree(nuv, a, b)
    y0 = band_rows
    band = best_of(repeat, lambda: nd.numpy(np.s_[:, y0:y0 + band_rows, :]))

    def series(ctx):
        for r, c in points:
            nd.numpy(np.s_[:, r, c], context=ctx)

    def fresh_series():
        series(nuv.ReadContext())

    got = np.stack([nd.numpy(np.s_[:, r, c]) for r, c in points])
    xf, yf = x[:, y0:y0 + band_rows].astype(np.float32), y[:, y0:y0 + band_rows].astype(np.float32)
    ref = ((yf - xf) / (yf + xf))
    assert np.array_equal(got, np.stack([ref[:, r - y0, c] for r, c in points]), equal_nan=True)
    alone = best_of(repeat, fresh_series)

    def swept():
        ctx = nuv.ReadContext()
        series(ctx)
        nuv.slice(sweep_array, np.s_[1:]).numpy(context=ctx)
        start = time.perf_counter()
        series(ctx)
        return time.perf_counter() - start

    after = min(swept() for _ in range(repeat))
    return band, alone, after


def main():
    parser = arguments(__doc__, "one repeat, the first two cases")
    add_module_option(parser)
    args = parser.parse_args()
    modules = named_modules(args.module)
    repeat = 1 if args.quick else 3
    cases = list(CASES.items())[:2] if args.quick else list(CASES.items())
    rng = np.random.default_rng(3)
    big = smooth_field((8192, 2048))
    sweeps = [nuv.compact(big) for _, nuv in modules]

    print(f"best of {repeat}; {POINTS} point series nd[:, y, x] in one row band, one call each "
          "through one context")
    print(f"  {'case':<52} {'build':<10} {'band read':>12} {'series':>12} {'ratio':>7}"
          f" {'after sweep':>12} {'ratio':>7}")
    for name, (shape, dtype, block, band_rows) in cases:
        x = reflectance(shape, dtype, 1)
        y = reflectance(shape, dtype, 2)
        points = [(int(r), int(c)) for r, c in zip(
            rng.integers(band_rows, 2 * band_rows, POINTS), rng.integers(0, shape[2], POINTS))]
        for (label, nuv), sweep in zip(modules, sweeps):
            band, alone, after = series_rows(nuv, (x, y, block, band_rows, points), repeat, sweep)
            target = " ok" if alone <= 3 * band else " MISSED"
            print(f"  {name:<52} {label:<10} {ms(band)} {ms(alone)} {alone / band:6.2f}x"
                  f"{target:<0} {ms(after)} {after / alone:6.2f}x")
        del x, y

    print(f"\nreads of a whole array in one call, f64 default layout, best of {repeat} in a fresh "
          f"context each and of {repeat + 1} through one; ratio to {modules[0][0]}")
    reads = {"a.numpy()": lambda nuv, a: a,
             "(a * 1.0).numpy()": lambda nuv, a: a * 1.0,
             "slice(a, 1:).numpy()": lambda nuv, a: nuv.slice(a, np.s_[1:])}
    for x in (big, big[:2048]):
        compacted = [nuv.compact(x) for _, nuv in modules]
        for case, make in reads.items():
            rows = {}
            for _ in range(2):  # builds interleaved
                for (label, nuv), a in zip(modules, compacted):
                    node = make(nuv, a)
                    fresh = best_of(repeat, lambda: node.numpy())
                    ctx = nuv.ReadContext()
                    reused = best_of(repeat + 1, lambda: node.numpy(context=ctx))
                    old = rows.get(label, (fresh, reused))
                    rows[label] = (min(old[0], fresh), min(old[1], reused))
            first = rows[modules[0][0]]
            for label, (fresh, reused) in rows.items():
                print(f"  {x.nbytes >> 20:4} MiB {case:<22} {label:<10} fresh {ms(fresh)}"
                      f" {fresh / first[0]:6.2f}x, one context {ms(reused)}"
                      f" {reused / first[1]:6.2f}x")

if __name__ == "__main__":
    main()
