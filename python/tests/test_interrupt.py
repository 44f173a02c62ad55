"""Ctrl-C during a long bulk job: the job stops with KeyboardInterrupt within
moments, and the read context it used stays usable."""

import signal
import subprocess
import sys
import time

import pytest

# Each job would run for tens of seconds: a billion elements through sin.
CHILD = r"""
import signal
import sys
import numpy as np
import nuv

# Python leaves SIGINT ignored when it starts with it ignored, as a background
# job of a non-interactive shell does: Ctrl-C's handler comes back by hand.
signal.signal(signal.SIGINT, signal.default_int_handler)

big = nuv.sin(nuv.asarray(np.arange(1 << 20, dtype=np.float64)).tile(1024))
zeros = nuv.floor(big * 0.0)  # costly to compute, cheap to hold once compressed
# A chain read as a loop over its levels, each chunk through all of them.
chain = nuv.compact(np.ones((700, 900)))
for _ in range(24_000):
    chain = chain * 0.999 + 1.0
ctx = nuv.ReadContext()
jobs = {
    "compact": lambda: nuv.compact(zeros, context=ctx),
    "reduction": lambda: nuv.sum(big).numpy(context=ctx),
    "numpy": lambda: nuv.is_nan(big).numpy(context=ctx),
    "write": lambda: nuv.write_array(zeros, sys.argv[2], context=ctx),
    "deep chain": lambda: chain.numpy(context=ctx),
    "deep chain in a reduction": lambda: nuv.max(chain).numpy(context=ctx),
}
print("ready", flush=True)
try:
    jobs[sys.argv[1]]()
except KeyboardInterrupt:
    assert nuv.compact(np.arange(3.0), context=ctx).numpy().tolist() == [0.0, 1.0, 2.0]
    print("interrupted", flush=True)
else:
    print("finished", flush=True)
"""


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize("job", ["compact", "reduction", "numpy", "write", "deep chain",
                                 "deep chain in a reduction"])
def test_sigint_stops_a_long_job(job, tmp_path):
    # Started with SIGINT ignored whatever this test run was started with.
    child = subprocess.Popen([sys.executable, "-c", CHILD, job, str(tmp_path / "out.nuv")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=ignore_sigint)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)  # well into the job, which has released the GIL
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert (out, child.returncode) == ("interrupted\n", 0), err
    assert took < 5, f"stopped {took:.1f} s after SIGINT"
