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

Builds are compared side by side by naming their extension files (the
quadratic cases of a build without the planned reductions are only run at
the small size):

    .venv/bin/python bench/bench_reduction_trees.py [--scale] [--module OLD.so --module NEW.so]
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


def worker(path, case, mib):
    nuv = load_module(path)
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


def run_case(path, case, mib):
    command = [sys.executable, __file__, "--worker", case, str(mib)]
    if path is not None:
        command += ["--module-path", path]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{case} at {mib} MiB failed: {done.stderr.strip()[-400:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", action="append", default=None,
                        help="an extension file to measure (repeat to compare builds)")
    parser.add_argument("--scale", action="store_true",
                        help="also run the tree cases at 1 GiB (new builds only)")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--module-path", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.module_path, args.worker[0], int(args.worker[1]))
        return
    modules = args.module or [None]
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
