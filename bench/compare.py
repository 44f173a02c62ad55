"""nuv against python-blosc2 and zarr v3 on the same arrays, one thread each.

Measures compaction, full decode, single-element random reads and window reads;
NumPy copies are the floor. Every time is the best of a few runs; ratios are
time / the time of nuv with the peers' chunk shape as its block shape (above 1:
nuv is faster). nuv is also shown with its own default layout and with the
inner block shape blosc2 picks. Needs the optional `bench` extra:

    .venv/bin/pip install blosc2 'zarr>=3'
    .venv/bin/python bench/compare.py [--quick]
"""

import argparse
import os
import time

# One thread each: keep NumPy's BLAS pool from spinning beside the measurements.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import nuv  # noqa: E402

try:
    import blosc2
except ImportError:  # reported in the table
    blosc2 = None
try:
    import zarr
    import zarr.codecs
    import zarr.storage
except ImportError:
    zarr = None


def best_of(repeat, function):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def per_call(function, args):
    start = time.perf_counter()
    for a in args:
        function(a)
    return (time.perf_counter() - start) / len(args)


def smooth_field(shape, seed=0):
    rows, cols = shape
    y = np.linspace(0.0, 6.0 * np.pi, rows)[:, None]
    x = np.linspace(0.0, 4.0 * np.pi, cols)[None, :]
    field = np.sin(y) * np.cos(x) + 0.25 * np.sin(3.0 * x + y)
    return field + np.random.default_rng(seed).normal(scale=1e-3, size=shape)


def sensor_counts(shape, seed=1):
    rng = np.random.default_rng(seed)
    base = (np.arange(shape[1]) % 97).astype(np.int32)[None, :] * 10
    return base + rng.poisson(3.0, size=shape).astype(np.int32)


class Numpy:
    name = "numpy copy"

    def compact(self, x):
        return x.copy()

    def full(self, a):
        return a.copy()

    def element(self, a, i, j):
        return a[i, j]

    def window(self, a, rows, cols):
        return a[rows, cols].copy()


class Nuv:
    def __init__(self, block_shape=None):
        self.params = {"block_shape": list(block_shape)} if block_shape else None
        self.name = f"nuv {'x'.join(map(str, block_shape))}" if block_shape else "nuv (auto)"
        self.ctx = nuv.ReadContext()

    def compact(self, x):
        return nuv.compact(x, params=self.params)

    def full(self, a):
        return a.numpy(context=self.ctx)

    def element(self, a, i, j):
        return a.numpy((i, j), context=self.ctx)

    def window(self, a, rows, cols):
        return a.numpy((rows, cols), context=self.ctx)


class Blosc2:
    def __init__(self, chunks):
        self.chunks = chunks
        self.name = f"blosc2 {'x'.join(map(str, chunks))}"

    def compact(self, x):
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3,
                                 filters=[blosc2.Filter.SHUFFLE], nthreads=1)
        return blosc2.asarray(x, chunks=self.chunks, cparams=cparams,
                              dparams=blosc2.DParams(nthreads=1))

    def full(self, a):
        return a[...]

    def element(self, a, i, j):
        return a[i, j]

    def window(self, a, rows, cols):
        return a[rows, cols]


class Zarr:
    def __init__(self, chunks):
        self.chunks = chunks
        self.name = f"zarr {'x'.join(map(str, chunks))}"

    def compact(self, x):
        z = zarr.create_array(
            store=zarr.storage.MemoryStore(), shape=x.shape, chunks=self.chunks, dtype=x.dtype,
            compressors=[zarr.codecs.Shuffle(elementsize=x.dtype.itemsize),
                         zarr.codecs.ZstdCodec(level=3)])
        z[...] = x
        return z

    def full(self, a):
        return a[...]

    def element(self, a, i, j):
        return a[i, j]

    def window(self, a, rows, cols):
        return a[rows, cols]


def measure(tool, x, repeat, points, windows):
    a = tool.compact(x)
    compact = best_of(repeat, lambda: tool.compact(x))
    full = best_of(repeat, lambda: tool.full(a))
    assert np.array_equal(tool.full(a), x), tool.name
    i, j = points[0]
    assert tool.element(a, i, j) == x[i, j], tool.name
    element = min(per_call(lambda p: tool.element(a, p[0], p[1]), points) for _ in range(repeat))
    w = windows[0]
    assert np.array_equal(tool.window(a, *w), x[w]), tool.name
    window = min(per_call(lambda w: tool.window(a, *w), windows) for _ in range(repeat))
    return {"compact": compact, "full": full, "element": element, "window": window}


def format_time(seconds):
    if seconds >= 1.0:
        return f"{seconds:8.2f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.2f} us"


def run(name, x, chunks, repeat, npoints):
    rng = np.random.default_rng(7)
    rows, cols = x.shape
    points = [tuple(int(v) for v in p) for p in rng.integers(0, [rows, cols], size=(npoints, 2))]
    side = 256
    starts = rng.integers(0, [rows - side, cols - side], size=(max(npoints // 10, 5), 2))
    windows = [(slice(int(r), int(r) + side), slice(int(c), int(c) + side)) for r, c in starts]

    tools = [Nuv(chunks), Nuv()]
    if blosc2:
        tools.append(Nuv(Blosc2(chunks).compact(x[:chunks[0], :chunks[1]]).blocks))
        tools.append(Blosc2(chunks))
    tools.append(Zarr(chunks) if zarr else None)
    tools.append(Numpy())
    results = {}
    for tool in tools:
        if tool is not None:
            results[tool.name] = measure(tool, x, repeat, points, windows)

    print(f"\n{name}: shape {x.shape} {x.dtype}, {x.nbytes / 2**20:.0f} MiB; "
          f"peers chunked {chunks[0]}x{chunks[1]}; window {side}x{side}")
    metrics = [("compact", "compaction"), ("full", "full decode"), ("element", "1-element read"),
               ("window", "window read")]
    reference = results[Nuv(chunks).name]
    header = f"{'':<16}" + "".join(f"{label:>26}" for _, label in metrics)
    print(header)
    for tool, r in results.items():
        cells = "".join(f"{format_time(r[m])} ({r[m] / reference[m]:6.2f}x)".rjust(26)
                        for m, _ in metrics)
        print(f"{tool:<16}{cells}")
    if blosc2 is None or zarr is None:
        print("(blosc2 or zarr not installed: pip install blosc2 'zarr>=3')")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small arrays, one repeat")
    args = parser.parse_args()
    if zarr is not None:
        zarr.config.set({"threading.max_workers": 1, "async.concurrency": 1})
    os.environ.setdefault("BLOSC_NTHREADS", "1")
    if blosc2 is not None:
        blosc2.set_nthreads(1)
    scale = 4 if args.quick else 1
    repeat = 1 if args.quick else 3
    print(f"times are best of {repeat} runs; (ratio) = time / time of nuv with the peers' chunk "
          "shape as block shape; below 1 is faster than nuv")
    run("smooth float64 field + noise", smooth_field((4096 // scale, 4096)), (256, 256), repeat,
        200)
    run("int32 sensor counts", sensor_counts((4096 // scale, 2048)), (256, 256), repeat, 200)


if __name__ == "__main__":
    main()
