"""What each kind of read costs beside a plain read of the same bytes: the table
of docs/performance.md, one thread.

Every case is timed as a user writes it (the best of a few calls, each with a
fresh context unless the case reads through one) and divided by the time of a
plain `numpy()` of the compressed arrays it reads, measured in the same run and
scaled to the bytes the case reads. The sources are those of the other
benchmarks: a smooth float64 field with noise (compare.py), a float32
(time, lat, lon) stack of waves and noise (bench_view_reductions.py), and the
chains of bench_deep_trees.py. The default size, 256 MiB an array (past the
160 MiB a read may hold), runs the table in about a minute; --mib sets it.

    .venv/bin/python bench/perf_table.py [--mib 256] [--write]

--write replaces the table between its markers in docs/performance.md.
"""

import argparse
import os
import pathlib
import platform
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_view_reductions import field  # noqa: E402
from compare import best_of, format_time, smooth_field  # noqa: E402

import nuv  # noqa: E402

MIB = 1 << 20
DOC = pathlib.Path(__file__).resolve().parents[1] / "docs" / "performance.md"
START, END = "<!-- perf:start -->", "<!-- perf:end -->"
REPEAT = 3
CHAIN_SHAPE = (384, 640)  # float64; a deep chain costs per level, not per byte


class Case:
    """One row: `run` does `calls` reads (None: the row is the plain read itself);
    `reference` gives the seconds of a plain read of the bytes one call reads.
    `note` is text, or a function of the time per call; a read too small for a ratio to
    mean much (a point) says instead what plain read it costs as much as."""

    def __init__(self, kind, label, run, reference, calls=1, note="", ratio=True):
        self.kind, self.label, self.run, self.reference = kind, label, run, reference
        self.calls, self.note, self.ratio = calls, note, ratio


class Sources:
    """The compressed arrays of the table and the time of a plain read of each."""

    def __init__(self, mib):
        rows = max(mib * MIB // (2048 * 8), 64)
        self.a = nuv.compact(smooth_field((rows, 2048)))
        self.b = nuv.compact(smooth_field((rows, 2048), seed=1))
        side = int(np.sqrt(mib * MIB / 8)) // 64 * 64
        self.s = nuv.compact(smooth_field((side, side), seed=2))
        y, x = 180, 360
        t = max(mib * MIB // (y * x * 4) // 48 * 48, 48)
        self.stack = nuv.compact(field((t, y, x)))
        self.r4 = self.stack.reshape([t // 12, 12, y, x])
        rng = np.random.default_rng(0)
        self.x0, self.y0 = rng.standard_normal(CHAIN_SHAPE), rng.standard_normal(CHAIN_SHAPE)
        self.cx, self.cy = nuv.compact(self.x0), nuv.compact(self.y0)
        self.plain = {}

    def plain_read(self, *arrays, share=1.0):
        """Seconds a plain read of `share` of these arrays' bytes takes: the best of every
        read timed so far, one more each time, so that the other builds and tests this
        machine runs meanwhile do not skew the ratios of some rows only."""
        total = 0.0
        for array in arrays:
            best = self.plain.get(id(array), float("inf"))
            self.plain[id(array)] = min(best, best_of(1 if best < float("inf") else REPEAT,
                                                      array.numpy))
            total += self.plain[id(array)]
        return total * share


def mib_of(array):
    return array.size * array.dtype.itemsize / MIB


def plain_and_windows(src):
    a, stack = src.a, src.stack
    rng = np.random.default_rng(7)
    rows, cols = a.shape
    starts = rng.integers(0, [rows - 256, cols - 256], size=(20, 2))
    windows = [np.s_[r:r + 256, c:c + 256] for r, c in starts.tolist()]
    points = [tuple(p) for p in rng.integers(0, [rows, cols], size=(200, 2)).tolist()]
    series = [(int(y), int(x)) for y, x in zip(rng.integers(0, 8, 20), rng.integers(0, 360, 20))]

    def through_context(regions, array):
        def run():
            ctx = nuv.ReadContext()  # fresh: its cache would otherwise serve the repeats
            for region in regions:
                array.numpy(region, context=ctx)
        return run

    window_share = 256 * 256 / a.size
    small_blocks = nuv.compact(a, params={"block_shape": [64, 64]})

    def as_much_as(array):
        def note(per_call):
            per_byte = src.plain_read(array, share=1 / (array.size * array.dtype.itemsize))
            return f"as much as a plain read of {per_call / per_byte / 1024:.0f} KiB"
        return note
    return [
        Case("plain read", f"`a.numpy()`, float64 {a.shape}", None, lambda: src.plain_read(a)),
        Case("plain read", f"`stack.numpy()`, float32 {stack.shape}", None,
             lambda: src.plain_read(stack)),
        Case("windows", "256×256 window `a[r:r+256, c:c+256]`, 20 through one ReadContext",
             through_context(windows, a), lambda: src.plain_read(a, share=window_share), 20),
        Case("points", "1 element `a[i, j]`, 200 random through one ReadContext",
             through_context(points, a), lambda: src.plain_read(a, share=1 / a.size), 200,
             as_much_as(a), ratio=False),
        Case("points", "the same in blocks of 64×64 (`params={\"block_shape\": [64, 64]}`)",
             through_context(points, small_blocks), lambda: src.plain_read(a, share=1 / a.size),
             200, as_much_as(a), ratio=False),
        Case("points", "time series `stack[:, y, x]`, 20 in one band through one ReadContext",
             through_context([np.s_[:, y, x] for y, x in series], stack),
             lambda: src.plain_read(stack, share=stack.shape[0] / stack.size), 20,
             as_much_as(stack), ratio=False),
    ]


def writes(src, scratch):
    a, x = src.a, src.a.numpy()
    counter = iter(range(1 << 30))

    def write():
        path = os.path.join(scratch, f"{next(counter)}.nuv")
        nuv.write_array(a, path)
        os.remove(path)

    return [
        Case("writes", "`nuv.compact(x)` of the same values in NumPy memory",
             lambda: nuv.compact(x), lambda: src.plain_read(a), note="compresses every block"),
        Case("writes", "`nuv.write_array(a, path)`", write, lambda: src.plain_read(a),
             note="copies the compressed blocks, syncs the file"),
    ]


def views_and_elementwise(src):
    a, b, s = src.a, src.b, src.s
    rows = a.shape[0]
    return [
        Case("views", "`a.T.numpy()`", lambda: a.T.numpy(), lambda: src.plain_read(a)),
        Case("views", "`nuv.flip(a, 0).numpy()`", lambda: nuv.flip(a, 0).numpy(),
             lambda: src.plain_read(a)),
        Case("views", "`nuv.roll(a, 1000, 0).numpy()`", lambda: nuv.roll(a, 1000, 0).numpy(),
             lambda: src.plain_read(a)),
        Case("views", "`a.reshape([2 * rows, 1024]).numpy()`",
             lambda: a.reshape([2 * rows, 1024]).numpy(), lambda: src.plain_read(a)),
        Case("element-wise", "`(a * 2.0 + 1.0).numpy()`", lambda: (a * 2.0 + 1.0).numpy(),
             lambda: src.plain_read(a)),
        Case("element-wise", "`(a - b).numpy()`", lambda: (a - b).numpy(),
             lambda: src.plain_read(a, b)),
        Case("element-wise", "`nuv.astype(a, \"float32\").numpy()`",
             lambda: nuv.astype(a, "float32").numpy(), lambda: src.plain_read(a)),
        Case("transposes", "`nuv.compact(a.T)`", lambda: nuv.compact(a.T),
             lambda: src.plain_read(a), note="compresses the result"),
        Case("transposes", f"`(s + s.T).numpy()`, s {s.shape}", lambda: (s + s.T).numpy(),
             lambda: src.plain_read(s)),
        Case("transposes", "`(a - b.T.T).numpy()`", lambda: (a - b.T.T).numpy(),
             lambda: src.plain_read(a, b), note="two transposes are none"),
    ]


def reductions(src):
    a, stack, r4 = src.a, src.stack, src.r4
    t = stack.shape[0]
    parts = [nuv.slice(stack, np.s_[i * t // 4:(i + 1) * t // 4]) for i in range(4)]
    return [
        Case("reductions, one axis", "`nuv.sum(a, axis=0)`", lambda: nuv.sum(a, axis=0).numpy(),
             lambda: src.plain_read(a)),
        Case("reductions, one axis", "`nuv.sum(a, axis=1)`", lambda: nuv.sum(a, axis=1).numpy(),
             lambda: src.plain_read(a)),
        Case("reductions, one axis", "`nuv.std(a, axis=0)`", lambda: nuv.std(a, axis=0).numpy(),
             lambda: src.plain_read(a)),
        Case("reductions, one axis", "`nuv.mean(stack, axis=0)`",
             lambda: nuv.mean(stack, axis=0).numpy(), lambda: src.plain_read(stack)),
        Case("reductions, several axes", "`a.sum()`", lambda: a.sum().numpy(),
             lambda: src.plain_read(a)),
        Case("reductions, several axes", "`nuv.max(stack, axis=(1, 2))`",
             lambda: nuv.max(stack, axis=(1, 2)).numpy(), lambda: src.plain_read(stack)),
        Case("reductions, several axes", "`nuv.mean(stack, axis=(0, 2))`",
             lambda: nuv.mean(stack, axis=(0, 2)).numpy(), lambda: src.plain_read(stack)),
        Case("reductions, several axes", "`nuv.std(stack)`", lambda: nuv.std(stack).numpy(),
             lambda: src.plain_read(stack), note="one output: a chain of divisions"),
        Case("reductions over views", "`nuv.mean(stack.reshape([T // 12, 12, Y, X]), axis=0)`",
             lambda: nuv.mean(r4, axis=0).numpy(), lambda: src.plain_read(stack)),
        Case("reductions over views", "`nuv.mean(nuv.stack(4 slices of stack), axis=0)`",
             lambda: nuv.mean(nuv.stack(parts, 0), axis=0).numpy(), lambda: src.plain_read(stack)),
        Case("reductions over views", "`nuv.sum(a.T, axis=0)`",
             lambda: nuv.sum(a.T, axis=0).numpy(), lambda: src.plain_read(a)),
        Case("reductions over views", "`nuv.max(nuv.roll(stack, 100, 0), axis=0)`",
             lambda: nuv.max(nuv.roll(stack, 100, 0), axis=0).numpy(),
             lambda: src.plain_read(stack)),
    ]


def nested(src):
    a, r4, stack = src.a, src.r4, src.stack

    def anomaly():
        clim = nuv.mean(r4, axis=0)
        return r4 - nuv.broadcast(nuv.insert_axis(clim, 0), r4.shape)

    return [
        Case("nested reductions", "`((a - a.mean(axis=0)) / a.std(axis=0)).numpy()`",
             lambda: ((a - a.mean(axis=0)) / a.std(axis=0)).numpy(), lambda: src.plain_read(a)),
        Case("nested reductions", "`(a - a.mean()).numpy()`", lambda: (a - a.mean()).numpy(),
             lambda: src.plain_read(a)),
        Case("nested reductions", "`nuv.std(anom, axis=0)`, anom = r4 − its climatology",
             lambda: nuv.std(anomaly(), axis=0).numpy(), lambda: src.plain_read(stack),
             note="r4 = stack.reshape([T // 12, 12, Y, X])"),
        Case("nested reductions", "`nuv.max(anom, axis=1)` (over the months)",
             lambda: nuv.max(anomaly(), axis=1).numpy(), lambda: src.plain_read(stack)),
        Case("transposed reductions", "`nuv.sum(anom, axis=0).T.numpy()`",
             lambda: nuv.sum(anomaly(), axis=0).T.numpy(), lambda: src.plain_read(stack)),
        Case("transposed reductions", "`(nuv.std(anom, axis=0).T * 2.0).numpy()`",
             lambda: (nuv.std(anomaly(), axis=0).T * 2.0).numpy(), lambda: src.plain_read(stack)),
        Case("transposed reductions", "`nuv.compact(nuv.mean(r4, axis=0).T)`",
             lambda: nuv.compact(nuv.mean(r4, axis=0).T), lambda: src.plain_read(stack)),
    ]


def deep_chains(src):
    x, y, a = src.cx, src.cy, src.a
    steps = 1000

    def chain(step, levels, start=x):
        z = start
        for i in range(levels):
            z = step(z, i)
        return z

    axpy = chain(lambda z, i: z * 0.99 + y, steps)
    flips = chain(lambda z, i: nuv.flip(z * 0.99 + y, axis=i % 2), steps)
    transposes = chain(lambda z, i: z.T, 1001, a)
    centred = chain(lambda z, i: z - nuv.mean(z, axis=0, keepdims=True), 20, a)
    x1, y1 = src.x0, src.y0

    def numpy_loop():
        z = x1
        for _ in range(steps):
            z = z * 0.99 + y1
        return z

    numpy_time = best_of(REPEAT, numpy_loop)
    shape = "×".join(map(str, CHAIN_SHAPE))

    def per_level(t):
        return f"{t / src.plain_read(x, y) / steps:.2f}× a plain read a level"

    return [
        Case("deep chains", f"`x = x * 0.99 + y`, {steps} levels, {shape} float64",
             axpy.numpy, lambda: src.plain_read(x, y),
             note=lambda t: f"{per_level(t)}; {t / numpy_time:.2f}× NumPy's loop over the "
             "decoded arrays"),
        Case("deep chains", f"`x = nuv.flip(x * 0.99 + y, axis=i % 2)`, {steps} levels",
             flips.numpy, lambda: src.plain_read(x, y), note=per_level),
        Case("deep chains", "1001 transposes of a, read", transposes.numpy,
             lambda: src.plain_read(a), note="one transpose"),
        Case("deep chains", "`x = x - nuv.mean(x, axis=0, keepdims=True)`, 20 levels on a",
             centred.numpy, lambda: src.plain_read(a), note="each mean folded once per read"),
    ]


def timed(case):
    """Seconds per call, and the plain read of the bytes one call reads."""
    reference = case.reference()
    if case.run is None:
        return reference, reference
    return best_of(REPEAT, case.run) / case.calls, reference


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / (1 << 20)
    return (f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB, {platform.system()} "
            f"{platform.release().split('-')[0]}; Python {platform.python_version()}, "
            f"NumPy {np.__version__}, nuv {nuv.__version__}")


def table(mib):
    src = Sources(mib)
    with tempfile.TemporaryDirectory(prefix="nuv-perf-") as scratch:
        cases = (plain_and_windows(src) + writes(src, scratch) + views_and_elementwise(src)
                 + reductions(src) + nested(src) + deep_chains(src))
        lines = [f"Measured on {machine()}; one thread, best of {REPEAT}, with "
                 f"`bench/perf_table.py --mib {mib}`: `a` and `b` are float64 "
                 f"{src.a.shape} ({mib_of(src.a):.0f} MiB each), `s` float64 {src.s.shape}, "
                 f"`stack` float32 (T, Y, X) = {src.stack.shape} ({mib_of(src.stack):.0f} MiB), "
                 "all compressed with the default layout.", "",
                 "| kind | case | time | × a plain read of the same bytes | note |",
                 "|---|---|---|---|---|"]
        for case in cases:
            per_call, reference = timed(case)
            each = " each" if case.calls > 1 else ""
            ratio = f"{per_call / reference:.2f}×" if case.ratio else "—"
            note = case.note(per_call) if callable(case.note) else case.note
            took = format_time(per_call).strip() + each
            lines.append(f"| {case.kind} | {case.label} | {took} | {ratio} | {note} |")
            print(lines[-1], file=sys.stderr, flush=True)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256,
                        help="MiB of each large array (default 256)")
    parser.add_argument("--write", action="store_true",
                        help=f"replace the table between {START} and {END} in {DOC.name}")
    args = parser.parse_args()
    start = time.perf_counter()
    lines = table(args.mib)
    text = "\n".join(lines)
    print(text)
    print(f"({time.perf_counter() - start:.0f} s)", file=sys.stderr)
    if args.write:
        doc = DOC.read_text()
        head, found, rest = doc.partition(START)
        if not found or END not in rest:
            sys.exit(f"{DOC}: no {START} ... {END} markers")
        DOC.write_text(head + START + "\n" + text + "\n" + END + rest.split(END, 1)[1])
        print(f"wrote {DOC}", file=sys.stderr)


if __name__ == "__main__":
    main()
