"""The guide's recipes as a user copies them, against NumPy: NaN-ignoring
reductions (Masked data), batches by index (Datasets) and dask's indexing
through examples/dask_getitem.py. The code is taken from docs/guide.md and the
example itself, so a change there is what is tested."""

import importlib.util
import pathlib
import warnings

import numpy as np
import pytest

import nuv

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
GUIDE = ROOT / "docs" / "guide.md"

# The installed wheels are tested from a copy of this folder alone.
pytestmark = pytest.mark.skipif(HERE != ROOT / "python" / "tests" or not GUIDE.exists(),
                                reason="the tests do not lie in their source tree")


def guide_names(heading):
    """What the first python block after the line `heading` defines (it runs its own example)."""
    text = GUIDE.read_text()
    rest = text[text.index("\n" + heading + "\n"):]
    start = rest.index("```python\n") + len("```python\n")
    names = {"__name__": "guide_block"}
    exec(rest[start:rest.index("```\n", start)], names)
    return names


@pytest.fixture(scope="module")
def nan_reductions():
    return guide_names("## Masked data")["nan_reductions"]


@pytest.fixture(scope="module")
def batch():
    return guide_names("## Datasets")["batch"]


@pytest.fixture(scope="module")
def getitem():
    spec = importlib.util.spec_from_file_location("dask_getitem", ROOT / "examples/dask_getitem.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.getitem


# ---- masked data


def gappy(shape, dtype, seed, pattern):
    rng = np.random.default_rng(seed)
    x = rng.normal(50.0, 3.0, size=shape).astype(dtype)
    x[rng.random(shape) < 0.4] = np.nan
    if pattern == "infinities":
        x.flat[rng.integers(0, x.size, 6)] = np.inf
        x.flat[rng.integers(0, x.size, 6)] = -np.inf
    elif pattern == "empty-slices":
        x[..., :1] = np.nan
        x[:1] = np.nan
    elif pattern == "no-gaps":
        x = np.nan_to_num(x, nan=1.5)
    return x


@pytest.mark.parametrize("shape, axis", [((40,), 0), ((23, 17), 0), ((23, 17), 1), ((5, 9, 11), -1),
                                         ((5, 9, 11), 1), ((5, 9, 11), -3)])
@pytest.mark.parametrize("dtype, rtol", [(np.float64, 1e-12), (np.float32, 1e-5),
                                         (np.float16, 2e-2)], ids=["f64", "f32", "f16"])
@pytest.mark.parametrize("pattern", ["gaps", "infinities", "empty-slices", "no-gaps"])
def test_nan_reductions_give_numpys_nan_functions(nan_reductions, shape, axis, dtype, rtol,
                                                  pattern):
    x = gappy(shape, dtype, sum(shape) + axis, pattern)
    a = nuv.compact(x, params={"block_shape": [min(n, 4) for n in shape]})
    stats = nan_reductions(a, axis)
    # NumPy warns of slices with nothing but NaN, and of inf - inf.
    with np.errstate(invalid="ignore"), warnings.catch_warnings(action="ignore"):
        want = {"mean": np.nanmean(x, axis=axis, dtype=np.float64),
                "std": np.nanstd(x, axis=axis, dtype=np.float64),
                "min": np.nanmin(x, axis=axis), "max": np.nanmax(x, axis=axis)}
    for name in ("min", "max"):
        got = stats[name].numpy()
        assert got.dtype == x.dtype
        np.testing.assert_array_equal(got, want[name])
    for name in ("mean", "std"):
        np.testing.assert_allclose(stats[name].numpy(), want[name], rtol=rtol, atol=rtol)
    np.testing.assert_array_equal(stats["count"].numpy(), np.sum(~np.isnan(x), axis=axis))


# ---- datasets


@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.int16])
@pytest.mark.parametrize("item_blocks", [True, False], ids=["one-item-blocks", "default-blocks"])
def test_batches_by_index_are_numpys_fancy_indexing(batch, dtype, item_blocks):
    rng = np.random.default_rng(7)
    items = (rng.normal(size=(53, 3, 5, 6)) * 40).astype(dtype)
    if dtype == np.float32:
        items[rng.random(items.shape) < 0.05] = np.nan
        items[3, 0, 0, :2] = np.inf, -np.inf
    params = {"block_shape": [1, 3, 5, 6]} if item_blocks else None
    data = nuv.compact(items, params=params)
    context = nuv.ReadContext()
    order = rng.permutation(len(items))
    batches = [order[start:start + 16] for start in range(0, len(items), 16)]
    assert len(batches[-1]) == 53 % 16
    for picked in batches + [[5, 5, 0, 52], np.array([52]), [-1, -53]]:
        np.testing.assert_array_equal(batch(data, picked, context), items[picked])


# ---- dask indexing


@pytest.fixture(scope="module")
def source():
    x = np.random.default_rng(8).normal(size=(61, 47, 5))
    x[::7, ::5] = np.nan
    x[3, 4, 0], x[5, 6, 1] = np.inf, -np.inf
    return x, nuv.compact(x, params={"block_shape": [8, 10, 3]})


INDICES = [
    np.s_[::2, ::3], np.s_[::-1], np.s_[50:3:-4, ::-7, 1], np.s_[-1], np.s_[7, 5:40, -2],
    np.s_[..., ::-2], np.s_[None, 3:9, ..., 1], np.s_[[4, 0, 60, 4]],
    np.s_[[1, -1], [2, 46], [0, 4]],
    np.s_[2, [1, 3], ::-1], np.s_[[[1, 2], [3, 60]], 1:3], np.s_[5:5], np.s_[60:], np.s_[()],
    np.s_[np.int64(3), np.array(4)],
]


@pytest.mark.parametrize("index", INDICES, ids=str)
def test_getitem_gives_numpys_indexing(getitem, source, index):
    x, a = source
    got = getitem(a, index)
    assert got.shape == x[index].shape
    np.testing.assert_array_equal(got, x[index])


@pytest.mark.parametrize("index", [np.s_[61], np.s_[0, 0, 0, 0], np.s_[[0, 61]], np.s_[1.5],
                                   np.s_[[True, False]]], ids=str)
def test_getitem_refuses_what_numpy_refuses(getitem, source, index):
    x, a = source
    with pytest.raises(IndexError):
        x[index]
    with pytest.raises(IndexError):
        getitem(a, index)


def test_getitem_of_an_empty_axis(getitem):
    x = np.zeros((0, 4))
    a = nuv.compact(x)
    for index in (np.s_[:, ::2], np.s_[::-1, 1], np.s_[[], 2:]):
        assert getitem(a, index).shape == x[index].shape


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
def test_dask_indexing_through_getitem(getitem, source, scheduler):
    da = pytest.importorskip("dask.array")
    x, a = source
    d = da.from_array(a, chunks=(8, 20, 5), getitem=getitem)
    for index in [np.s_[::2, ::3], np.s_[::-1, 40:2:-3], np.s_[7, 5:40], np.s_[-3, ::-4, 2],
                  np.s_[[3, 1, 60]]]:
        np.testing.assert_array_equal(d[index].compute(scheduler=scheduler), x[index])
    points = ([1, 50, 60, 50], [0, 46, 7, 46], [4, 0, 2, 4])
    np.testing.assert_array_equal(d.vindex[points].compute(scheduler=scheduler), x[points])
    np.testing.assert_allclose(d[::3, ::2].mean(axis=0).compute(scheduler=scheduler),
                               x[::3, ::2].mean(axis=0))
