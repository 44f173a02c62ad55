"""Deep chains of random mixed steps: each seed picks four steps and repeats
them at two depths, so that a chain form the planner falls between shows as
time that grows faster than the depth or memory that grows with it. One
thread, each run in a fresh process; the time of the read and the peak
memory it added beyond the built tree.

    .venv/bin/python bench/bench_chain_mixes.py [--module OLD.so --module NEW.so]
        [--seeds 1-14] [--levels 120,240] [--side 256]

Some steps read the level below along two paths (`where`, `x.T + x`, the
rolls of a diffusion step): a planner that computes such levels more than
once is exponential in their count, and its mixes are stopped after
--timeout seconds.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import load_module  # noqa: E402


def steps(nuv, y):
    return [
        ("x*c+y", lambda x: x * 0.7 + y), ("y+x*c", lambda x: y + x * 0.7),
        ("y-x", lambda x: y - x * 0.5), ("x.T", lambda x: x.T * 0.9),
        ("y+x.T", lambda x: y + x.T * 0.7), ("flip", lambda x: nuv.flip(x, 0)),
        ("roll", lambda x: nuv.roll(x, 5, 1)),
        ("mean", lambda x: x - nuv.mean(x, axis=0, keepdims=True)),
        ("y-mean+x", lambda x: y - nuv.mean(x, axis=1, keepdims=True) + x * 0.5),
        ("max", lambda x: x - nuv.max(x, axis=1, keepdims=True) * 0.5),
        ("cast", lambda x: nuv.astype(nuv.astype(x, "float32"), "float64")),
        ("where", lambda x: nuv.where(x > 0, x * 0.5, y * 0.5)),
        ("x.T+x", lambda x: x.T * 0.5 + x * 0.5),
        ("diffuse", lambda x: x + 0.1 * (nuv.roll(x, 1, 0) + nuv.roll(x, -1, 1) - 2 * x)),
    ]


def mix(seed):
    """The indices of the four steps of a seed."""
    return np.random.default_rng(seed + 1000).integers(0, len(steps(None, None)), size=4)


def child(module, seed, levels, side):
    nuv = load_module(module)
    rng = np.random.default_rng(seed)
    x = nuv.compact(rng.normal(size=(side, side)))
    y = nuv.compact(rng.normal(size=(side, side)))
    chosen = [steps(nuv, y)[i] for i in mix(seed)]
    for k in range(levels):
        x = chosen[k % len(chosen)][1](x)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    x.numpy()
    elapsed = time.perf_counter() - start
    grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"time": elapsed, "mib": grew / 1024}))


def seeds_of(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="an extension file to load instead of the installed nuv")
    parser.add_argument("--seeds", default="1-14")
    parser.add_argument("--levels", default="120,240")
    parser.add_argument("--side", type=int, default=256)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.module[0] if args.module else None, *args.child)
        return
    levels = [int(n) for n in args.levels.split(",")]
    names = [name for name, _ in steps(None, None)]
    print(f"{'seed':>4} {'steps':36} {'module':24} " +
          " ".join(f"{f'{n} levels ms':>15} {'MiB':>6}" for n in levels))
    for seed in seeds_of(args.seeds):
        label = "/".join(names[i] for i in mix(seed))
        for module in args.module or [None]:
            cells = []
            for n in levels:
                command = [sys.executable, __file__, "--child", str(seed), str(n), str(args.side)]
                command += ["--module", module] if module else []
                try:
                    out = subprocess.run(command, check=True, capture_output=True, text=True,
                                         timeout=args.timeout).stdout
                    r = json.loads(out.strip().splitlines()[-1])
                    cells.append(f"{r['time'] * 1e3:15.1f} {r['mib']:6.0f}")
                except subprocess.TimeoutExpired:
                    cells.append(f"{'stopped':>15} {'':>6}")
            name = os.path.basename(os.path.dirname(module)) if module else "nuv"
            print(f"{seed:4d} {label:36} {name:24} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
