"""Subsets of an archived array written with default params, against the source.

A subset of about 90 % of a source's columns (or rows) built as the guide
says, a concatenation of the runs of kept items or a stack of one-item
slices, is written to a file with default params and read back whole. Each
row gives the written archive's size and the time of a full read as ratios
to the source archive's (targets: at most 1.2 and 1.5), the written block's
bytes as a ratio to the block nuv chooses by default for the subset's shape
(target: 1/4 to 2), and the write's time against a write of the same values
from NumPy memory. Sources: Poisson counts (int8, the issue's (2000, 40000)
matrix, and its transpose), a smooth float32 field and a 3-D int16 stack,
each written with default params and read from its file. Several builds can
be measured side by side in one run:

    .venv/bin/python bench/bench_subset_layouts.py [--quick] [--module OLD.so --module NEW.so]
"""

import argparse
import os
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_reads import add_module_option, named_modules  # noqa: E402
from compare import best_of, smooth_field  # noqa: E402


def header_block_shape(path):
    """The block shape an archive's ArrayHeader records (field 2, packed varints)."""
    data = open(path, "rb").read(4096)

    def varint(at):
        value, shift = 0, 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value, at

    length, at = varint(4)
    length, at = varint(at + length)  # skips FileMetadata
    end, fields = at + length, {1: [], 2: []}
    while at < end:
        key, at = varint(at)
        size, at = varint(at)
        stop = at + size
        while at < stop:
            value, at = varint(at)
            fields[key >> 3].append(value)
    return fields[2]


def kept_items(length, rng, fraction=0.9):
    keep = np.flatnonzero(rng.random(length) < fraction)
    return keep


def runs_of(keep):
    """(start, stop) of each run of consecutive kept items."""
    breaks = np.flatnonzero(np.diff(keep) != 1) + 1
    starts, stops = np.r_[0, breaks], np.r_[breaks, len(keep)]
    return [(int(keep[a]), int(keep[b - 1]) + 1) for a, b in zip(starts, stops)]


def by_runs(nuv, source, keep, axis):
    def window(a, b):
        index = [slice(None)] * source.ndim
        index[axis] = slice(a, b)
        return tuple(index)

    return nuv.concatenate([nuv.slice(source, window(a, b)) for a, b in runs_of(keep)], axis)


def by_items(nuv, source, keep, axis):
    def item(i):
        index = [slice(None)] * source.ndim
        index[axis] = int(i)
        return tuple(index)

    return nuv.stack([nuv.slice(source, item(i)) for i in keep], axis)


SUBSETS = {"runs": by_runs, "one-item slices": by_items}


def sources(quick):
    rng = np.random.default_rng(7)
    counts = rng.poisson(0.3, size=(2000, 40000 if not quick else 8000)).astype(np.int8)
    yield "int8 counts (2000, 40000)" if not quick else "int8 counts (2000, 8000)", counts, [1, 0]
    field = smooth_field((6000, 1500 if not quick else 600)).astype(np.float32)
    yield f"float32 field {field.shape}", field, [0, 1]
    cube = rng.integers(0, 500, size=(60 if not quick else 20, 400, 300)).astype(np.int16)
    yield f"int16 cube {cube.shape}", cube, [0, 2]


def measure(nuv, folder, x, axis, how, repeat):
    rng = np.random.default_rng(11)
    src_path = os.path.join(folder, "source.nuv")
    nuv.write_array(nuv.compact(x), src_path)
    source = nuv.read_array(src_path)
    keep = kept_items(x.shape[axis], rng)
    view = SUBSETS[how](nuv, source, keep, axis)
    expected = np.take(x, keep, axis=axis)
    out_path = os.path.join(folder, "subset.nuv")
    start = time.perf_counter()
    nuv.write_array(view, out_path)
    write = time.perf_counter() - start
    plain_path = os.path.join(folder, "plain.nuv")
    start = time.perf_counter()
    nuv.write_array(nuv.asarray(expected), plain_path)
    plain_write = time.perf_counter() - start
    written = nuv.read_array(out_path)
    assert np.array_equal(written.numpy(), expected)
    default_path = os.path.join(folder, "default.nuv")
    nuv.write_array(nuv.asarray(np.zeros(expected.shape, expected.dtype)), default_path)
    block = header_block_shape(out_path)
    block_bytes = int(np.prod(block)) * x.itemsize
    default_bytes = int(np.prod(header_block_shape(default_path))) * x.itemsize
    read_source = best_of(repeat, lambda: nuv.read_array(src_path).numpy())
    read_subset = best_of(repeat, lambda: nuv.read_array(out_path).numpy())
    size_ratio = os.path.getsize(out_path) / os.path.getsize(src_path)
    return {
        "block": block, "block_kib": block_bytes / 1024,
        "block_ratio": block_bytes / default_bytes,
        "size_ratio": size_ratio, "read_ratio": read_subset / read_source,
        "write_s": write, "write_ratio": write / plain_write,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sources, fewer repeats")
    add_module_option(parser)
    args = parser.parse_args()
    modules = named_modules(args.module)
    repeat = 3 if args.quick else 5
    print(f"{os.cpu_count()} CPUs; subsets keep ~90 % of the items along the axis")
    print(f"{'source':28} {'axis':>4} {'subset by':16} {'build':12} {'block':>18} "
          f"{'KiB':>8} {'/default':>8} {'size x':>7} {'read x':>7} {'write s':>8} "
          f"{'/NumPy':>7}")
    for label, x, axes in sources(args.quick):
        for axis in axes:
            for how in SUBSETS:
                for name, nuv in modules:
                    with tempfile.TemporaryDirectory() as folder:
                        r = measure(nuv, folder, x, axis, how, repeat)
                    block = "x".join(map(str, r["block"]))
                    print(f"{label:28} {axis:>4} {how:16} {name:12} {block:>18} "
                          f"{r['block_kib']:8.1f} {r['block_ratio']:8.2f} {r['size_ratio']:7.2f} "
                          f"{r['read_ratio']:7.2f} {r['write_s']:8.2f} {r['write_ratio']:7.1f}",
                          flush=True)


if __name__ == "__main__":
    main()
