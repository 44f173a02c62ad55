"""nuv against python-blosc2 (and zarr v3), NumPy and itself, one table per run.

Every row is a ratio of two times measured side by side in this run (each the
best of a few repeats) and, where there is one, the target it should meet;
below 1 means nuv is faster. The data are realistic 128 MiB arrays: a smooth
float64 field with noise, shape (8192, 2048), and int32 sensor counts, shape
(16384, 2048); a 1 GiB float64 field shows how decoding scales. One thread
each unless the row says otherwise. Needs the optional `bench` extra:

    .venv/bin/pip install blosc2 'zarr>=3'
    .venv/bin/python bench/compare.py [--quick]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

# One thread each: keep NumPy's BLAS pool and blosc2's own pool out of the way.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("BLOSC_NTHREADS", "1")

import numpy as np  # noqa: E402

import nuv  # noqa: E402

try:
    import blosc2
except ImportError:  # the rows that need it are skipped and say so
    blosc2 = None
try:
    import zarr
    import zarr.codecs
    import zarr.storage
except ImportError:
    zarr = None

BLOCK = (256, 256)  # equal settings: nuv's block = blosc2's chunk and block = zarr's chunk
THREADS = 8


def best_of(repeat, function, budget=3.0):
    """Best time of up to `repeat` calls; stops early once `budget` seconds are spent."""
    best, spent = float("inf"), 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        elapsed = time.perf_counter() - start
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return best


def arguments(doc, quick_help):
    """The parser every benchmark starts from: its docstring's first line and --quick."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=quick_help)
    return parser


def status_kib(field):
    """A KiB figure of this process from /proc/self/status (VmRSS, VmHWM)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def fresh_process_json(script, args, module=None):
    """Runs `script` with `args` (and `--module module`) in a fresh Python; its last line's JSON."""
    command = [sys.executable, script, *args] + (["--module", module] if module else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def per_call(repeat, function, args):
    def run():
        for a in args:
            function(a)

    return best_of(repeat, run) / len(args)


def smooth_field(shape, seed=0):
    """Smooth waves plus small noise, built in row bands to bound the peak memory."""
    rows, cols = shape
    out = np.empty(shape)
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 4.0 * np.pi, cols)[None, :]
    band = 4096
    for r in range(0, rows, band):
        y = np.linspace(0.0, 6.0 * np.pi * rows / 8192, rows)[r:r + band, None]
        part = out[r:r + band]
        np.multiply(np.sin(y), np.cos(x), out=part)
        part += 0.25 * np.sin(3.0 * x + y)
        part += rng.normal(scale=1e-3, size=part.shape)
    return out


def sensor_counts(shape, seed=1):
    rng = np.random.default_rng(seed)
    base = (np.arange(shape[1]) % 97).astype(np.int32)[None, :] * 10
    return base + rng.poisson(3.0, size=shape).astype(np.int32)


def blosc2_params(nthreads, equal):
    if not equal:
        return {"cparams": blosc2.CParams(nthreads=nthreads),
                "dparams": blosc2.DParams(nthreads=nthreads)}
    return {"chunks": BLOCK, "blocks": BLOCK,
            "cparams": blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3,
                                      filters=[blosc2.Filter.SHUFFLE], nthreads=nthreads),
            "dparams": blosc2.DParams(nthreads=nthreads)}


def zarr_array(x):
    z = zarr.create_array(
        store=zarr.storage.MemoryStore(), shape=x.shape, chunks=BLOCK, dtype=x.dtype,
        compressors=[zarr.codecs.Shuffle(elementsize=x.dtype.itemsize),
                     zarr.codecs.ZstdCodec(level=3)])
    z[...] = x
    return z


EQUAL = {"block_shape": list(BLOCK), "compression_level": 3, "filters": ["byte-shuffle"]}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, nuv_time, reference, reference_time, target=None):
        self.rows.append((case, nuv_time, reference, reference_time, target))

    def note(self, text):
        self.rows.append((text,))

    def print(self):
        print(f"{'case':<56}{'nuv':>11}  {'reference':<24}{'time':>11}{'ratio':>9}{'target':>9}")
        for row in self.rows:
            if len(row) == 1:
                print(row[0])
                continue
            case, t, reference, rt, target = row
            ratio = t / rt
            mark = "" if target is None else (" ok" if ratio <= target else " MISSED")
            goal = "-" if target is None else f"<= {target:g}"
            print(f"{case:<56}{format_time(t)}  {reference:<24}{format_time(rt)}"
                  f"{ratio:8.2f}x{goal:>9}{mark}")


def format_time(seconds):
    if seconds >= 1.0:
        return f"{seconds:8.2f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.2f} us"


def read_points(x, count, rng):
    rows, cols = x.shape
    return [tuple(int(v) for v in p) for p in rng.integers(0, [rows, cols], size=(count, 2))]


def read_windows(x, count, rng, side=256):
    rows, cols = x.shape
    starts = rng.integers(0, [rows - side, cols - side], size=(count, 2))
    return [(slice(int(r), int(r) + side), slice(int(c), int(c) + side)) for r, c in starts]


def run_dataset(table, name, x, args, scratch):
    label = f"{x.dtype.name}"
    table.note(f"-- {name}: shape {x.shape} {x.dtype}, {x.nbytes / 2**20:.0f} MiB")
    rng = np.random.default_rng(7)
    points = read_points(x, args.points, rng)
    windows = read_windows(x, max(args.points // 10, 5), rng)
    repeat = args.repeat
    ctx = nuv.ReadContext()

    def nuv_element(a):
        def read(p):
            return a.numpy(p, context=ctx)

        assert read(points[0]) == x[points[0]]
        return per_call(repeat, read, points)

    def nuv_window(a):
        def read(w):
            return a.numpy(w, context=ctx)

        assert np.array_equal(read(windows[0]), x[windows[0]])
        return per_call(repeat, read, windows)

    def peer_element(b):
        assert b[points[0]] == x[points[0]]
        return per_call(repeat, lambda p: b[p], points)

    def peer_window(b):
        assert np.array_equal(b[windows[0]], x[windows[0]])
        return per_call(repeat, lambda w: b[w], windows)

    # Defaults against blosc2's defaults.
    a = nuv.compact(x)
    if blosc2:
        b = blosc2.asarray(x, **blosc2_params(1, equal=False))
        table.add(f"{label} defaults: 1-element read", nuv_element(a), "blosc2 defaults",
                  peer_element(b), 3.0)
        table.add(f"{label} defaults: 256x256 window", nuv_window(a), "blosc2 defaults",
                  peer_window(b), 1.5)
        del b

    # Views, lazy arithmetic and reductions against the plain decode, default
    # layout, each call as a user writes it: with a fresh context of its own.
    assert np.array_equal(a.numpy(), x)
    plain = best_of(repeat, lambda: a.numpy())
    for case, function in [("a.T.numpy()", lambda: a.T.numpy()),
                           ("nuv.flip(a, 0).numpy()", lambda: nuv.flip(a, 0).numpy()),
                           ("(a * 1.0).numpy()", lambda: (a * 1.0).numpy())]:
        table.add(f"{label} defaults: {case}", best_of(repeat, function), "a.numpy()", plain, 1.5)
    sums = [best_of(repeat, lambda axis=axis: nuv.sum(a, axis=axis).numpy()) for axis in (0, 1)]
    table.add(f"{label} defaults: nuv.sum(a, axis=1)", sums[1], "nuv.sum(a, axis=0)", sums[0],
              1.5)
    table.add(f"{label} defaults: nuv.sum(a, axis=0)", sums[0], "np.sum(x, axis=0)",
              best_of(repeat, lambda: np.sum(x, axis=0)))
    del a

    # Equal settings: zstd 3, byte shuffle, chunk = block.
    e = nuv.compact(x, params=EQUAL)
    nuv_times = {
        "compaction": best_of(repeat, lambda: nuv.compact(x, params=EQUAL)),
        "full decode": best_of(repeat, lambda: e.numpy(context=ctx)),
        "1-element read": nuv_element(e),
    }
    peers = []
    if blosc2:
        peers.append(("blosc2", lambda: blosc2.asarray(x, **blosc2_params(1, equal=True)), 1.0))
    if zarr and not args.quick:
        peers.append(("zarr", lambda: zarr_array(x), None))
    for peer, make, target in peers:
        p = make()
        assert np.array_equal(p[...], x), peer
        peer_times = {
            "compaction": best_of(repeat, make),
            "full decode": best_of(repeat, lambda: p[...]),
            "1-element read": peer_element(p),
        }
        for case, t in nuv_times.items():
            table.add(f"{label} equal settings: {case}", t, f"{peer} equal", peer_times[case],
                      target)
        del p

    if blosc2:
        # Writing an already compressed array to a file at its own settings.
        b = blosc2.asarray(x, **blosc2_params(1, equal=True))
        counter = iter(range(1 << 30))

        def nuv_write():
            path = os.path.join(scratch, f"a{next(counter)}.nuv")
            nuv.write_array(e, path, context=ctx)
            os.remove(path)

        def blosc2_write():
            path = os.path.join(scratch, f"b{next(counter)}.b2nd")
            blosc2.save(b, path)
            os.remove(path)

        # The first write into fresh page cache is slow for both: never one repeat.
        writes = max(repeat, 3)
        table.add(f"{label} equal settings: write_array(compressed)", best_of(writes, nuv_write),
                  "blosc2.save equal", best_of(writes, blosc2_write), 1.0)
        del b

        # Caller threads over row bands, one ReadContext each, against blosc2's pool.
        b8 = blosc2.asarray(x, **blosc2_params(THREADS, equal=True))
        band = -(-x.shape[0] // THREADS)
        bands = [np.s_[r:r + band] for r in range(0, x.shape[0], band)]
        contexts = [nuv.ReadContext() for _ in bands]
        with ThreadPoolExecutor(THREADS) as pool:
            def nuv_bands():
                return list(pool.map(lambda s, c: e.numpy(s, context=c), bands, contexts))

            assert np.array_equal(np.concatenate(nuv_bands()), x)
            table.add(f"{label} equal settings: full decode, {THREADS} threads (bands)",
                      best_of(repeat, nuv_bands), f"blosc2 {THREADS} threads",
                      best_of(repeat, lambda: b8[...]))
        del b8
    del e


def run_scaling(table, args):
    """Decode time per MiB of a large default-layout array against a 128 MiB one."""
    small = smooth_field((8192, 2048))
    large_rows = 65536 if not args.quick else 32768
    large = smooth_field((large_rows, 2048))
    ctx = nuv.ReadContext()
    times = []
    for x in (small, large):
        a = nuv.compact(x)
        times.append(best_of(args.repeat, lambda: a.numpy(context=ctx)) / (x.nbytes / 2**20))
        del a
    table.add(f"f64 defaults: decode per MiB at {large.nbytes / 2**30:g} GiB", times[1],
              "per MiB at 128 MiB", times[0], 1.2)


def main():
    args = arguments(__doc__, "one repeat, fewer reads, no zarr, 512 MiB scaling case").parse_args()
    args.repeat = 1 if args.quick else 3
    args.points = 100 if args.quick else 400
    if zarr is not None:
        zarr.config.set({"threading.max_workers": 1, "async.concurrency": 1})
    if blosc2 is not None:
        blosc2.set_nthreads(1)

    table = Table()
    scratch = tempfile.mkdtemp(prefix="nuv-compare-")
    try:
        run_dataset(table, "smooth float64 field + noise", smooth_field((8192, 2048)), args,
                    scratch)
        run_dataset(table, "int32 sensor counts", sensor_counts((16384, 2048)), args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    table.note("-- scaling")
    run_scaling(table, args)
    if blosc2 is None or zarr is None:
        table.note("(blosc2 or zarr not installed: pip install blosc2 'zarr>=3')")
    print(f"nuv {getattr(nuv, '__version__', '?')}; times are the best of up to {args.repeat} "
          f"runs; ratio = nuv time / reference time, below 1 means nuv is faster; "
          f"equal settings = zstd 3, byte shuffle, {BLOCK[0]}x{BLOCK[1]} chunk = block")
    table.print()


if __name__ == "__main__":
    main()
