"""NumPy's indexing over a nuv.Array, for dask.array.from_array(a, getitem=getitem).

nuv's own indexing takes integers and slices of step 1. This reads the region
that bounds an index (only the blocks it touches are decoded) and applies the
index to it in NumPy, so steps, negative steps, integers and point reads
(`d.vindex[...]`) give what NumPy gives.
"""

import numpy as np


def getitem(array, index):
    """`array[index]` as NumPy reads it, for integers, slices of any step, integer
    lists and arrays, one `...` and `None`."""
    index = index if isinstance(index, tuple) else (index,)
    axes = sum(item is not None and item is not Ellipsis for item in index)
    if axes > array.ndim:
        raise IndexError(f"too many indices: {axes} for {array.ndim} dimensions")
    at = next((k for k, item in enumerate(index) if item is Ellipsis), len(index))
    index = index[:at] + (slice(None),) * (array.ndim - axes) + index[at + 1:]
    region, local = [], []
    for item in index:
        if item is None:
            local.append(None)
            continue
        length = array.shape[len(region)]
        if isinstance(item, slice):
            picked = range(length)[item]
            lo, hi = (min(picked[0], picked[-1]), max(picked[0], picked[-1]) + 1) if picked \
                else (0, 0)
            stop = picked.stop - lo if picked.step > 0 else None
            local.append(slice(picked.start - lo, stop, picked.step) if picked else slice(0, 0))
        else:
            picked = np.asarray(item)
            if picked.size and picked.dtype.kind not in "iu":
                raise IndexError(f"only integers, slices, integer arrays, ... and None index, "
                                 f"not {picked.dtype}")
            picked = np.where(picked < 0, picked + length, picked).astype(np.intp)
            if picked.size and (picked.min() < 0 or picked.max() >= length):
                raise IndexError(f"index {item} is out of bounds for an axis of {length}")
            lo, hi = (int(picked.min()), int(picked.max()) + 1) if picked.size else (0, 0)
            local.append(int(picked) - lo if picked.ndim == 0 else picked - lo)
        region.append(slice(lo, hi))
    # nuv refuses every slice of an empty axis: an empty region is made here.
    empty = any(r.stop == r.start for r in region)
    values = np.empty([r.stop - r.start for r in region], array.dtype) if empty \
        else array[tuple(region)]
    return values[tuple(local)]
