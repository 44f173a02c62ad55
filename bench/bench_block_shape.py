"""What `block_shape` costs: the figures of docs/guide.md's "Choosing block_shape".

    batches   minibatches of 256 random rows of a (60000, 2000) int8 count
              matrix (Poisson counts, mean 0.3): milliseconds per batch with
              the default blocks and with one row per block
    dataset   a shuffled epoch over 20,000 images of 3 x 64 x 64 bytes
              (smooth gradients plus noise) in batches of 256, each batch a
              lazy stack of one-image slices read through one ReadContext:
              images per second with the default blocks and with one image
              per block (the range of a few epochs)
    rewrite   a subset of ~90 % of the columns of a (2000, 20000) int8 count
              archive (a concatenation of the runs of kept columns) written
              with a block_shape that follows the source's rows and with one
              that cuts across them: seconds per write (one each), and the
              decodes per source block NUV_EXPLAIN=1 reports for it
    explain   what NUV_EXPLAIN=1 prints for one batch of 8 images with each
              layout (from a child process)

Prints the machine (CPU count and model) with the figures. Several builds can
be measured side by side by naming their extension files:

    .venv/bin/python bench/bench_block_shape.py [--quick] [--module OLD.so --module NEW.so]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_reads import add_module_option, named_modules  # noqa: E402
from bench_subset_layouts import header_block_shape, runs_of  # noqa: E402

BATCH = 256


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} CPUs, {model}; one thread"


def batch(nuv, data, items, context):
    """data[items], as NumPy's fancy indexing gives it: a stack of one-item slices."""
    return nuv.stack([nuv.slice(data, np.s_[int(i)]) for i in items]).numpy(context=context)


def block_text(nuv, array):
    """An array's blocks as its archive records them, e.g. "(42, 3, 64, 64)"."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "a.nuv")
        nuv.write_array(array, path)
        return "(" + ", ".join(map(str, header_block_shape(path))) + ")"


def counts(shape, seed):
    return np.random.default_rng(seed).poisson(0.3, size=shape).astype(np.int8)


def images(count, seed):
    """Smooth gradients with noise, one byte per channel."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:64, 0:64] / 64.0
    out = np.empty((count, 3, 64, 64), np.uint8)
    for i in range(count):
        a, b, c = rng.random(3)
        base = 255 * (a * x + b * y + c * x * y) / 3 + rng.normal(0, 8, (3, 64, 64))
        out[i] = np.clip(base, 0, 255)
    return out


def row_batches(nuv, rows, repeat):
    x = counts((rows, 2000), seed=1)
    rng = np.random.default_rng(2)
    out = {}
    for name, params in [("default blocks", None), ("one row per block", {"block_shape": [1, 2000]})]:
        data = nuv.compact(x, params=params)
        name += " " + block_text(nuv, data)
        context = nuv.ReadContext()
        first = rng.choice(rows, BATCH, replace=False)
        assert np.array_equal(batch(nuv, data, first, context), x[first])
        # New rows every batch, as a training loop draws them.
        draws = [rng.choice(rows, BATCH, replace=False) for _ in range(repeat * 10)]
        start = time.perf_counter()
        for d in draws:
            batch(nuv, data, d, context)
        out[name] = 1000 * (time.perf_counter() - start) / len(draws)
    return out


def dataset_epochs(nuv, count, epochs):
    patches = images(count, seed=3)
    rng = np.random.default_rng(4)
    out = {}
    for name, params in [("default blocks", None),
                         ("one image per block", {"block_shape": [1, 3, 64, 64]})]:
        data = nuv.compact(patches, params=params)
        name += " " + block_text(nuv, data)
        context = nuv.ReadContext()
        rates = []
        for _ in range(epochs):
            order = rng.permutation(count)
            start = time.perf_counter()
            for at in range(0, count, BATCH):
                batch(nuv, data, order[at:at + BATCH], context)
            rates.append(count / (time.perf_counter() - start))
        out[name] = (min(rates), max(rates))
    return out


def rewrites(nuv, columns):
    """Seconds per write of the subset with each block_shape, and the line NUV_EXPLAIN printed
    for its source; run in a child process started with NUV_EXPLAIN=1."""
    x = counts((2000, columns), seed=5)
    rng = np.random.default_rng(6)
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        source_path = os.path.join(folder, "source.nuv")
        nuv.write_array(nuv.compact(x), source_path)
        source = nuv.read_array(source_path)
        rows_per_block = header_block_shape(source_path)[0]
        keep = np.flatnonzero(rng.random(columns) < 0.9)
        subset = nuv.concatenate([nuv.slice(source, np.s_[:, a:b]) for a, b in runs_of(keep)], 1)
        cases = [(f"follows the rows ({rows_per_block}, 4096)", [rows_per_block, 4096]),
                 ("cuts across them (2000, 64)", [2000, 64])]
        for name, block in cases:
            path = os.path.join(folder, f"subset{len(out)}.nuv")
            print("case " + name, file=sys.stderr, flush=True)
            start = time.perf_counter()
            nuv.write_array(subset, path, params={"block_shape": block})
            out[name] = time.perf_counter() - start
            assert np.array_equal(nuv.read_array(path).numpy(), x[:, keep])
    return out


def rewrites_explained(module, columns):
    """{case: (seconds, what NUV_EXPLAIN said of the write's source)} from a child process."""
    command = [sys.executable, os.path.abspath(__file__), "--child-rewrite", str(columns)]
    done = subprocess.run(command + (["--module", module] if module else []), check=True,
                          capture_output=True, text=True, env=dict(os.environ, NUV_EXPLAIN="1"))
    seconds = json.loads(done.stdout.strip().splitlines()[-1])
    said, case = {}, None
    for line in done.stderr.splitlines():
        if line.startswith("case "):
            case = line[5:]
        elif case and case not in said and line.strip().startswith("source 0:"):
            said[case] = line.strip()  # the write's; the check's read comes after
    return {name: (seconds[name], said.get(name, "")) for name in seconds}


EXPLAIN = """
import sys
import numpy as np
sys.path.insert(0, {bench!r})
from bench_reads import load_module
nuv = load_module({module!r})
patches = np.random.default_rng(3).integers(0, 256, size=(2000, 3, 64, 64), dtype=np.uint8)
items = np.random.default_rng(4).permutation(2000)[:8]
for params in [None, {{"block_shape": [1, 3, 64, 64]}}]:
    data = nuv.compact(patches, params=params)
    print("params=" + repr(params), file=sys.stderr, flush=True)
    nuv.stack([nuv.slice(data, np.s_[int(i)]) for i in items]).numpy()
"""


def explain(module):
    script = EXPLAIN.format(bench=os.path.dirname(os.path.abspath(__file__)), module=module)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, NUV_EXPLAIN="1"), check=True)
    # Only the batch reads' plans: each follows the params line it was asked under.
    shown, keep = [], False
    for line in done.stderr.splitlines():
        if line.startswith("params="):
            shown.append(line)
            keep = False
        elif line.startswith("nuv read plan"):
            keep = bool(shown) and shown[-1].startswith("params=")
            if keep:
                shown.append(line)
        elif keep:
            shown.append(line)
    return shown


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller data, fewer repeats")
    parser.add_argument("--child-rewrite", type=int, help=argparse.SUPPRESS)
    add_module_option(parser)
    args = parser.parse_args()
    if args.child_rewrite:
        name, nuv = named_modules(args.module)[0]
        print(json.dumps(rewrites(nuv, args.child_rewrite)))
        return
    repeat = 2 if args.quick else 5
    print(machine())
    for (name, nuv), path in zip(named_modules(args.module), args.module or [None]):
        print(f"\n== {name}")
        rows = 12000 if args.quick else 60000
        print(f"batches of {BATCH} random rows of a ({rows}, 2000) int8 count matrix, ms per batch:")
        for layout, ms in row_batches(nuv, rows, repeat).items():
            print(f"  {layout:40} {ms:8.2f}")
        count = 4000 if args.quick else 20000
        print(f"a shuffled epoch over {count} images of 3 x 64 x 64 bytes in batches of {BATCH},"
              " images/s:")
        for layout, (low, high) in dataset_epochs(nuv, count, 2 if args.quick else 4).items():
            print(f"  {layout:40} {low:10,.0f} - {high:,.0f}")
        columns = 8000 if args.quick else 20000
        print(f"writing ~90 % of the columns of a (2000, {columns}) int8 archive by runs, s:")
        for layout, (seconds, said) in rewrites_explained(path, columns).items():
            print(f"  {layout:36} {seconds:8.2f}   NUV_EXPLAIN: {said}")
        print("NUV_EXPLAIN=1 for one batch of 8 images of a (2000, 3, 64, 64) uint8 array:")
        for line in explain(path):
            print("  " + line)


if __name__ == "__main__":
    main()
