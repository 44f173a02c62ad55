"""What the Ctrl-C checks of bulk jobs cost. Python runs signal handlers only on
the main thread, so nuv installs its check (a clock read per chunk, the GIL
taken every 50 ms) only there: the same job run on a worker thread is the
reference without checks. Times are CPU times of the job's thread. Runs alternate between the two; times are medians,
and the ratio is the median of the paired ratios main thread / worker thread,
which a machine busy with other work disturbs least.

    .venv/bin/python bench/bench_interrupt.py [--quick]
"""

import argparse
import statistics
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import nuv


def timed(function):
    # CPU time of the calling thread: waiting for a core on a shared machine
    # does not count, the checks and the GIL taken for them do.
    start = time.thread_time()
    function()
    return time.thread_time() - start


def on_worker(function):
    elapsed = []
    thread = threading.Thread(target=lambda: elapsed.append(timed(function)))
    thread.start()
    thread.join()
    return elapsed[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows = 1000 if args.quick else 4000
    repeat = 5 if args.quick else 11
    t = np.linspace(0, 20, 4000)
    noise = 0.01 * np.random.default_rng(0).normal(size=(rows, 4000))
    x = np.sin(t)[None, :rows].T * np.cos(t)[None, :] + noise
    a = nuv.compact(x)
    folder = Path(tempfile.mkdtemp())
    written = folder / "a.nuv"
    nuv.write_array(a, written)

    def write():
        path = folder / "w.nuv"
        path.unlink(missing_ok=True)
        nuv.write_array(a, path)

    jobs = [
        ("compact (plain source)", lambda: nuv.compact(x)),
        ("numpy() of compressed", a.numpy),
        ("sum(axis=0) of compressed", lambda: a.sum(axis=0).numpy()),
        ("(a - mean) / std", lambda: ((a - a.mean(axis=0)) / a.std(axis=0)).numpy()),
        ("write_array to a path", write),
        ("read_array from a path", lambda: nuv.read_array(written)),
    ]
    print(f"{rows} x 4000 float64 ({x.nbytes >> 20} MiB), median of {repeat} runs each")
    print(f"{'job':30} {'main thread':>12} {'worker':>12} {'ratio':>7}")
    for name, job in jobs:
        main_times, worker_times = [], []
        for _ in range(repeat):
            main_times.append(timed(job))
            worker_times.append(on_worker(job))
        main, worker = statistics.median(main_times), statistics.median(worker_times)
        ratio = statistics.median(m / w for m, w in zip(main_times, worker_times))
        print(f"{name:30} {main * 1e3:10.1f} ms {worker * 1e3:9.1f} ms {ratio:7.3f}")
    for path in folder.iterdir():
        path.unlink()
    folder.rmdir()


if __name__ == "__main__":
    main()
