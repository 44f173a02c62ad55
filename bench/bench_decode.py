"""Codec-bound throughput of nuv against python-blosc2 at equal settings.

Both sides: zstd level 3, one byte shuffle, one block per chunk, one thread.
Compaction and full decode of (8192, 2048) f64 and (16384, 2048) i32 arrays,
each for block shapes that cover whole rows (a block is contiguous in the
output) and square tiles (it is not). Every time is the best of a few runs;
the ratio is nuv's time / blosc2's (below 1: nuv is faster). `--before FILE`
adds a column for another nuv build (its extension module file, e.g. a copy
kept from an earlier build), measured in a subprocess on the same data in the
same run.

    .venv/bin/pip install blosc2
    .venv/bin/python bench/bench_decode.py [--quick] [--before FILE]
"""

import argparse
import importlib.util
import json
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("BLOSC_NTHREADS", "1")

import numpy as np  # noqa: E402

# The data and timing of compare.py, imported once the nuv to measure is loaded.
compare = None

CASES = [
    ("f64 smooth+noise", lambda rows: compare.smooth_field((rows, 2048)), 8192,
     [(64, 2048), (256, 256)]),
    ("i32 sensor counts", lambda rows: compare.sensor_counts((rows, 2048)), 16384,
     [(128, 2048), (256, 256)]),
]


def nuv_times(x, block, repeat):
    import nuv

    params = {"block_shape": list(block), "compression_level": 3, "filters": ["byte-shuffle"]}
    ctx = nuv.ReadContext()
    a = nuv.compact(x, params=params)
    assert np.array_equal(a.numpy(context=ctx), x)
    return {"compact": compare.best_of(repeat, lambda: nuv.compact(x, params=params)),
            "full": compare.best_of(repeat, lambda: a.numpy(context=ctx))}


def blosc2_times(x, block, repeat):
    import blosc2

    blosc2.set_nthreads(1)
    cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3, filters=[blosc2.Filter.SHUFFLE],
                             nthreads=1)
    dparams = blosc2.DParams(nthreads=1)

    def compact():
        return blosc2.asarray(x, chunks=block, blocks=block, cparams=cparams, dparams=dparams)

    a = compact()
    assert np.array_equal(a[...], x)
    return {"compact": compare.best_of(repeat, compact), "full": compare.best_of(repeat, lambda: a[...])}


def measure_nuv_subprocess(module_file, rows_scale, repeat):
    """nuv times for every case from the extension module `module_file`."""
    out = subprocess.run([sys.executable, __file__, "--nuv-only", module_file, "--scale",
                          str(rows_scale), "--repeat", str(repeat)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def load_nuv(module_file):
    """Imports `module_file` as nuv ahead of the installed one (an editable
    install's import hook would win over PYTHONPATH)."""
    spec = importlib.util.spec_from_file_location("nuv", module_file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["nuv"] = module


def key(name, block):
    return f"{name} {block[0]}x{block[1]}"


def nuv_only(scale, repeat):
    times = {}
    for name, make, rows, blocks in CASES:
        x = make(rows // scale)
        for block in blocks:
            times[key(name, block)] = nuv_times(x, block, repeat)
    print(json.dumps(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="arrays a quarter the size, 1 run")
    parser.add_argument("--before", metavar="FILE", help="another build's nuv extension module")
    parser.add_argument("--nuv-only", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--scale", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    scale, repeat = (4, 1) if args.quick else (args.scale, args.repeat)
    if args.nuv_only:
        load_nuv(args.nuv_only)
    global compare
    import compare
    if args.nuv_only:
        return nuv_only(scale, repeat)

    before = measure_nuv_subprocess(args.before, scale, repeat) if args.before else None
    print(f"nuv: {compare.nuv.__file__}" + (f"; before: {args.before}" if args.before else ""))
    print(f"best of {repeat}; ratio = nuv time / blosc2 time (below 1: nuv is faster)")
    columns = ["nuv", "blosc2", "ratio"] + (["before", "ratio"] if before else [])
    print(f"{'case':<32}{'step':<10}" + "".join(f"{c:>10}" for c in columns))
    for name, make, rows, blocks in CASES:
        x = make(rows // scale)
        for block in blocks:
            now = nuv_times(x, block, repeat)
            peer = blosc2_times(x, block, repeat)
            for step in ("compact", "full"):
                cells = [now[step] * 1e3, peer[step] * 1e3, now[step] / peer[step]]
                if before:
                    old = before[key(name, block)][step]
                    cells += [old * 1e3, old / peer[step]]
                print(f"{key(name, block):<32}{step:<10}" + "".join(
                    f"{c:>10.2f}" for c in cells))
    print("times in ms")


if __name__ == "__main__":
    main()
