"""Reductions give the bits of the fold order docs/guide.md states, over every
axis set, element type and block layout, and over views read in their
sources' order: digests against golden/reduction_bits.json (see
reduction_bits.py). Each test is one element type, so a failure names the
cases of that type that changed."""

import json
from collections import defaultdict

import pytest

import nuv
from reduction_bits import DTYPES, GOLDEN, cases, digest

GOLDEN_DIGESTS = json.loads(GOLDEN.read_text())


def by_dtype():
    grouped = defaultdict(list)
    for key, thunk in cases(nuv):
        grouped[key.split(" ")[0]].append((key, thunk))
    return grouped


CASES = by_dtype()


def test_golden_covers_the_cases():
    keys = {key for group in CASES.values() for key, _ in group}
    assert keys == set(GOLDEN_DIGESTS)


@pytest.mark.parametrize("dtype", DTYPES)
def test_same_bits_as_the_golden_fold(dtype):
    changed = [key for key, thunk in CASES[dtype] if digest(thunk()) != GOLDEN_DIGESTS[key]]
    assert not changed, f"{len(changed)} of {len(CASES[dtype])} cases changed: {changed[:20]}"


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex128"])
@pytest.mark.parametrize("layout", ["small-chunks", "edge-cells", "thin-blocks"])
def test_a_part_is_that_part_of_the_whole(dtype, layout):
    # A part once scaled its chunks within its own bound: over several axes
    # it folded in other cells than the whole, and a result read whole in
    # parts (complex) took their bits.
    import numpy as np

    from reduction_bits import LAYOUTS, values

    a = nuv.compact(values(dtype), params=LAYOUTS[layout])
    parts = [np.s_[:1], np.s_[2:5], np.s_[-1:]]
    for name in ["sum", "mean", "var", "std", "prod"]:
        for axes in [(0, 2), (1, 3), (2, 3), (0, 1, 2)]:
            r = getattr(nuv, "product" if name == "prod" else name)(a, axis=list(axes))
            whole = r.numpy()
            for part in parts:
                got, want = r.numpy(part), whole[part]
                # Which of two NaNs a complex operation keeps may differ
                # between reads (read/README.md); every other bit may not.
                got[np.isnan(got)], want[np.isnan(want)] = np.nan, np.nan
                assert got.tobytes() == want.tobytes(), (name, axes, part)
