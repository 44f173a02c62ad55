"""Random compositions: views over compressed arrays with odd blocks,
element-wise operations and casts between them, nested reductions broadcast
back, reductions and reshapes above them. Read whole, as a region, compacted
and written to an archive, each equals NumPy's value exactly on
integer-valued data, however the read was planned."""

import numpy as np
import pytest

import nuv
from numpy_views import NumpyViews


class NumpyOps(NumpyViews):
    """NumPy under the names of nuv's functions the trees use."""

    sum, max, min, mean = np.sum, np.max, np.min, np.mean

    @staticmethod
    def astype(a, dtype):
        return a.astype(dtype)


def parts(m, a, k):
    t = a.shape[0]
    return [m.slice(a, np.s_[i * t // k:(i + 1) * t // k]) for i in range(k)]


def random_view(rng, shape):
    """A view of the leading axis (a function of the module and an array)."""
    t = shape[0]
    ks = [k for k in range(2, t // 2 + 1) if t % k == 0] or [1]
    k = int(rng.choice(ks))
    shift = int(rng.integers(1, max(t, 2)))
    axis = int(rng.integers(0, 2))
    return [
        lambda m, a: m.reshape(a, [k, t // k, *a.shape[1:]]),
        lambda m, a: m.stack(parts(m, a, k), axis),
        lambda m, a: m.concatenate(parts(m, a, 2)[::-1], 0),
        lambda m, a: m.roll(a, shift, 0),
        lambda m, a: m.tile(a, 2, 0),
        lambda m, a: m.repeat(a, 2, a.ndim - 1),
        lambda m, a: m.flip(a, [0]),
        lambda m, a: m.permute_axes(a, [0, *range(2, a.ndim), 1]),
    ][int(rng.integers(0, 8))]


def random_tree(seed):
    """A tree as a function of (module, leaf, other leaf), and its leaves."""
    rng = np.random.default_rng(seed)
    t = int(rng.choice([12, 18, 24]))
    shape = (t, int(rng.integers(3, 7)), int(rng.integers(2, 8)))
    dtype = str(rng.choice(["float64", "int32"]))
    leaves = [rng.integers(-20, 21, shape).astype(dtype) for _ in range(2)]
    views = [random_view(rng, shape)]
    if rng.integers(0, 2):
        views.append(random_view(rng, np.shape(views[0](NumpyOps, leaves[0]))))
    steps = [(int(rng.integers(0, 3)), int(rng.integers(0, 3)), int(rng.integers(-2, 3)))
             for _ in range(int(rng.integers(1, 4)))]
    cast, merge = bool(rng.integers(0, 2)), bool(rng.integers(0, 2))
    consumer = int(rng.integers(0, 4))
    kind = str(rng.choice(["sum", "max", "min", "mean"]))

    def tree(m, a, b):
        def viewed(x):
            for v in views:
                x = v(m, x)
            return x

        x = viewed(a)
        if cast:
            x = m.astype(x, "float64")
        for what, op, value in steps:
            if what == 0:
                y = value
            elif what == 1:
                y = viewed(b)
            else:
                y = m.broadcast(m.insert_axis(m.max(x, 0), 0), x.shape)
            x = [lambda p, q: p + q, lambda p, q: p - q, lambda p, q: p * q][op](x, y)
        if merge and x.ndim >= 3:
            x = m.reshape(x, [x.shape[0] * x.shape[1], *x.shape[2:]])
        if consumer == 1:
            x = getattr(m, kind)(x, 0)
        elif consumer == 2:
            r = getattr(m, kind)(x, 0)
            x = m.reshape(r, [int(np.prod(r.shape))])
        elif consumer == 3:
            x = getattr(m, kind)(x, 1) * 3
        return x

    blocks = [int(rng.integers(1, e + 1)) for e in shape]
    read_size = 16 << int(rng.integers(0, 8))
    return tree, leaves, blocks, read_size, rng


@pytest.mark.parametrize("seed", range(100))
def test_a_random_composition_reads_numpys_values(seed, tmp_path):
    tree, leaves, blocks, read_size, rng = random_tree(seed)
    params = {"block_shape": blocks, "read_size": read_size}
    a, b = (nuv.compact(x, params=params) for x in leaves)
    got = tree(nuv, a, b)
    want = np.asarray(tree(NumpyOps, *leaves))
    assert got.shape == want.shape
    assert np.array_equal(got.numpy(), want)
    region = tuple(slice(int(s), int(s) + 1 + int(rng.integers(0, e - s)))
                   for s, e in ((int(rng.integers(0, e)), e) for e in want.shape))
    assert np.array_equal(got[region], want[region])
    assert np.array_equal(nuv.compact(got).numpy(), want)
    path = tmp_path / "tree.nuv"
    nuv.write_array(got, str(path))
    assert np.array_equal(nuv.read_array(str(path)).numpy(), want)
