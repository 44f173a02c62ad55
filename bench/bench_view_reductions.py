"""Reductions over views that remap positions (reshapes, stacks, joins,
repeats, tiles, rolls, flips, broadcasts), one thread, each case in a fresh
process, best of three.

Each case is printed beside a plain read of the source bytes it touches
(`numpy()` of the source, or of the part a repeat reads) and, where there is
one, beside the same result written as a sum of slices; also the memory the
case held beyond its inputs and result (peak resident memory during one call
less the resident memory before it and the result's bytes). The sources are
float32 (time, lat, lon) fields, smooth in space with noise, compressed with
the default layout:

    rows   the climatology rows on a (1440, 90, 360) field: the mean of a
           reshape to (k, T/k, Y, X) and of a stack of k slices over axis 0,
           for k = 2, 4, 8, 16; and sums over a (730, 181, 360) field
    table  other ranks, k and dtypes (2-D, 3-D, 4-D; float32, float64,
           float16, int16, uint8) with memory held
    scale  the per-MiB cost at 64 MiB against 1 GiB of the reshape and stack
           means (k = 8) and of a repeat sum (target <= 1.3x)
    compose  reductions over element-wise trees under views: r4 = a.reshape
           to (10, T/10, Y, X) (and k = 8 at another T), stacks, joins and
           their compositions with 1 to 3 element-wise operations, with a
           reshape above or not; float32, float64, int16, uint8 at 64 MiB and
           1 GiB (targets: <= 2.5x a plain read for float sources, <= 3.75x
           for 8- and 16-bit ones)

Several builds can be measured side by side by naming their extension files:

    .venv/bin/python bench/bench_view_reductions.py [rows|table|scale ...]
        [--module OLD.so --module NEW.so] [--mib 64 --mib 1024]
"""

import argparse
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import load_module  # noqa: E402
from bench_relayout import held_beyond  # noqa: E402
from compare import best_of, fresh_process_json  # noqa: E402

MIB = 1 << 20


def field(shape, dtype="float32", seed=0):
    """Waves along every axis plus noise, built one leading slab at a time."""
    rng = np.random.default_rng(seed)
    out = np.empty(shape, dtype)
    grids = np.meshgrid(*[np.arange(n, dtype=np.float32) / max(n, 1) for n in shape[1:]],
                        indexing="ij")
    space = sum(np.sin((k + 2) * 3.1 * g) for k, g in enumerate(grids))
    for t in range(shape[0]):
        slab = space * 10 + np.float32(np.sin(t / 58.0) * 5) + rng.standard_normal(shape[1:], np.float32)
        if np.issubdtype(np.dtype(dtype), np.integer):
            info = np.iinfo(dtype)
            slab = np.clip(slab * 3 + (int(info.max) + int(info.min)) / 2, info.min, info.max)
        out[t] = slab
    return out


def sl(nuv, a, start, stop):
    return nuv.slice(a, np.s_[start:stop])


def parts(nuv, a, k):
    n = a.shape[0] // k
    return [sl(nuv, a, i * n, (i + 1) * n) for i in range(k)]


def sum_of(nuv, terms):
    total = terms[0]
    for t in terms[1:]:
        total = total + t
    return total


# name -> (source shape, dtype, case, plain read, sum-of-slices form); each a
# function of (nuv, a).
def row_cases():
    big, wide = (1440, 90, 360), (730, 181, 360)
    cases = {}
    for k in (2, 4, 8, 16):
        n = big[0] // k
        cases[f"mean(reshape k={k}, axis=0)"] = (
            big, "float32",
            lambda nuv, a, k=k, n=n: nuv.mean(nuv.reshape(a, [k, n, *a.shape[1:]]), axis=0).numpy(),
            lambda nuv, a: a.numpy(),
            lambda nuv, a, k=k: (sum_of(nuv, parts(nuv, a, k)) / k).numpy())
        cases[f"mean(stack k={k}, axis=0)"] = (
            big, "float32",
            lambda nuv, a, k=k: nuv.mean(nuv.stack(parts(nuv, a, k), 0), axis=0).numpy(),
            lambda nuv, a: a.numpy(),
            lambda nuv, a, k=k: (sum_of(nuv, parts(nuv, a, k)) / k).numpy())
    cases["sum(reshape [2, 365], axis=1)"] = (
        wide, "float32",
        lambda nuv, a: nuv.sum(nuv.reshape(a, [2, 365, *a.shape[1:]]), axis=1).numpy(),
        lambda nuv, a: a.numpy(),
        lambda nuv, a: nuv.stack([nuv.sum(p, axis=0) for p in parts(nuv, a, 2)], 0).numpy())
    cases["sum(stack halves at 3, axis=3)"] = (
        wide, "float32",
        lambda nuv, a: nuv.sum(nuv.stack(parts(nuv, a, 2), 3), axis=3).numpy(),
        lambda nuv, a: a.numpy(),
        lambda nuv, a: sum_of(nuv, [p.astype("float64") for p in parts(nuv, a, 2)]).numpy())
    cases["sum(repeat(a[:100], 2), axis=0)"] = (
        wide, "float32",
        lambda nuv, a: nuv.sum(nuv.repeat(sl(nuv, a, 0, 100), 2, 0), axis=0).numpy(),
        lambda nuv, a: sl(nuv, a, 0, 100).numpy(),
        lambda nuv, a: (nuv.sum(sl(nuv, a, 0, 100), axis=0) * 2).numpy())
    return cases


def table_cases():
    """Other ranks, k and dtypes, 64 MiB of source each."""
    cases = {}
    for dtype in ["float32", "float64", "float16", "int16", "uint8"]:
        items = 64 * MIB // np.dtype(dtype).itemsize
        for rank in (2, 3, 4):
            shape = {2: (480, items // 480), 3: (480, 128, items // 480 // 128),
                     4: (480, 8, 64, items // 480 // 512)}[rank]
            cases[f"{dtype} {rank}-D mean(reshape k=12)"] = (
                shape, dtype,
                lambda nuv, a: nuv.mean(nuv.reshape(a, [12, 40, *a.shape[1:]]), axis=0).numpy(),
                lambda nuv, a: a.numpy(), None)
            cases[f"{dtype} {rank}-D sum(stack k=3, axis=1)"] = (
                shape, dtype,
                lambda nuv, a: nuv.sum(nuv.stack(parts(nuv, a, 3), 1), axis=1).numpy(),
                lambda nuv, a: a.numpy(), None)
    shape = (480, 128, 64 * MIB // 4 // 480 // 128)
    cases["float32 3-D max(tile 3 of a[:160])"] = (
        shape, "float32", lambda nuv, a: nuv.max(nuv.tile(sl(nuv, a, 0, 160), 3, 0), axis=0).numpy(),
        lambda nuv, a: sl(nuv, a, 0, 160).numpy(), None)
    cases["float32 3-D mean(roll 100, axis=0)"] = (
        shape, "float32", lambda nuv, a: nuv.mean(nuv.roll(a, 100, 0), axis=0).numpy(),
        lambda nuv, a: a.numpy(), None)
    cases["float32 3-D var(concatenate halves swapped)"] = (
        shape, "float32",
        lambda nuv, a: nuv.var(nuv.concatenate(parts(nuv, a, 2)[::-1], 0), axis=0).numpy(),
        lambda nuv, a: a.numpy(), None)
    # Folds that keep state beside their output (moments, exact integer sums).
    cases["float32 3-D var(stack k=3, axis=0)"] = (
        shape, "float32", lambda nuv, a: nuv.var(nuv.stack(parts(nuv, a, 3), 0), axis=0).numpy(),
        lambda nuv, a: a.numpy(), None)
    cases["int16 3-D std(reshape k=6, axis=0)"] = (
        (480, 128, 64 * MIB // 2 // 480 // 128), "int16",
        lambda nuv, a: nuv.std(nuv.reshape(a, [6, 80, *a.shape[1:]]), axis=0).numpy(),
        lambda nuv, a: a.numpy(), None)
    cases["float32 3-D sum(broadcast row, axis=0)"] = (
        shape, "float32",
        lambda nuv, a: nuv.sum(nuv.broadcast(sl(nuv, a, 5, 6), [480, *a.shape[1:]]), axis=0).numpy(),
        lambda nuv, a: sl(nuv, a, 5, 6).numpy(), None)
    return cases


def scale_cases(nbytes):
    items = nbytes // 4
    shape = (960, 256, items // 960 // 256)
    return {
        "mean(reshape k=8)": (shape, "float32",
                              lambda nuv, a: nuv.mean(nuv.reshape(a, [8, 120, *a.shape[1:]]), axis=0).numpy(),
                              lambda nuv, a: a.numpy(), None),
        "mean(stack k=8)": (shape, "float32",
                            lambda nuv, a: nuv.mean(nuv.stack(parts(nuv, a, 8), 0), axis=0).numpy(),
                            lambda nuv, a: a.numpy(), None),
        "sum(repeat 2 of a[:480])": (shape, "float32",
                                     lambda nuv, a: nuv.sum(nuv.repeat(sl(nuv, a, 0, 480), 2, 0), axis=0).numpy(),
                                     lambda nuv, a: sl(nuv, a, 0, 480).numpy(), None),
    }


def compose_cases_at(nbytes, dtype, t, k):
    """Element-wise trees between the views over one source and the reduction."""
    item = np.dtype(dtype).itemsize
    side = int((nbytes // item // t) ** 0.5)
    shape = (t, side, nbytes // item // t // side)
    # Integer factors keep 8- and 16-bit sources in integer arithmetic: with
    # 2.0, half-precision or float arithmetic, not the reads, sets the pace.
    two, one, three = (2.0, 1.0, 3.0) if dtype.startswith("float") else (2, 1, 3)

    def r4(nuv, a):
        return nuv.reshape(a, [k, t // k, *a.shape[1:]])

    def whole(a):
        return list(a.shape)

    works = {
        "sum(r4*2, 0)": lambda nuv, a: nuv.sum(r4(nuv, a) * two, axis=0),
        "sum((r4*2).reshape, 0)": lambda nuv, a: nuv.sum((r4(nuv, a) * two).reshape(whole(a)), axis=0),
    }
    if t == 120:
        works.update({
            "mean(r4*2-1, 0)": lambda nuv, a: nuv.mean(r4(nuv, a) * two - one, axis=0),
            "std(r4*2, 0)": lambda nuv, a: nuv.std(r4(nuv, a) * two, axis=0),
            "var(((r4*2-1)*3).reshape, 0)": lambda nuv, a: nuv.var(
                ((r4(nuv, a) * two - one) * three).reshape(whole(a)), axis=0),
            "max(r4*2, 0)": lambda nuv, a: nuv.max(r4(nuv, a) * two, axis=0),
            "mean(stack k=4 * 2 + 1, 0)": lambda nuv, a: nuv.mean(
                nuv.stack(parts(nuv, a, 4), 0) * two + one, axis=0),
            "sum(concat swapped * 2, 0)": lambda nuv, a: nuv.sum(
                nuv.concatenate(parts(nuv, a, 2)[::-1], 0) * two, axis=0),
            "max((stack k=3 * 2).reshape, 0)": lambda nuv, a: nuv.max(
                (nuv.stack(parts(nuv, a, 3), 0) * two).reshape(whole(a)), axis=0),
        })
    return {f"{dtype} T={t} {name}": (shape, dtype, lambda nuv, a, w=w: w(nuv, a).numpy(),
                                      lambda nuv, a: a.numpy(), None)
            for name, w in works.items()}


def compose_cases(nbytes):
    cases = {}
    for dtype in ["float32", "float64", "int16", "uint8"]:
        for t, k in ((120, 10), (96, 8)):
            cases.update(compose_cases_at(nbytes, dtype, t, k))
    return cases


def cases_of(group, nbytes):
    if group == "scale":
        return scale_cases(nbytes)
    if group == "compose":
        return compose_cases(nbytes)
    return {"rows": row_cases, "table": table_cases}[group]()


def child(module_path, group, case, nbytes):
    nuv = load_module(module_path)
    shape, dtype, work, plain, slices = cases_of(group, nbytes)[case]
    a = nuv.compact(field(shape, dtype))
    # A case many times slower than a plain read is timed once more only.
    out = {"held": held_beyond(nuv, lambda: work(nuv, a)),
           "time": best_of(3, lambda: work(nuv, a), budget=5.0),
           "plain": best_of(3, lambda: plain(nuv, a), budget=5.0),
           "slices": best_of(3, lambda: slices(nuv, a), budget=5.0) if slices else None,
           "mib": a.numpy().nbytes / MIB}
    print(json.dumps(out))


def name_of(module):
    # Two builds of one module differ by the directory they lie in.
    return os.path.join(*module.split(os.sep)[-2:])[:22] if module else "nuv"


def run_group(group, modules, only=None, mib=None):
    nbytes_list = [64 * MIB, 1024 * MIB] if group in ("scale", "compose") else [64 * MIB]
    if mib and group == "compose":
        nbytes_list = [m * MIB for m in mib]
    print(f"\n{group}")
    print(f"{'case':42} {'module':22} {'MiB':>6} {'ms':>9} {'x plain':>8} {'x slices':>9} {'held MiB':>9}")
    for case in cases_of(group, 64 * MIB):
        if only and not any(o in case for o in only):
            continue
        for module in modules:
            per_mib = []
            for nbytes in nbytes_list:
                r = fresh_process_json(__file__, ["--child", group, case, str(nbytes)], module)
                per_mib.append(r["time"] / r["mib"])
                slices = f"{r['time'] / r['slices']:8.2f}x" if r["slices"] else f"{'':9}"
                print(f"{case:42} {name_of(module):22} {r['mib']:6.0f} {r['time'] * 1e3:9.1f} "
                      f"{r['time'] / r['plain']:7.2f}x {slices} {r['held']:9.1f}", flush=True)
            if group == "scale" or (group == "compose" and len(per_mib) == 2):
                print(f"{'':42} {name_of(module):22} per-MiB growth 64 MiB -> 1 GiB: "
                      f"{per_mib[1] / per_mib[0]:.2f}x", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("groups", nargs="*",
                        help="rows, table, scale or compose (default: the first three)")
    parser.add_argument("--module", action="append", default=[],
                        help="an extension file to load instead of the installed nuv")
    parser.add_argument("--case", action="append", help="run only cases whose names hold these")
    parser.add_argument("--mib", action="append", type=int,
                        help="compose: the source sizes in MiB (default 64 and 1024)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        group, case, nbytes = args.child
        child(args.module[0] if args.module else None, group, case, int(nbytes))
        return
    for group in args.groups or ["rows", "table", "scale"]:
        run_group(group, args.module or [None], args.case, args.mib)


if __name__ == "__main__":
    main()
