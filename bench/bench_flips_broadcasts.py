"""Flips along every axis against a plain read, and element-wise trees with small
broadcast operands against the same trees with scalars, one thread.

A stack of (1500, 4, 48, 80) images and a (240, 320, 288) volume, compacted with
the defaults, in 8-, 16-, 32- and 64-bit types, complex64 and structs of 3 and
12 bytes: `nuv.flip(a, k).numpy()` for each axis k against `a.numpy()`;
`((a - m) / s).numpy()` with m and s of shape (1, 4, 1, 1) (per channel) or a
profile along one axis of the volume, against the same tree with NumPy
float32 scalars. Every time is the best CPU time of a few runs, the builds and
cases taking turns. Several builds of the module can be measured side by side
in one run by naming their extension files:

    .venv/bin/python bench/bench_flips_broadcasts.py [--quick] [--module OLD.so --module NEW.so]
"""

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_reads import add_module_option, named_modules  # noqa: E402


def best_times(repeat, calls):
    """Best CPU time of each call over `repeat` rounds, the calls taking turns, so
    that other load on the machine weighs on every build alike."""
    best = [float("inf")] * len(calls)
    for _ in range(repeat):
        for i, call in enumerate(calls):
            start = time.process_time()
            call()
            best[i] = min(best[i], time.process_time() - start)
    return best


def smooth(shape, seed=0):
    """Values in [0, 1]: waves along the last two axes with a phase per leading
    position, plus a little noise."""
    rng = np.random.default_rng(seed)
    rows, cols = shape[-2:]
    lead = int(np.prod(shape[:-2]))
    y = np.linspace(0.0, 3.0 * np.pi, rows)[:, None]
    x = np.linspace(0.0, 5.0 * np.pi, cols)[None, :]
    out = np.empty((lead, rows, cols), np.float32)
    for start in range(0, lead, 512):
        part = out[start:start + 512]
        phase = rng.uniform(0.0, 6.0, size=(len(part), 1, 1))
        part[...] = 0.5 + 0.4 * np.sin(y + phase) * np.cos(x)
        part += rng.normal(scale=0.01, size=part.shape)
    return out.reshape(shape)


def typed(values, dtype):
    dtype = np.dtype(dtype)
    if dtype.fields is not None:
        out = np.zeros(values.shape, dtype)
        for name, (field, _) in dtype.fields.items():
            out[name] = typed(values, field.base)
        return out
    if dtype.kind == "u":
        return (values * 255).astype(dtype)
    if dtype.kind == "i":
        return ((values - 0.5) * 20000).astype(dtype)
    if dtype.kind == "c":
        return (values + 1j * values[..., ::-1]).astype(dtype)
    return values.astype(dtype)


DTYPES = ["uint8", "int16", "float32", "float64", "complex64",
          np.dtype([("a", "u1"), ("b", "<i2")]), np.dtype([("t", "<f8"), ("n", "<i4")])]


def name_of(dtype):
    dtype = np.dtype(dtype)
    return f"struct{dtype.itemsize}" if dtype.fields is not None else dtype.name


def flips(modules, values, repeat):
    print(f"\nflip(a, k).numpy() / a.numpy(), {values.shape}, defaults")
    print(f"  {'dtype':<10} {'build':<10} {'a.numpy()':>10}" +
          "".join(f" {'axis ' + str(k):>7}" for k in range(values.ndim)))
    for dtype in DTYPES:
        x = typed(values, dtype)
        arrays = [(nuv, nuv.compact(x)) for _, nuv in modules]
        calls = [call for nuv, a in arrays
                 for call in [a.numpy] + [lambda nuv=nuv, a=a, k=k: nuv.flip(a, k).numpy()
                                          for k in range(x.ndim)]]
        times = best_times(repeat, calls)
        for i, (label, _) in enumerate(modules):
            base, *flipped = times[i * (x.ndim + 1):(i + 1) * (x.ndim + 1)]
            print(f"  {name_of(dtype):<10} {label:<10} {base * 1e3:7.1f} ms" +
                  "".join(f" {t / base:6.2f}x" for t in flipped))


def broadcasts(modules, values, stat_shapes, repeat):
    print(f"\n((a - m) / s).numpy(), {values.shape}, defaults: time / a.numpy(), "
          "and with m, s small broadcast arrays / with m, s float32 scalars")
    for dtype in ["uint8", "int16", "float32", "float64"]:
        x = typed(values, dtype)
        for stat_shape in stat_shapes:
            axes = tuple(k for k in range(x.ndim) if stat_shape[k] == 1)
            m = x.mean(axis=axes, keepdims=True).astype(np.float32)
            s = x.std(axis=axes, keepdims=True).astype(np.float32) + np.float32(1)
            m0, s0 = np.float32(m.flat[0]), np.float32(s.flat[0])
            calls = []
            for _, nuv in modules:
                a = nuv.compact(x)
                calls += [a.numpy, lambda a=a: ((a - m0) / s0).numpy(),
                          lambda a=a: ((a - m) / s).numpy()]
            times = best_times(repeat, calls)
            for i, (label, _) in enumerate(modules):
                base, scalars, arrays = times[3 * i:3 * i + 3]
                print(f"  {dtype:<8} m {str(stat_shape):<14} {label:<10} "
                      f"scalars {scalars / base:5.2f}x  arrays {arrays / base:5.2f}x  "
                      f"arrays / scalars {arrays / scalars:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller arrays, one repeat")
    add_module_option(parser)
    args = parser.parse_args()
    modules = named_modules(args.module)
    scale = 8 if args.quick else 1
    repeat = 1 if args.quick else 7
    images = smooth((1500 // scale, 4, 48, 80))
    volume = smooth((240 // scale, 320, 288), seed=1)
    print(f"best CPU time of {repeat}")
    flips(modules, images, repeat)
    flips(modules, volume, repeat)
    broadcasts(modules, images, [(1, 4, 1, 1)], repeat)
    broadcasts(modules, volume, [(1, 320, 1), (1, 1, 288), (volume.shape[0], 1, 1)], repeat)


if __name__ == "__main__":
    main()
