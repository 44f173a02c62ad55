"""Reductions over one archive with dask's distributed scheduler: worker
processes (here a LocalCluster; across machines, workers started with
`dask worker` that all see the same file system), each task opening the
archive by path, memory-mapped (see archive_tasks.py). Prints the result, checks
it against one process reading the whole array, and times the same tasks on
dask's threaded scheduler.

    python examples/dask_distributed.py                  # a small archive, as CI runs it
    python examples/dask_distributed.py --mib 1024 --workers 4
"""

import argparse
import os
import tempfile
import time

import dask
import numpy as np
from dask.distributed import Client, LocalCluster

# Beside this file; worker processes start with this one's sys.path, whose
# first entry is this folder, and import it by name.
import archive_tasks
import nuv


def write_archive(path, mib, cols=1024):
    rows = max(1, mib * 2**20 // (8 * cols))
    rng = np.random.default_rng(0)
    # Measurements kept to 1/1000: real-looking data that compresses somewhat.
    field = np.round(np.cumsum(rng.normal(size=(rows, cols)), axis=0), 3)
    nuv.write_array(nuv.compact(field), path)
    return field.nbytes


def run(tasks, **options):
    start = time.perf_counter()
    parts = dask.compute(*tasks, **options)
    return archive_tasks.combine(parts), time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=16, help="size of the array (MiB)")
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--parts", type=int, default=32, help="tasks, one band of rows each")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "field.nuv")
        nbytes = write_archive(path, args.mib)
        print(f"archive: {nbytes / 2**20:.0f} MiB of float64 in {os.path.getsize(path) / 2**20:.0f}"
              f" MiB, {args.parts} tasks")
        tasks = [dask.delayed(archive_tasks.band_stats)(band)
                 for band in archive_tasks.bands(path, args.parts)]

        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            run(tasks[:args.workers])  # workers start and import nuv before the timing
            spread, spread_seconds = run(tasks)
        threaded, threaded_seconds = run(tasks, scheduler="threads", num_workers=args.workers)

        whole = nuv.read_array(path, mmap=True)
        print(f"sum {spread['sum']:.6g}, mean {spread['mean']:.6g}, min {spread['min']:.6g}, "
              f"max {spread['max']:.6g}")
        print(f"{args.workers} worker processes: {spread_seconds:.2f} s; "
              f"threaded scheduler, {args.workers} threads: {threaded_seconds:.2f} s")
        # Bands fold in another order than one pass over the whole array: the sums
        # agree to rounding, the extremes and the count exactly.
        assert spread == threaded
        assert spread["min"] == float(nuv.min(whole).numpy())
        assert spread["max"] == float(nuv.max(whole).numpy())
        assert spread["count"] == whole.size
        assert np.isclose(spread["sum"], float(nuv.sum(whole).numpy()), rtol=1e-9)


if __name__ == "__main__":
    main()
