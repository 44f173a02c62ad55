"""Tasks over one nuv archive on storage that every worker sees (a local disk
for processes on one machine, a shared file system across machines).

An `nuv.Array` holds native state and does not pickle; what travels to a
worker is `Band`, the file's path and a range of rows, and each task opens the
archive itself, memory-mapped, so it reads only the blocks of its rows. Kept
in a module of its own so that worker processes can import it by name.
"""

from dataclasses import dataclass

import numpy as np

import nuv


@dataclass(frozen=True)
class Band:
    path: str
    start: int
    stop: int


def bands(path, parts):
    """The archive's first axis cut into about `parts` bands of whole rows."""
    rows = nuv.read_array(path, mmap=True).shape[0]
    edges = np.linspace(0, rows, min(parts, rows) + 1).astype(int)
    return [Band(path, int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]


def band_stats(band):
    """Sum, minimum, maximum and element count of one band, as plain numbers."""
    array = nuv.read_array(band.path, mmap=True)
    rows = nuv.slice(array, np.s_[band.start:band.stop])
    ctx = nuv.ReadContext()
    return (float(nuv.sum(rows).numpy(context=ctx)), float(nuv.min(rows).numpy(context=ctx)),
            float(nuv.max(rows).numpy(context=ctx)), rows.size)


def combine(parts):
    total = sum(p[0] for p in parts)
    count = sum(p[3] for p in parts)
    return {"sum": total, "min": min(p[1] for p in parts), "max": max(p[2] for p in parts),
            "mean": total / count, "count": count}
