"""Archive writing and reading against compaction in memory and NumPy's own
.npy files, on the same array in one run; then what the syncs of a write by
path cost, against writing the same archive to an open file without them.
Every time is the best of a few runs; the ratio column is time / the
reference named beside it.

    .venv/bin/python bench/bench_archive.py [--quick]
"""

import io
import os
import tempfile

import numpy as np

import nuv
from compare import arguments, best_of


def field(n, seed=0):
    """A smooth field: compresses like real measurements do."""
    t = np.linspace(0, 20, n)
    noise = 0.01 * np.random.default_rng(seed).normal(size=(n, n))
    return np.sin(t)[:, None] * np.cos(t)[None, :] + noise


def sync_costs(sizes, repeat, folder):
    """A write by path syncs the file and its directory; writing to an open file
    does neither. The blocks of a compacted array are copied, not encoded, so
    the difference is mostly the syncs."""
    print()
    print(f"{'archive MB':>10} {'open file':>10} {'+ os.fsync':>11} {'path':>9} {'path / open file':>17}")
    for n in sizes:
        a = nuv.compact(field(n))
        path = os.path.join(folder, f"sync{n}.nuv")

        def to_path():
            if os.path.exists(path):
                os.remove(path)
            nuv.write_array(a, path)

        def to_open_file(sync):
            if os.path.exists(path):
                os.remove(path)
            with open(path, "xb") as f:
                nuv.write_array(a, f)
                if sync:
                    os.fsync(f.fileno())
            if sync:
                directory = os.open(folder, os.O_RDONLY)
                os.fsync(directory)
                os.close(directory)

        plain = best_of(repeat, lambda: to_open_file(False))
        synced = best_of(repeat, lambda: to_open_file(True))
        by_path = best_of(repeat, to_path)
        size = os.path.getsize(path) / 1e6
        print(f"{size:10.1f} {plain:10.4f} {synced:11.4f} {by_path:9.4f} {by_path / plain:17.2f}")
        os.remove(path)


def main():
    args = arguments(__doc__, "a 1000 x 1000 array, two repeats, two sync sizes").parse_args()
    n = 1000 if args.quick else 3000
    repeat = 2 if args.quick else 4
    x = field(n)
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
    sync_costs([500, 1000] if args.quick else [500, 2000, 6000], repeat, folder)


if __name__ == "__main__":
    main()
