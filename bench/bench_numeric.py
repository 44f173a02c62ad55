"""Float powers with integer exponents and integer means against NumPy, one thread.

Powers of f64 and f32 bases by i32 and i8 exponent arrays and by a Python
int, over 4 Mi elements; means of i64 and i32 arrays, whole and along a short
axis (many outputs, each finished on its own). Inputs are NumPy arrays, so the
times are the arithmetic's, not decoding's. Every time is the best of a few
runs; the ratio is time / NumPy's time for the same result. Several builds of
the module can be measured side by side in one run by naming their extension
files:

    .venv/bin/python bench/bench_numeric.py [--quick] [--module OLD.so --module NEW.so]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_reads import add_module_option, ms, named_modules  # noqa: E402
from compare import arguments, best_of  # noqa: E402


def cases(n):
    """(label, nuv call, NumPy call) over arrays of about n elements."""
    rng = np.random.default_rng(0)
    base64 = rng.uniform(0.5, 2.0, n)
    base32 = base64.astype(np.float32)
    exp32 = rng.integers(-300, 300, n, dtype=np.int32)
    exp8 = rng.integers(-30, 30, n, dtype=np.int8)
    wide = rng.integers(-(2**62), 2**62, n, dtype=np.int64)
    small = rng.integers(0, 1000, n, dtype=np.int32)
    rows = n // 3 * 3
    return [
        ("f64 ** i32", lambda nuv: nuv.power(base64, exp32),
         lambda: np.power(base64, exp32.astype(np.float64))),
        ("f32 ** i8", lambda nuv: nuv.power(base32, exp8), lambda: np.power(base32, exp8)),
        ("f64 ** 3", lambda nuv: nuv.power(base64, 3), lambda: np.power(base64, 3.0)),
        ("mean i64 wide", lambda nuv: nuv.mean(wide), lambda: wide.mean()),
        ("mean i64 (n/3, 3), axis 1", lambda nuv: nuv.mean(wide[:rows].reshape(-1, 3), 1),
         lambda: wide[:rows].reshape(-1, 3).mean(axis=1)),
        ("mean i32 (n/3, 3), axis 1", lambda nuv: nuv.mean(small[:rows].reshape(-1, 3), 1),
         lambda: small[:rows].reshape(-1, 3).mean(axis=1)),
    ]


def main():
    parser = arguments(__doc__, "small arrays, one repeat")
    add_module_option(parser)
    args = parser.parse_args()
    modules = named_modules(args.module)
    n = 2**18 if args.quick else 2**22
    repeat = 1 if args.quick else 5
    print(f"{n} elements, best of {repeat}; ratio = time / NumPy's time")
    with np.errstate(all="ignore"):
        for label, with_nuv, with_numpy in cases(n):
            reference = best_of(repeat, with_numpy)
            print(f"{label:<28} NumPy {ms(reference)}")
            for name, nuv in modules:
                t = best_of(repeat, lambda: with_nuv(nuv).numpy())
                print(f"  {name:<26} {ms(t)} {t / reference:7.2f}x")


if __name__ == "__main__":
    main()
