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
