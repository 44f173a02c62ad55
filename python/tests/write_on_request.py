"""A child process for the tests of interrupted and killed writes and for
bench/bench_archive_edges.py: reads an archive, says "ready", then writes its
transpose to TARGET, once as a new file (mode "new") or as an append for each
line read (mode "append"), printing "go" before and how the call ended after.
SIGINT raises KeyboardInterrupt only while a call runs, so that a late signal
cannot end the process.

    python write_on_request.py SOURCE TARGET new|append
"""

import signal
import sys

import nuv

source, target, mode = sys.argv[1:4]
array = nuv.read_array(source).T
params = {"block_shape": [64, 250]}
armed = False


def interrupt(signum, frame):
    if armed:
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, interrupt)
print("ready", flush=True)
if mode == "new":
    nuv.write_array(array, target, params=params)
else:
    for line in sys.stdin:
        print("go", flush=True)
        armed = True
        try:
            nuv.write_array(array, target, append=True, params=params)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        finally:
            armed = False
        print(outcome, flush=True)
