"""Chunked reads of a view whose blocks lie across the reader's chunks, one thread.

Each case against its aligned twin measured in the same process, on a smooth
f64 field with the default layout:

    compact(a.T)                         vs compact(a * 1.0)
    write_array(a.T, file)               vs write_array(a * 1.0, file)
    (s + s.T).numpy(), s square          vs s.numpy()
    sum(a.reshape([rows*2, cols//2]), 0) vs sum(a, axis=0)

at 64, 128 and 256 MiB (4096 x 8192; s square), and with --large at 1 GiB as
well; the cost per MiB is compared with the one at the first size. Every case runs in a
fresh process, which also reports the memory the case held beyond its inputs
and its result (peak resident memory during the call less the resident memory
before it and the result's bytes, compressed for a compressed result). Several builds
of the module can be measured side by side by naming their extension files:

    .venv/bin/python bench/bench_relayout.py [--large] [--module OLD.so --module NEW.so]
"""

import argparse
import io
import json
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_reads import load_module  # noqa: E402
from compare import best_of, fresh_process_json, smooth_field, status_kib  # noqa: E402

MIB = 1 << 20
CASES = ["compact(a.T)", "write_array(a.T)", "(s + s.T).numpy()", "sum(reshaped, axis=0)"]
# The ratio each case must stay within, and the size the issue measures it at.
TARGETS = {"compact(a.T)": (2.0, 256), "write_array(a.T)": (2.0, 256),
           "(s + s.T).numpy()": (3.0, 128), "sum(reshaped, axis=0)": (2.0, 256)}


def held_beyond(nuv, function):
    """Runs `function` once; MiB held at the peak beyond inputs and result."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restarts the peak count from the current resident memory
    before = status_kib("VmRSS")
    result = function()
    peak = status_kib("VmHWM")
    if isinstance(result, np.ndarray):
        result_bytes = result.nbytes
    elif isinstance(result, nuv.Array):
        out = io.BytesIO()
        nuv.write_array(result, out)
        result_bytes = len(out.getvalue())
    else:
        result_bytes = 0
    return max(peak - before - result_bytes // 1024, 0) / 1024


def shapes(nbytes):
    rows = 4096 * nbytes // (256 * MIB) if nbytes >= 128 * MIB else 2048 * nbytes // (64 * MIB)
    cols = nbytes // 8 // rows
    side = int(round((nbytes / 8) ** 0.5))
    return (rows, cols), (side, side)


def child(module_path, case, nbytes, repeat, dtype):
    nuv = load_module(module_path)
    shape, square = shapes(nbytes * 8 // np.dtype(dtype).itemsize)
    if case == "(s + s.T).numpy()":
        a = nuv.compact(smooth_field(square).astype(dtype))
        work, reference = (lambda: (a + a.T).numpy()), (lambda: a.numpy())
    else:
        a = nuv.compact(smooth_field(shape).astype(dtype))
        rows, cols = shape
        scratch = tempfile.mkdtemp(prefix="bench_relayout_")
        path = os.path.join(scratch, "out.nuv")

        def write(array):
            nuv.write_array(array, path)
            os.remove(path)

        work, reference = {
            "compact(a.T)": (lambda: nuv.compact(a.T), lambda: nuv.compact(a * 1.0)),
            "write_array(a.T)": (lambda: write(a.T), lambda: write(a * 1.0)),
            "sum(reshaped, axis=0)": (
                lambda: nuv.sum(a.reshape([rows * 2, cols // 2]), axis=0).numpy(),
                lambda: nuv.sum(a, axis=0).numpy()),
        }[case]
    held = held_beyond(nuv, work)
    time = best_of(repeat, work, budget=60.0)
    ref = best_of(repeat, reference, budget=20.0)
    print(json.dumps({"time": time, "ref": ref, "held": held}))


def run(module_path, case, nbytes, repeat, dtype):
    return fresh_process_json(
        __file__, ["--child", case, str(nbytes), str(repeat), "--dtype", dtype], module_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="an extension file to load instead of the installed nuv")
    parser.add_argument("--large", action="store_true", help="also run at 1 GiB")
    parser.add_argument("--sizes", type=int, nargs="+", help="sizes in MiB (default 64 128 256)")
    parser.add_argument("--case", action="append", choices=CASES, help="run only these cases")
    parser.add_argument("--dtype", default="float64",
                        help="the field's dtype (a smooth f64 field cast to it); sizes stay bytes")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, nbytes, repeat = args.child
        child(args.module[0] if args.module else None, case, int(nbytes), int(repeat), args.dtype)
        return
    modules = args.module or [None]
    sizes = [m * MIB for m in (args.sizes or [64, 128, 256])]
    sizes += [1024 * MIB] if args.large else []
    print(f"{'case':24} {'module':22} {'size':>6} {'time':>10} {'reference':>10} {'ratio':>7}"
          f" {'target':>6} {'held MiB':>9} {'per MiB vs first':>16}")
    for case in args.case or CASES:
        for module in modules:
            # Two builds of one module differ by the directory they lie in.
            name = os.path.join(*module.split(os.sep)[-2:])[:22] if module else "nuv"
            per_mib_small = None
            for nbytes in sizes:
                r = run(module, case, nbytes, 1 if nbytes > 256 * MIB else 3, args.dtype)
                per_mib = r["time"] / (nbytes / MIB)
                if per_mib_small is None:
                    per_mib_small = per_mib
                scale = per_mib / per_mib_small
                ratio, at = TARGETS[case]
                target = f"{ratio:.0f}x" if nbytes == at * MIB else ""
                print(f"{case:24} {name:22} {nbytes // MIB:5}M {r['time'] * 1e3:8.1f}ms "
                      f"{r['ref'] * 1e3:8.1f}ms {r['time'] / r['ref']:6.2f}x {target:>6} "
                      f"{r['held']:9.1f} {scale:15.2f}x", flush=True)


if __name__ == "__main__":
    main()
