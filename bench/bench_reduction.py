"""Reductions against NumPy on the same array in one run: over a NumPy input
(plain view), over a compressed array with blocks no larger than the read size,
and over one compressed with the default tuning, whose blocks can be larger
than a read chunk; then the standardisation (a - mean) / std, whose
reductions are broadcast into a chunked tree. Every time is the best of a few
runs; the ratio column is time / NumPy's time for the same computation.

    .venv/bin/python bench/bench_reduction.py [--quick]
"""

import numpy as np

import nuv
from compare import arguments, best_of


def main():
    args = arguments(__doc__, "a 500 x 500 array, two repeats").parse_args()
    n = 500 if args.quick else 2000
    repeat = 2 if args.quick else 3
    t = np.linspace(0, 20, n)
    noise = 0.01 * np.random.default_rng(0).normal(size=(n, n))
    x = np.sin(t)[:, None] * np.cos(t)[None, :] + noise
    inputs = [
        ("plain", x),
        ("compressed 64x64", nuv.compact(x, params={"block_shape": [64, 64]})),
        ("compressed default", nuv.compact(x)),
    ]
    cases = [
        ("sum", lambda a, ax: nuv.sum(a, ax).numpy(), lambda ax: x.sum(axis=ax)),
        ("mean", lambda a, ax: nuv.mean(a, ax).numpy(), lambda ax: x.mean(axis=ax)),
        ("var", lambda a, ax: nuv.var(a, ax).numpy(), lambda ax: x.var(axis=ax)),
        ("max", lambda a, ax: nuv.max(a, ax).numpy(), lambda ax: x.max(axis=ax)),
        ("argmax", lambda a, ax: nuv.argmax(a, ax).numpy(), lambda ax: x.argmax(axis=ax)),
    ]
    print(f"{'reduction':<10} {'axis':<5} {'input':<20} {'time (ms)':>10} {'/ numpy':>8}")
    for name, ours, theirs in cases:
        for axis in (0, 1):
            reference = best_of(repeat, lambda: theirs(axis))
            for label, a in inputs:
                elapsed = best_of(repeat, lambda: ours(a, axis))
                print(f"{name:<10} {axis:<5} {label:<20} {elapsed * 1e3:>10.1f} "
                      f"{elapsed / reference:>8.2f}")
    # Reductions broadcast back into an element-wise tree, which is read
    # chunk by chunk and asks them for the same parts many times.
    reference = best_of(repeat, lambda: (x - x.mean(axis=0)) / x.std(axis=0))
    for label, a in inputs:
        a = nuv.asarray(a)
        elapsed = best_of(repeat, lambda: ((a - a.mean(axis=0)) / a.std(axis=0)).numpy())
        print(f"{'standard':<10} {0:<5} {label:<20} {elapsed * 1e3:>10.1f} "
              f"{elapsed / reference:>8.2f}")


if __name__ == "__main__":
    main()
