"""Archive writing and reading against compaction in memory and NumPy's own
.npy files, on the same array in one run. Every time is the best of a few
runs; the ratio column is time / the reference named beside it.

    .venv/bin/python bench/bench_archive.py [--quick]
"""

import argparse
import io
import os
import tempfile
import time

import numpy as np

import nuv


def best_of(repeat, function):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 1000 if args.quick else 3000
    repeat = 2 if args.quick else 4
    # A smooth field: compresses like real measurements do.
    t = np.linspace(0, 20, n)
    x = np.sin(t)[:, None] * np.cos(t)[None, :] + 0.01 * np.random.default_rng(0).normal(size=(n, n))
    a = nuv.asarray(x)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "a.nuv")
    npy = os.path.join(folder, "a.npy")

    def write_path():
        if os.path.exists(path):
            os.remove(path)
        nuv.write_array(a, path)

    rows = []
    compact = best_of(repeat, lambda: nuv.compact(x))
    rows.append(("compact in memory", compact, "compact"))
    rows.append(("write_array to BytesIO", best_of(repeat, lambda: nuv.write_array(a, io.BytesIO())),
                 "compact"))
    rows.append(("write_array to a path", best_of(repeat, write_path), "compact"))
    save = best_of(repeat, lambda: np.save(npy, x))
    rows.append(("numpy.save (raw)", save, "compact"))
    load = best_of(repeat, lambda: np.load(npy))
    read = best_of(repeat, lambda: nuv.read_array(path).numpy())
    rows.append(("numpy.load (raw)", load, "numpy.load"))
    rows.append(("read_array + numpy()", read, "numpy.load"))
    rows.append(("read_array(mmap) + numpy()",
                 best_of(repeat, lambda: nuv.read_array(path, mmap=True).numpy()), "numpy.load"))
    rows.append(("read_array (no decode)", best_of(repeat, lambda: nuv.read_array(path)),
                 "numpy.load"))
    rows.append(("read_array(mmap) (no decode)",
                 best_of(repeat, lambda: nuv.read_array(path, mmap=True)), "numpy.load"))
    references = {"compact": compact, "numpy.load": load}
    print(f"array {x.shape} float64, {x.nbytes / 1e6:.0f} MB; archive "
          f"{os.path.getsize(path) / 1e6:.1f} MB")
    print(f"{'job':32} {'seconds':>9} {'ratio':>7}  reference")
    for name, seconds, reference in rows:
        print(f"{name:32} {seconds:9.4f} {seconds / references[reference]:7.2f}  {reference}")


if __name__ == "__main__":
    main()
