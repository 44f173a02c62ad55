"""Prints what a user of the built module can observe, for comparing two builds.

Usage: surface_snapshot.py [OUTPUT_JSON]

The record holds every exported name with its type, docstring and text
signature; the members of the two classes with theirs; the type stubs written
from the module's records; the archive bytes of a set of arrays, views and lazy
trees (as SHA-256); the values those trees read to; and the type, text and
notes of a set of errors a user commonly meets. A re-layering of the code
should leave it unchanged: diff the output of the two builds.
"""

import copy
import hashlib
import io
import json
import pathlib
import pickle
import subprocess
import sys
import tempfile

import numpy as np

import nuv


def described(obj):
    return {"type": type(obj).__name__, "doc": getattr(obj, "__doc__", None),
            "signature": getattr(obj, "__text_signature__", None)}


def names():
    return {name: described(getattr(nuv, name)) for name in nuv.__all__}


def members(cls):
    return {name: described(getattr(cls, name)) for name in sorted(dir(cls))
            if not (name.startswith("__") and name not in vars(cls))}


def stubs():
    here = pathlib.Path(__file__).parent
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp, "nuv.pyi")
        subprocess.run([sys.executable, str(here / "write_stubs.py"), nuv.__file__, str(out)],
                       check=True)
        return out.read_text()


def arrays():
    """A spread of leaves, views and trees, each with how it was made."""
    rng = np.random.default_rng(7)
    field = np.cumsum(rng.normal(size=(96, 80)), axis=1)
    ints = rng.integers(-1000, 1000, size=(40, 6, 30), dtype=np.int32)
    small = nuv.compact(field, params={"block_shape": [16, 24]})
    cube = nuv.compact(ints, params={"block_shape": [7, 3, 11], "filters": ["bit-shuffle"]})
    yield "compact f64", small
    yield "compact i32 bit-shuffle", cube
    yield "asarray f32", nuv.asarray(field.astype(np.float32))
    yield "transpose", small.T
    yield "reshape", small.reshape([80, 96])
    yield "permute 3-d", nuv.permute_axes(cube, [2, 0, 1])
    yield "stack", nuv.stack([cube[:20], cube[20:]], 1)
    yield "concatenate", nuv.concatenate([small, small[:5]], 0)
    yield "repeat tile roll flip", nuv.flip(nuv.roll(nuv.tile(nuv.repeat(cube, 2, 0), 2, 1),
                                                     3, 2), 1)
    yield "tree", (small - small.mean(axis=0)) / (small.std(axis=0) + 1.0)
    yield "tree over transpose", small + small.T.reshape([96, 80]) * 0.5
    yield "cast", (cube * 3).astype("float32")
    yield "reduction axes", nuv.sum(cube, axis=[0, 2])
    yield "where", nuv.where(small > 0, small, -small)


def values_and_archives():
    record = {}
    for name, array in arrays():
        buffer = io.BytesIO()
        nuv.write_array(array, buffer)
        values = array.numpy()
        record[name] = {"shape": list(array.shape), "dtype": str(array.dtype),
                        "repr": repr(array),
                        "values": hashlib.sha256(values.tobytes()).hexdigest(),
                        "archive": hashlib.sha256(buffer.getvalue()).hexdigest()}
    return record


def failing_calls(folder):
    """Calls that fail the way users commonly make them fail, by name."""
    existing = folder / "existing.nuv"
    nuv.write_array(nuv.asarray(np.arange(3.0)), existing)
    text_file = folder / "notes.txt"
    text_file.write_text("hello, not an archive")
    compacted = nuv.asarray(np.arange(3.0))
    yield "write_array to an existing path", lambda: nuv.write_array(compacted, existing)
    yield "write_array of an ndarray", lambda: nuv.write_array(np.arange(3.0), io.BytesIO())
    yield "read_array of a text file", lambda: nuv.read_array(text_file)
    yield "compression_level out of range", \
        lambda: nuv.compact(np.arange(3.0), params={"compression_level": 25})
    yield "mean over an empty axis", lambda: nuv.mean(np.zeros((3, 0)), axis=1)
    yield "pickle", lambda: pickle.dumps(compacted)
    yield "copy", lambda: copy.copy(compacted) is compacted
    yield "deepcopy", lambda: copy.deepcopy(compacted) is compacted


def errors():
    """What each failing call raises (or returns), with the temporary folder's
    name taken out so that two runs compare."""
    record = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, call in failing_calls(pathlib.Path(tmp)):
            try:
                record[name] = {"returns": repr(call())}
            except Exception as e:  # the record is what was raised
                record[name] = {"type": type(e).__name__, "text": str(e).replace(tmp, "<tmp>"),
                                "notes": [n.replace(tmp, "<tmp>")
                                          for n in getattr(e, "__notes__", [])]}
    return record


def main():
    snapshot = {"__all__": list(nuv.__all__), "names": names(),
                "Array": members(nuv.Array), "ReadContext": members(nuv.ReadContext),
                "stubs": stubs(), "arrays": values_and_archives(), "errors": errors()}
    text = json.dumps(snapshot, indent=1, sort_keys=True)
    if len(sys.argv) > 1:
        pathlib.Path(sys.argv[1]).write_text(text)
    else:
        print(text)


if __name__ == "__main__":
    main()
