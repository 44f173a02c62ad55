"""Bulk reads of views, lazy trees and reductions against a plain decode, one thread.

On (8192, 2048) f64 and (16384, 2048) i32 arrays (128 MiB) with the default
layout: a.T, flip(a, 0) and a * 1.0 read whole against a.numpy(); sum along
axis 1 against axis 0; the decode time per MiB at 1 GiB against 128 MiB; a
sum over a 512-row slice of a 1 GiB array; 1-element and 256x256 window reads
against python-blosc2 with its defaults (nthreads=1). Every time is the best of
a few runs. Several builds of the module can be measured side by side in one
run by naming their extension files:

    .venv/bin/python bench/bench_reads.py [--quick] [--module OLD.so --module NEW.so]
"""

import argparse
import importlib.util
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("BLOSC_NTHREADS", "1")

import numpy as np  # noqa: E402

from compare import best_of, per_call, sensor_counts, smooth_field  # noqa: E402

try:
    import blosc2
except ImportError:
    blosc2 = None


def load_module(path):
    if path is None:
        import nuv

        return nuv
    spec = importlib.util.spec_from_file_location("nuv", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def add_module_option(parser):
    parser.add_argument("--module", action="append", default=None,
                        help="extension file of a nuv build (repeatable; default: import nuv)")


def named_modules(paths):
    """(name, module) of each extension file, named by its build's folder; `import nuv` for none."""
    return [(os.path.basename(os.path.dirname(os.path.abspath(p))) if p else "nuv",
             load_module(p)) for p in (paths or [None])]


def ms(seconds):
    return f"{seconds * 1e3:9.2f} ms"


def bulk_cases(nuv, x, repeat):
    """(case, time, reference time) of the bulk reads."""
    a = nuv.compact(x)
    ctx = nuv.ReadContext()
    base = best_of(repeat, lambda: a.numpy(context=ctx))
    sum0 = best_of(repeat, lambda: nuv.sum(a, axis=0).numpy(context=ctx))
    rows = [("a.numpy()", base, base)]
    for label, make in [("a.T.numpy()", lambda: a.T), ("flip(a, 0).numpy()", lambda: nuv.flip(a, 0)),
                        ("(a * 1.0).numpy()", lambda: a * 1.0)]:
        rows.append((label, best_of(repeat, lambda: make().numpy(context=ctx)), base))
    rows.append(("sum(a, axis=0)", sum0, sum0))
    rows.append(("sum(a, axis=1)", best_of(repeat, lambda: nuv.sum(a, axis=1).numpy(context=ctx)),
                 sum0))
    return rows


def random_reads(nuv, x, repeat, count=200):
    rng = np.random.default_rng(7)
    rows, cols = x.shape
    points = [tuple(int(v) for v in p) for p in rng.integers(0, [rows, cols], size=(count, 2))]
    starts = rng.integers(0, [rows - 256, cols - 256], size=(max(count // 10, 5), 2))
    windows = [(slice(int(r), int(r) + 256), slice(int(c), int(c) + 256)) for r, c in starts]
    a = nuv.compact(x)

    # A fresh context per pass: its cache would otherwise serve the repeats.
    def run(reads):
        ctx = nuv.ReadContext()
        return per_call(1, lambda r: a.numpy(r, context=ctx), reads)

    return (min(run(points) for _ in range(repeat)), min(run(windows) for _ in range(repeat)))


def blosc2_reads(x, repeat, count=200):
    rng = np.random.default_rng(7)
    rows, cols = x.shape
    points = [tuple(int(v) for v in p) for p in rng.integers(0, [rows, cols], size=(count, 2))]
    starts = rng.integers(0, [rows - 256, cols - 256], size=(max(count // 10, 5), 2))
    windows = [(slice(int(r), int(r) + 256), slice(int(c), int(c) + 256)) for r, c in starts]
    b = blosc2.asarray(x, cparams=blosc2.CParams(nthreads=1), dparams=blosc2.DParams(nthreads=1))
    element = per_call(repeat, lambda p: b[p], points)
    window = per_call(repeat, lambda w: b[w], windows)
    return element, window


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small arrays, one repeat")
    add_module_option(parser)
    parser.add_argument("--skip-large", action="store_true", help="leave out the 1 GiB cases")
    args = parser.parse_args()
    modules = named_modules(args.module)
    if blosc2 is not None:
        blosc2.set_nthreads(1)
    scale = 16 if args.quick else 1
    repeat = 1 if args.quick else 3
    data = [("f64", smooth_field((8192 // scale, 2048))),
            ("i32", sensor_counts((16384 // scale, 2048)))]

    print(f"best of {repeat}; ratio = time / reference (a.numpy() or sum axis 0)")
    for name, x in data:
        print(f"\n{name} {x.shape}, {x.nbytes / 2**20:.0f} MiB, default layout")
        for label, nuv in modules:
            for case, t, ref in bulk_cases(nuv, x, repeat):
                print(f"  {label:<14} {case:<22} {ms(t)} {t / ref:7.2f}x")

    print("\nrandom reads, defaults; ratio = time / python-blosc2 defaults (nthreads=1)")
    for name, x in data:
        peer = blosc2_reads(x, repeat) if blosc2 is not None else (float("nan"),) * 2
        print(f"  {name} blosc2: element {peer[0] * 1e6:8.2f} us, window {peer[1] * 1e6:8.1f} us")
        for label, nuv in modules:
            element, window = random_reads(nuv, x, repeat)
            print(f"  {name} {label:<14} element {element * 1e6:8.2f} us ({element / peer[0]:6.2f}x)"
                  f", window {window * 1e6:8.1f} us ({window / peer[1]:6.2f}x)")

    if args.skip_large:
        return
    large = smooth_field((65536 // scale, 2048))
    small = data[0][1]
    print(f"\nscaling, f64 default layout: decode ms/MiB at {small.nbytes / 2**20:.0f} MiB / at "
          f"{large.nbytes / 2**20:.0f} MiB (ratio); sum of a 512-row slice of the large array, "
          "axis 0")
    for label, nuv in modules:
        per_mib = []
        for x in (small, large):
            a = nuv.compact(x)
            ctx = nuv.ReadContext()
            per_mib.append(best_of(repeat, lambda: a.numpy(context=ctx)) / (x.nbytes / 2**20))
        a = nuv.compact(large)
        start = time.perf_counter()
        got = nuv.sum(nuv.slice(a, np.s_[0:512]), axis=0).numpy()
        sliced = time.perf_counter() - start
        assert np.allclose(got, large[:512].sum(axis=0))
        print(f"  {label:<14} {per_mib[0] * 1e3:7.3f} / {per_mib[1] * 1e3:7.3f} ms/MiB "
              f"({per_mib[1] / per_mib[0]:5.2f}x); sliced sum {ms(sliced)}")


if __name__ == "__main__":
    main()
