"""What killed and interrupted writes by path leave behind, per build, side by side.

- Killed writers on the hidden-name path (a preloaded library refuses
  O_TMPFILE, as a file system without unnamed files does): writers SIGKILLed at
  random moments, each followed by a write of a small array to the same path
  (removed again); counted: the kills that left a hidden temporary, and the
  hidden temporaries still there after all the writes (target 0).
- Appends interrupted by SIGINT at random moments (half of them in the last
  fifth of the write): counted: the calls that raised KeyboardInterrupt, and
  those that did so with the archive written anyway (target 0).

Each build runs in fresh processes. Needs a C compiler (cc) for the library.

    .venv/bin/python bench/bench_archive_edges.py [--rounds N] [--module OLD.so --module NEW.so]
"""

import argparse
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_reads import add_module_option, load_module

TESTS = pathlib.Path(__file__).resolve().parent.parent / "python" / "tests"


# Runs tests/write_on_request.py with the build under test as its `nuv`.
RUN_WITH_BUILD = """
import runpy, sys
sys.path.insert(0, sys.argv[1])
from bench_reads import load_module
sys.modules["nuv"] = load_module(sys.argv[2] or None)
sys.argv = sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def child(module, source, target, mode, env=None):
    """A process of tests/write_on_request.py for the build `module`, once ready."""
    process = subprocess.Popen(
        [sys.executable, "-c", RUN_WITH_BUILD, str(pathlib.Path(__file__).resolve().parent),
         module or "", str(TESTS / "write_on_request.py"), source, str(target), mode],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, **(env or {})))
    assert process.stdout.readline() == "ready\n"
    return process


def hidden(folder, name):
    """Hidden temporaries for `name` of this build and of earlier ones."""
    return [n for n in os.listdir(folder) if n.startswith(f".{name}.nuv-")]


def killed_writers(module, source, folder, rounds, preload):
    nuv = load_module(module)
    env = {"LD_PRELOAD": preload}
    target = folder / "new.nuv"
    started = time.monotonic()
    process = child(module, source, target, "new", env)
    process.wait()
    took = time.monotonic() - started
    target.unlink()
    rng = random.Random(11)
    left_by_kills = 0
    small = nuv.asarray(np.arange(12.0).reshape(3, 4))
    for _ in range(rounds):
        before = set(hidden(folder, "new.nuv"))
        process = child(module, source, target, "new", env)
        time.sleep(rng.uniform(0, took * 1.1))
        process.kill()
        process.wait()
        left_by_kills += bool(set(hidden(folder, "new.nuv")) - before)
        if target.exists():
            target.unlink()
        nuv.write_array(small, target)
        target.unlink()
    return {"left by kills": left_by_kills, "left after writes": len(hidden(folder, "new.nuv"))}


def interrupted_appends(module, source, folder, rounds):
    target = folder / "log.nuv"
    nuv = load_module(module)
    nuv.write_array(nuv.asarray(np.arange(5.0)), target)
    base = target.stat().st_size
    process = child(module, source, target, "append")

    def append(delay=None):
        process.stdin.write("append\n")
        process.stdin.flush()
        assert process.stdout.readline() == "go\n"
        started = time.monotonic()
        if delay is not None:
            time.sleep(delay)
            process.send_signal(signal.SIGINT)
        outcome = process.stdout.readline().strip()
        return outcome, time.monotonic() - started

    _, took = append()
    os.truncate(target, base)
    rng = random.Random(13)
    interrupted = written = 0
    for i in range(rounds):
        outcome, _ = append(took * (rng.uniform(0.8, 1.05) if i % 2 else rng.uniform(0, 1.05)))
        if outcome == "interrupted":
            interrupted += 1
            written += target.stat().st_size != base
        os.truncate(target, base)
    process.stdin.close()
    process.wait()
    return {"interrupted": interrupted, "with archive": written}


def worker(args):
    kind, module, source, preload, rounds = args
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        if kind == "kill":
            out = killed_writers(module or None, source, folder, int(rounds), preload)
        else:
            out = interrupted_appends(module or None, source, folder, int(rounds))
    print(json.dumps(out))


def field():
    t = np.linspace(0, 30, 1600)
    noise = np.random.default_rng(3).normal(scale=1e-3, size=(1600, 2400))
    return np.sin(t)[:, None] * np.cos(np.linspace(0, 9, 2400))[None, :] + noise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_module_option(parser)
    parser.add_argument("--rounds", type=int, default=30, help="kills and interrupts per build")
    parser.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return
    import nuv

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        preload = scratch / "no_unnamed_files.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(preload), str(TESTS / "no_unnamed_files.c"), "-ldl"],
                       check=True)
        source = scratch / "rows.nuv"
        nuv.write_array(nuv.asarray(field()), source, params={"block_shape": [16, 2400]})
        print(f"{'build':<28} {'killed':>7} {'left by kills':>14} {'left after writes':>18} "
              f"{'SIGINTs':>8} {'KeyboardInterrupt':>18} {'with archive written':>21}")
        for module in args.module or [None]:
            results = {}
            for kind in ("kill", "interrupt"):
                done = subprocess.run(
                    [sys.executable, __file__, "--worker", kind, module or "", str(source),
                     str(preload), str(args.rounds)],
                    capture_output=True, text=True, check=True)
                results[kind] = json.loads(done.stdout.strip().splitlines()[-1])
            label = os.path.dirname(module) if module else "installed nuv"
            label = label if len(label) <= 28 else "…" + label[-27:]
            kill, interrupt = results["kill"], results["interrupt"]
            print(f"{label:<28} {args.rounds:>7} {kill['left by kills']:>14} "
                  f"{kill['left after writes']:>18} {args.rounds:>8} "
                  f"{interrupt['interrupted']:>18} {interrupt['with archive']:>21}")


if __name__ == "__main__":
    main()
