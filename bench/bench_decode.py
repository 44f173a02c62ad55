"""Codec-bound throughput of nuv against python-blosc2 at equal settings.

Both sides: zstd level 3, one byte shuffle, one block per chunk, one thread.
Compaction and full decode of (8192, 2048) f64 and (16384, 2048) i32 arrays,
each for block shapes that cover whole rows (a block is contiguous in the
output) and square tiles (it is not). Each tool runs in a process of its own
and the tools take turns run by run, so a busy machine slows them alike;
every time is the best of the runs. The ratio is nuv's time / blosc2's
(below 1: nuv is faster). `--before FILE` adds a column for another nuv build
(its extension module file, e.g. a copy kept from an earlier build).

    .venv/bin/pip install blosc2
    .venv/bin/python bench/bench_decode.py [--quick] [--cpu-time] [--before FILE]
"""

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("BLOSC_NTHREADS", "1")

import numpy as np  # noqa: E402

# The data of compare.py, imported in a worker once its nuv is loaded.
compare = None

CASES = [
    ("f64 smooth+noise", "smooth_field", 8192, [(64, 2048), (256, 256)]),
    ("i32 sensor counts", "sensor_counts", 16384, [(128, 2048), (256, 256)]),
]
STEPS = ("compact", "full")


def make_data(maker, rows):
    return getattr(compare, maker)((rows, 2048))


# Wall time by default; --cpu-time counts this process's CPU time instead,
# steadier where other work shares the machine.
clock = time.perf_counter


def timed(function):
    start = clock()
    function()
    return clock() - start


class NuvRunner:
    def __init__(self, x, block):
        import nuv

        self.x = x
        self.params = {"block_shape": list(block), "compression_level": 3,
                       "filters": ["byte-shuffle"]}
        self.ctx = nuv.ReadContext()
        self.compact = lambda: nuv.compact(self.x, params=self.params)
        self.a = self.compact()
        assert np.array_equal(self.a.numpy(context=self.ctx), x)

    def run(self, step):
        if step == "compact":
            return timed(self.compact)
        return timed(lambda: self.a.numpy(context=self.ctx))


class Blosc2Runner:
    def __init__(self, x, block):
        import blosc2

        blosc2.set_nthreads(1)
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=3,
                                 filters=[blosc2.Filter.SHUFFLE], nthreads=1)
        dparams = blosc2.DParams(nthreads=1)
        self.compact = lambda: blosc2.asarray(x, chunks=block, blocks=block, cparams=cparams,
                                              dparams=dparams)
        self.a = self.compact()
        assert np.array_equal(self.a[...], x)

    def run(self, step):
        return timed(self.compact if step == "compact" else lambda: self.a[...])


class Worker:
    """A tool in a process of its own (so that no tool's allocations or
    threads touch another's times), asked for one timed run at a time."""

    def __init__(self, tool, module_file=None):
        command = [sys.executable, __file__, "--worker", tool] + ([module_file] if module_file else [])
        self.process = subprocess.Popen(command + (["--cpu-time"] if clock is time.process_time
                                                   else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, maker, rows, block, step):
        self.process.stdin.write(json.dumps([maker, rows, list(block), step]) + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def serve(runner_class):
    """Worker loop: one JSON request [maker, rows, block, step] a line, one time back."""
    data, runners = {}, {}
    for line in sys.stdin:
        maker, rows, block, step = json.loads(line)
        if (maker, rows) not in data:
            data = {(maker, rows): make_data(maker, rows)}
        key = (maker, rows, tuple(block))
        if key not in runners:
            runners = {key: runner_class(data[(maker, rows)], tuple(block))}
        print(runners[key].run(step), flush=True)


def load_nuv(module_file):
    """Imports `module_file` as nuv ahead of the installed one (an editable
    install's import hook would win over PYTHONPATH)."""
    spec = importlib.util.spec_from_file_location("nuv", module_file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["nuv"] = module


def main():
    global compare, clock
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="arrays a quarter the size, 1 run")
    parser.add_argument("--before", metavar="FILE", help="another build's nuv extension module")
    parser.add_argument("--cpu-time", action="store_true", help="time by process CPU time")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpu_time:
        clock = time.process_time
    if args.worker:
        tool = args.worker[0]
        if tool == "nuv":
            load_nuv(args.worker[1])
        import compare
        return serve(NuvRunner if tool == "nuv" else Blosc2Runner)

    scale, repeat = (4, 1) if args.quick else (1, 7)
    nuv_file = importlib.util.find_spec("nuv").origin
    tools = {"nuv": Worker("nuv", nuv_file), "blosc2": Worker("blosc2")}
    if args.before:
        tools["before"] = Worker("nuv", args.before)
    print(f"nuv: {nuv_file}" + (f"; before: {args.before}" if args.before else ""))
    print(f"{'CPU' if args.cpu_time else 'wall'} time, best of {repeat}; "
          "ratio = nuv time / blosc2 time (below 1: nuv is faster)")
    columns = ["nuv", "blosc2", "ratio"] + (["before", "ratio"] if args.before else [])
    print(f"{'case':<32}{'step':<10}" + "".join(f"{c:>10}" for c in columns))
    for name, maker, rows, blocks in CASES:
        for block in blocks:
            best = {(tool, step): float("inf") for tool in tools for step in STEPS}
            for _ in range(repeat):
                for step in STEPS:
                    for tool, worker in tools.items():
                        time_taken = worker.run(maker, rows // scale, block, step)
                        best[tool, step] = min(best[tool, step], time_taken)
            for step in STEPS:
                peer = best["blosc2", step]
                cells = [best["nuv", step] * 1e3, peer * 1e3, best["nuv", step] / peer]
                if args.before:
                    cells += [best["before", step] * 1e3, best["before", step] / peer]
                print(f"{name} {block[0]}x{block[1]}".ljust(32) + step.ljust(10) +
                      "".join(f"{c:>10.2f}" for c in cells), flush=True)
    print("times in ms")
    for worker in tools.values():
        worker.close()


if __name__ == "__main__":
    main()
