"""nuv quick start: compress a large field, read a window and the whole array back.

Run with `make demo`.
"""

import io
import math
import os
import tempfile
import time

import numpy as np

import nuv


def timed(label, function, nbytes=None):
    start = time.perf_counter()
    result = function()
    seconds = time.perf_counter() - start
    rate = f"  ({nbytes / seconds / 2**20:7.0f} MiB/s)" if nbytes else ""
    print(f"  {label:<36} {seconds * 1e3:9.2f} ms{rate}")
    return result


NOISE = 1e-3  # standard deviation of the measurement noise, on values of order 1


def make_field(rows, cols, seed=0, noise=NOISE, first_rows=None):
    """A smooth float64 field (a few long waves) plus a little measurement noise;
    with `first_rows`, only that many of its rows."""
    y = np.linspace(0.0, 6.0 * np.pi, rows)[:first_rows, None]
    x = np.linspace(0.0, 4.0 * np.pi, cols)[None, :]
    field = np.sin(y) * np.cos(x) + 0.25 * np.sin(3.0 * x + y)
    if noise:
        field += np.random.default_rng(seed).normal(scale=noise, size=field.shape)
    return field


def archive_size(a):
    out = io.BytesIO()
    nuv.write_array(a, out)
    return out.tell()


def explain_ratio(field, params, rows=1024):
    """Why the ratio is low: the low bits of float64 values are random, and random bits do not
    compress. Rounding the values to the noise's scale makes those bits zeros."""
    exponent = math.floor(math.log2(NOISE))  # nothing measurable lies below 2**exponent
    step = 2.0**exponent

    def ratio(x):
        return x.nbytes / archive_size(nuv.compact(x, params=params))

    band = field[:rows]
    clean = make_field(*field.shape, noise=0, first_rows=rows)
    print(f"  why so low: a float64 has 52 mantissa bits, and here those below 2**{exponent} (the")
    print("  noise's scale) are random; random bits do not compress. Without the noise, the rounding")
    print("  of sin and cos fills them just as well. Rounded to the noise's scale, they are zeros:")
    print(f"    the first {rows} rows {ratio(band):.2f}x; without the noise {ratio(clean):.2f}x; "
          f"rounded to multiples of 2**{exponent} {ratio(np.round(band / step) * step):.2f}x")


def point_reads(a, field, count=2000):
    """Mean latency of single-element reads at random positions, reusing one context."""
    ctx = nuv.ReadContext()
    points = np.random.default_rng(1).integers(0, field.shape, size=(count, 2)).tolist()
    start = time.perf_counter()
    for r, c in points:
        assert a.numpy((r, c), context=ctx) == field[r, c]
    return (time.perf_counter() - start) / count


def show(a, field, label, point_count):
    print(f"{label}: {a}")
    window = (slice(4000, 4100), slice(1000, 1100))
    out = timed("read a 100 x 100 window", lambda: a[window])
    assert np.array_equal(out, field[window])
    print(f"  {'read one element (reused context)':<36} {point_reads(a, field, point_count) * 1e6:9.2f} us")
    whole = timed("read the whole array", lambda: a.numpy(), field.nbytes)
    assert np.array_equal(whole, field)


def main():
    rows, cols = 8192, 4096
    print("input")
    field = timed("make a smooth float64 field", lambda: make_field(rows, cols))
    print(f"  shape={field.shape} dtype={field.dtype} {field.nbytes / 2**20:.0f} MiB")
    timed("NumPy copy (the floor)", lambda: field.copy(), field.nbytes)

    print("default layout (blocks of one to 16 L1 caches: 16 x 4096 with a 32 KiB L1)")
    a = timed("compact (zstd level 3, byte shuffle)", lambda: nuv.compact(field), field.nbytes)
    show(a, field, "  default", point_count=20)

    print("layout for random access: 64 x 512 blocks of 256 KiB")
    params = {"block_shape": [64, 512], "compression_level": 1}
    b = timed("compact (zstd level 1, byte shuffle)", lambda: nuv.compact(field, params=params),
              field.nbytes)
    show(b, field, "  random access", point_count=2000)

    print("archive file")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "field.nuv")
        timed("write_array", lambda: nuv.write_array(b, path), field.nbytes)
        size = os.path.getsize(path)
        print(f"  file size {size / 2**20:.1f} MiB, ratio {field.nbytes / size:.2f}x")
        explain_ratio(field, params)
        c = timed("read_array (memory map)", lambda: nuv.read_array(path, mmap=True))
        assert np.array_equal(c[1000:1100, 7:3000], field[1000:1100, 7:3000])
        del c

    print("lazy operations (one streaming pass when read)")
    scaled = timed("build (b - 1.5) * 2 + 1", lambda: (b - 1.5) * 2 + 1)
    out = timed("read it", lambda: scaled.numpy(), field.nbytes)
    assert np.array_equal(out, (field - 1.5) * 2 + 1)
    window = b.T.slice(np.s_[:, 100:200])  # a lazy view; nothing is decoded yet
    assert np.array_equal(window.numpy(), field.T[:, 100:200])

    view = nuv.asarray(field)
    assert np.array_equal(view[123, 45:67], field[123, 45:67])
    print("all reads match NumPy")


if __name__ == "__main__":
    main()
