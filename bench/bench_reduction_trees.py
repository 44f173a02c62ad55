"""Reductions inside lazy trees and broadcasts of one value, against a plain read.

Each case runs in a fresh process per module and size, one thread, and
prints its time against a reference measured in the same process, the memory
it held beyond its input and its result (peak RSS, reset before the case,
minus what was resident before it and the result), and the issue's target:

- README z-score `((a - a.mean(axis=0)) / a.std(axis=0)).numpy()` on
  (rows, 3000) f64 against `a.numpy()`: <= 4x;
- `(a - a.mean()).numpy()` on n f64 against `a.numpy()`: <= 3x;
- cost per MiB at 1 GiB <= 1.3x its cost at 64 MiB (with --scale);
- a broadcast of a 0-d f64 over 2^22 items: archive <= 2x the same values
  from `np.full`; `compact(b + x)` <= 2x `compact(x + 3.0)`.

With --anomaly, a seasonal anomaly from a climatology computed in the tree
(a nested reduction), on a compacted (T, Y, X) stack `nd`:
`r4 = nd.reshape([T // 12, 12, Y, X])`, `clim = nuv.mean(r4, axis=0)`,
`anom = r4 - nuv.broadcast(nuv.insert_axis(clim, 0), r4.shape)`, then
`nuv.std(anom, axis=0)` and `nuv.sum(anom.reshape([T, Y, X]), axis=0)`, the
same on a compacted 4-d `r4` (no reshape view), at several T and one
climatology past the memory budget. Each row shows its time against the same
work with `clim` read into NumPy first (target <= 1.5x) and against a plain
read of `nd` (target <= 5x), and its cost per MiB against the smallest T of
its series (target <= 1.3x at 4x the length).

With --transposed, reductions of an anomaly from a climatology held in
memory (`clim = nuv.asarray(...)`) over a compacted 4-d `r4`, read transposed:
`s = nuv.sum(anom, axis=0)` as `s.T`, `s.T * 2.0`, a permutation and
`compact(s.T)`, `nuv.std(anom, axis=0).T` and `nuv.max(r4, axis=1).T`, and
the anomaly's own folds along the months and the years (`max(anom, 1)`,
`sum(anom, 1)`, `min(anom, 0)`), each against a plain read of `r4` (target
<= 2.5x for float sources, 3.75x for 8- and 16-bit ones), at three stacks
of other shapes and dtypes. With --view as well, `r4` is the reshape view
`nd.reshape([T // 12, 12, Y, X])` of a compacted 3-d stack `nd`, and the
plain read is `nd.numpy()`.

With --nested, the anomaly `an` from the climatology computed in the tree
(`nuv.mean(r4, axis=0)`, a nested reduction) over the reshape view, folded
along the years and along the months and read transposed under an
element-wise step (`nuv.max(an, axis=1).T * 2.0`), at stacks whose float64
climatology fits the memory budget and stacks where it does not; each row
against `nd.numpy()` (target <= 5x). With --stack4 as well, `r4` is a
compacted 4-d stack instead, at other shapes and dtypes, against
`r4.numpy()`.

Builds are compared side by side by naming their extension files (the
quadratic cases of a build without the planned reductions are only run at
the small size); the anomaly's builds run one after the other per row:

    .venv/bin/python bench/bench_reduction_trees.py [--scale] [--module OLD.so --module NEW.so]
    .venv/bin/python bench/bench_reduction_trees.py --anomaly [--large] [--dtype float64] \
        [--module OLD.so --module NEW.so]
    .venv/bin/python bench/bench_reduction_trees.py --transposed [--view | --nested [--stack4]] \
        [--module OLD.so --module NEW.so]
"""

import argparse
import io
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_reads import load_module  # noqa: E402
from compare import best_of, smooth_field, status_kib  # noqa: E402

MIB = 1 << 20


def held_beyond(function):
    """Bytes held at the peak of one call beyond what was resident and its result."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current RSS
    before = status_kib("VmRSS")
    result = function()
    extra = (status_kib("VmHWM") - before) * 1024 - getattr(result, "nbytes", 0)
    return max(extra, 0)


def anomaly_worker(nuv, spec):
    """Times one anomaly row: T, Y, X, dtype, the reduction and the view form."""
    t, y, x, dtype, kind, form = spec.split(",")
    t, y, x = int(t), int(y), int(x)
    rng = np.random.default_rng(0)
    stack = np.empty((t, y, x), dtype=dtype)
    for k in range(t):  # one scene at a time bounds the peak memory
        scene = 100.0 * np.sin(np.linspace(0.0, 6.0, y * x) + 0.5 * (k % 12)) + rng.normal(size=y * x)
        stack[k] = scene.reshape(y, x).astype(dtype)
    shape4 = [t // 12, 12, y, x]
    nd = nuv.compact(stack) if form == "reshape" else nuv.compact(stack.reshape(shape4))
    mib = stack.nbytes / MIB
    del stack
    r4 = nd.reshape(shape4)
    reduce = nuv.std if kind == "std" else nuv.sum
    ctx = nuv.ReadContext()

    def tree(clim):
        anom = r4 - nuv.broadcast(nuv.insert_axis(clim, 0), r4.shape)
        return anom if kind == "std" else anom.reshape([t, y, x])

    nested = lambda: reduce(tree(nuv.mean(r4, axis=0)), axis=0).numpy(context=ctx)  # noqa: E731
    clim_first = lambda: reduce(tree(nuv.asarray(nuv.mean(r4, axis=0).numpy(context=ctx))),  # noqa: E731
                                axis=0).numpy(context=ctx)
    budget = 120.0
    out = {"mib": mib, "plain": best_of(3, lambda: nd.numpy(context=ctx), budget=budget)}
    # Cases interleaved, so that a change of the machine's load touches both.
    out["time"], out["reference"] = float("inf"), float("inf")
    spent = 0.0
    for _ in range(2):
        start = time.perf_counter()
        out["time"] = min(out["time"], best_of(1, nested))
        out["reference"] = min(out["reference"], best_of(1, clim_first))
        spent += time.perf_counter() - start
        if spent > budget:
            break
    out["held"] = held_beyond(nested)
    print(json.dumps(out))


# (T, Y, X, dtype) of the transposed rows, and their expressions.
TRANSPOSED_STACKS = [(72, 1200, 1000, "float32"), (48, 1000, 1600, "float64"),
                     (96, 1200, 1200, "int16")]
TRANSPOSED = {
    "s.T": lambda nuv, v: v["s"].T.numpy(),
    "(s.T * 2.0)": lambda nuv, v: (v["s"].T * 2.0).numpy(),
    "permute(s, [2, 0, 1])": lambda nuv, v: nuv.permute_axes(v["s"], [2, 0, 1]).numpy(),
    "std(anom, 0).T": lambda nuv, v: nuv.std(v["anom"], axis=0).T.numpy(),
    "max(r4, 1).T": lambda nuv, v: nuv.max(v["r4"], axis=1).T.numpy(),
    "compact(s.T)": lambda nuv, v: nuv.compact(v["s"].T),
    "max(anom, 1)": lambda nuv, v: nuv.max(v["anom"], axis=1).numpy(),
    "sum(anom, 1)": lambda nuv, v: nuv.sum(v["anom"], axis=1).numpy(),
    "min(anom, 0)": lambda nuv, v: nuv.min(v["anom"], axis=0).numpy(),
}


# (T, Y, X, dtype) of the nested rows: the first climatology fits the budget
# (float64, 132 MiB), the others do not; and their expressions.
NESTED_STACKS = [(96, 1200, 1200, "int16"), (48, 1700, 1700, "int16"),
                 (48, 1700, 1700, "float32"), (60, 1500, 1500, "uint8")]
NESTED_STACKS4 = [(72, 1200, 1000, "float32"), (36, 900, 1100, "float64"),
                  (96, 1200, 1200, "int16")]
NESTED = {
    "std(an, 0)": lambda nuv, v: nuv.std(v["an"], axis=0).numpy(),
    "max(an, 1)": lambda nuv, v: nuv.max(v["an"], axis=1).numpy(),
    "sum(an, 1)": lambda nuv, v: nuv.sum(v["an"], axis=1).numpy(),
    "std(an, 1)": lambda nuv, v: nuv.std(v["an"], axis=1).numpy(),
    "std(an, 0).T": lambda nuv, v: nuv.std(v["an"], axis=0).T.numpy(),
    "(std(an, 0).T * 2.0)": lambda nuv, v: (nuv.std(v["an"], axis=0).T * 2.0).numpy(),
    "(max(an, 1).T * 2.0)": lambda nuv, v: (nuv.max(v["an"], axis=1).T * 2.0).numpy(),
    "mean(an, 0).T - 1.0": lambda nuv, v: (nuv.mean(v["an"], axis=0).T - 1.0).numpy(),
}


def transposed_worker(nuv, spec):
    """Times the transposed reads of one stack against a plain read of it."""
    t, y, x, dtype, form = spec.split(",")
    t, y, x = int(t), int(y), int(x)
    rng = np.random.default_rng(0)
    stack = np.empty((t, y, x), dtype=dtype)
    for k in range(t):
        stack[k] = (rng.standard_normal((y, x)) * 20).astype(dtype)
    if form in ("view", "nested"):
        nd = nuv.compact(stack)
        r4 = nd.reshape([t // 12, 12, y, x])
    else:
        nd = r4 = nuv.compact(stack.reshape(t // 12, 12, y, x))
    out = {"mib": stack.nbytes / MIB}
    del stack
    if form in ("nested", "nested4"):
        values = {"an": r4 - nuv.broadcast(nuv.insert_axis(nuv.mean(r4, axis=0), 0), r4.shape)}
        out["plain"] = best_of(3, nd.numpy)
        for name, read in NESTED.items():
            out[name] = best_of(2, lambda: read(nuv, values))
        print(json.dumps(out))
        return
    clim = nuv.asarray(nuv.mean(r4, axis=0).numpy())
    anom = r4 - nuv.broadcast(nuv.insert_axis(clim, 0), r4.shape)
    values = {"r4": r4, "anom": anom, "s": nuv.sum(anom, axis=0)}
    out["plain"] = best_of(3, nd.numpy)
    for name, read in TRANSPOSED.items():
        out[name] = best_of(3, lambda: read(nuv, values))
    print(json.dumps(out))


def run_transposed(modules, view, nested=False, stack4=False):
    form = ("nested4" if stack4 else "nested") if nested else "view" if view else "compact"
    plain = "nd.numpy()" if view or form == "nested" else "r4.numpy()"
    stacks = (NESTED_STACKS4 if stack4 else NESTED_STACKS) if nested else TRANSPOSED_STACKS
    print(f"{'build':<14} {'stack':<22} {'expression':<24} {'time':>10} {'/plain':>7} {'target':>7}")
    for t, y, x, dtype in stacks:
        target = 5.0 if nested else 3.75 if np.dtype(dtype).itemsize <= 2 else 2.5
        stack = f"({t}, {y}, {x}) {dtype}"
        for path in modules:
            label = os.path.basename(path) if path else "installed nuv"
            r = run_case(path, "transposed", f"{t},{y},{x},{dtype},{form}", timeout=1200)
            print(f"{label:<14} {stack:<22} {plain:<24} {r['plain'] * 1e3:>7.0f} ms")
            for name in NESTED if nested else TRANSPOSED:
                print(f"{label:<14} {stack:<22} {name:<24} {r[name] * 1e3:>7.0f} ms "
                      f"{r[name] / r['plain']:>6.2f}x {target:>6.2f}x", flush=True)


def worker(path, case, mib):
    nuv = load_module(path)
    if case == "anomaly":
        anomaly_worker(nuv, mib)
        return
    if case == "transposed":
        transposed_worker(nuv, mib)
        return
    repeat = 3 if mib <= 64 else 2
    out = {}
    if case in ("z-score", "minus-mean"):
        items = mib * MIB // 8
        if case == "z-score":
            # The small size is the issue's own 4000 x 3000 (92 MiB).
            x = smooth_field((4000 if mib <= 64 else items // 3000, 3000))
            run = lambda: ((a - a.mean(axis=0)) / a.std(axis=0)).numpy(context=ctx)  # noqa: E731
        else:
            x = smooth_field((items // 4096, 4096)).reshape(-1)
            run = lambda: (a - a.mean()).numpy(context=ctx)  # noqa: E731
        out["mib"] = x.nbytes / MIB
        a = nuv.compact(x)
        del x
        ctx = nuv.ReadContext()
        out["reference"] = best_of(repeat, lambda: a.numpy(context=ctx), budget=30.0)
        out["time"] = best_of(repeat, run, budget=30.0)
        out["held"] = held_beyond(run)
        out["held_reference"] = held_beyond(lambda: a.numpy(context=ctx))
    elif case == "broadcast-archive":
        def size(array):
            buffer = io.BytesIO()
            nuv.write_array(array, buffer)
            return len(buffer.getvalue())

        b = nuv.broadcast(nuv.asarray(np.float64(3.0)).reshape([1]), [2**22])
        out["time"] = size(b)
        out["reference"] = size(nuv.compact(np.full(2**22, 3.0)))
    elif case == "broadcast-add":
        x = nuv.compact(smooth_field((1024, 4096)).reshape(-1))
        b = nuv.broadcast(nuv.asarray(np.float64(3.0)).reshape([1]), [2**22])
        out["reference"] = best_of(5, lambda: nuv.compact(x + 3.0))
        out["time"] = best_of(5, lambda: nuv.compact(b + x))
    print(json.dumps(out))


CASES = [
    # case, what, reference, target ratio, scales, quadratic before
    ("z-score", "((a - a.mean(0)) / a.std(0)).numpy()", "a.numpy()", 4.0, True),
    ("minus-mean", "(a - a.mean()).numpy()", "a.numpy()", 3.0, True),
    ("broadcast-add", "compact(b + x), 2^22", "compact(x + 3.0)", 2.0, False),
    ("broadcast-archive", "archive of broadcast 0-d, 2^22", "of np.full", 2.0, False),
]


def run_case(path, case, mib, timeout=None):
    command = [sys.executable, __file__, "--worker", case, str(mib)]
    if path is not None:
        command += ["--module-path", path]
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"more than {timeout:.0f} s") from None
    if done.returncode != 0:
        raise RuntimeError(f"{case} at {mib} MiB failed: {done.stderr.strip()[-400:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def anomaly_rows(large, dtype):
    """(series, T, Y, X, reduction, form): series of growing T, then a climatology
    past the budget."""
    every = [("std", "4d"), ("std", "reshape"), ("sum", "reshape")]
    sizes = [("256x256", 256, 256, [48, 96, 192], every)]
    if large:
        # 120 MiB to 960 MiB of float32 (the sum over a reshape, whose cost
        # lies in the views above the tree, to 480 MiB), and a climatology of
        # 90 MiB past the budget. The smallest stack is past what the context
        # keeps decoded (64 MiB): a smaller one would stay decoded from call
        # to call, and its cost per MiB would not be the same kind of cost.
        sizes += [("512x512", 512, 512, [120, 480, 960], every[:2]),
                  ("512x512", 512, 512, [120, 480], every[2:]),
                  ("1400x1400", 1400, 1400, [24, 96], every[:1])]
    return [(f"{name} {kind} {form} {dtype}", t, y, x, kind, form)
            for name, y, x, ts, forms in sizes for kind, form in forms for t in ts]


def run_anomaly(modules, large, dtype):
    print(f"{'build':<14} {'series':<34} {'T':>5} {'MiB':>6} {'nested':>10} {'clim first':>10} "
          f"{'ratio':>6} {'/plain':>7} {'per MiB':>8} {'held MiB':>9}")
    first = {}
    for series, t, y, x, kind, form in anomaly_rows(large, dtype):
        for path in modules:
            label = os.path.basename(path) if path else "installed nuv"
            try:
                r = run_case(path, "anomaly", f"{t},{y},{x},{dtype},{kind},{form}", timeout=1200)
            except RuntimeError as error:
                print(f"{label:<14} {series:<34} {t:>5} failed: {error}", flush=True)
                continue
            per_mib = r["time"] / r["mib"]
            base = first.setdefault((path, series), (t, per_mib))
            growth = per_mib / base[1]
            print(f"{label:<14} {series:<34} {t:>5} {r['mib']:>6.0f} {r['time'] * 1e3:>7.0f} ms "
                  f"{r['reference'] * 1e3:>7.0f} ms {r['time'] / r['reference']:>5.2f}x "
                  f"{r['time'] / r['plain']:>6.1f}x {growth:>7.2f}x {r['held'] / MIB:>9.1f}",
                  flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", action="append", default=None,
                        help="an extension file to measure (repeat to compare builds)")
    parser.add_argument("--scale", action="store_true",
                        help="also run the tree cases at 1 GiB (new builds only)")
    parser.add_argument("--anomaly", action="store_true",
                        help="run the seasonal anomaly (a nested reduction) at several T instead")
    parser.add_argument("--large", action="store_true",
                        help="with --anomaly, also 120 MiB to 960 MiB and a climatology past the budget")
    parser.add_argument("--dtype", default="float32", help="with --anomaly, the stack's dtype")
    parser.add_argument("--transposed", action="store_true",
                        help="run the transposed reads of reductions of an anomaly instead")
    parser.add_argument("--view", action="store_true",
                        help="with --transposed, r4 a reshape view of a compacted 3-d stack")
    parser.add_argument("--nested", action="store_true",
                        help="with --transposed, folds of an anomaly from a nested climatology")
    parser.add_argument("--stack4", action="store_true",
                        help="with --nested, r4 a compacted 4-d stack instead of a reshape view")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--module-path", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        case, size = args.worker
        worker(args.module_path, case, size if case in ("anomaly", "transposed") else int(size))
        return
    modules = args.module or [None]
    if args.transposed:
        run_transposed(modules, args.view, args.nested, args.stack4)
        return
    if args.anomaly:
        run_anomaly(modules, args.large, args.dtype)
        return
    print(f"{'build':<20} {'case':<40} {'size':>8} {'time':>10} {'reference':>10} "
          f"{'ratio':>7} {'target':>7} {'held MiB':>9} {'ref held':>9}")
    small = {}
    for path in modules:
        label = os.path.basename(path) if path else "installed nuv"
        for case, what, reference, target, scales in CASES:
            sizes = [64, 1024] if scales and args.scale else [64]
            for mib in sizes:
                # A build whose trees cost the square of the data would take
                # half an hour at 1 GiB.
                if mib > 64 and small.get((path, case), 0) > 10.0:
                    print(f"{label:<20} {what:<40} {mib:>5} MiB   skipped: grows with the square")
                    continue
                r = run_case(path, case, mib)
                ratio = r["time"] / r["reference"]
                is_size = case == "broadcast-archive"
                size = "" if not scales else f"{r['mib']:.0f} MiB"
                shown = (f"{r['time']:>10d}" if is_size else f"{r['time'] * 1e3:>7.1f} ms")
                shown_ref = (f"{r['reference']:>10d}" if is_size
                             else f"{r['reference'] * 1e3:>7.1f} ms")
                held = f"{r['held'] / MIB:>9.1f}" if "held" in r else f"{'':>9}"
                held_ref = f"{r['held_reference'] / MIB:>9.1f}" if "held" in r else f"{'':>9}"
                print(f"{label:<20} {what:<40} {size:>8} {shown} {shown_ref} {ratio:>6.2f}x "
                      f"{target:>6.1f}x {held} {held_ref}", flush=True)
                if mib == 64:
                    small[(path, case)] = ratio
                    small[(path, case, "per_mib")] = r["time"] / r.get("mib", mib)
                elif (path, case, "per_mib") in small:
                    growth = (r["time"] / r["mib"]) / small[(path, case, "per_mib")]
                    print(f"{label:<20} {what + ': per MiB, 1 GiB / small':<40} {'':>8} "
                          f"{'':>10} {'':>10} {growth:>6.2f}x {1.3:>6.1f}x", flush=True)


if __name__ == "__main__":
    main()
