"""Runs every ```python block of README.md and docs/*.md on its own, as a user
pasting it into a fresh script would: each in a new empty folder, twice in a
row (a re-run must not trip over the files the first run wrote), with
RuntimeWarnings as errors. The only files beside a block are the helpers the
docs tell users to put beside their script (examples/dask_getitem.py).

Usage: doc_blocks.py [--python PYTHON] [--runs N] [--jobs N] [FILE.md ...]
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parents[2]
HELPERS = [ROOT / "examples" / "dask_getitem.py"]
FENCE = re.compile(r"^```python[ \t]*$")
TIMEOUT = 600


def documents():
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def blocks(path):
    """(first line number, code) of each python block of the Markdown file `path`."""
    found, code, start = [], None, 0
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if code is None:
            if FENCE.match(line):
                code, start = [], number + 1
        elif line.startswith("```"):
            found.append((start, "\n".join(code) + "\n"))
            code = None
        else:
            code.append(line)
    if code is not None:
        raise ValueError(f"{path}:{start - 1}: python block is never closed")
    return found


def shown(path):
    path = pathlib.Path(path).resolve()
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def run_block(code, folder, python=sys.executable, runs=1):
    """Runs `code` as block.py in `folder` `runs` times; the failing run's output, or None."""
    folder = pathlib.Path(folder)
    for helper in HELPERS:
        shutil.copy(helper, folder)
    (folder / "block.py").write_text(code, encoding="utf-8")
    for run in range(1, runs + 1):
        try:
            done = subprocess.run([python, "-W", "error::RuntimeWarning", "block.py"], cwd=folder,
                                  capture_output=True, text=True, timeout=TIMEOUT,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return f"run {run} of {runs}: still running after {TIMEOUT} s"
        if done.returncode != 0:
            return f"run {run} of {runs} exited with {done.returncode}:\n{done.stdout}{done.stderr}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()

    cases = [(path, line, code) for path in (args.files or documents())
             for line, code in blocks(path)]

    def run(case):
        path, line, code = case
        start = time.perf_counter()
        with tempfile.TemporaryDirectory(prefix="nuv-doc-block-") as folder:
            failure = run_block(code, folder, args.python, args.runs)
        return case, failure, time.perf_counter() - start

    failed = 0
    with ThreadPoolExecutor(args.jobs) as pool:
        for (path, line, _), failure, seconds in pool.map(run, cases):
            where = f"{shown(path)}:{line}"
            print(f"{'FAILED' if failure else 'ok':<7}{where} ({seconds:.1f} s)", flush=True)
            if failure:
                failed += 1
                print(failure, flush=True)
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
