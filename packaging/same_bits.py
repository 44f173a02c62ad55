"""The values a build gives, bit for bit (NaN signs and payloads included), for
element-wise mathematics, powers, reductions and casts on awkward inputs:
`write OUT.npz` records them, `check REF.npz` compares with a record made by
another build (the wheel against the development build on one machine)."""

import sys

import numpy as np

import nuv

# Where a NaN meets a NaN, which of the two comes out is the compiler's choice (it
# may swap the operands of an addition): reductions over such inputs agree up to
# the NaN's sign and payload, element-wise results to the bit.
REDUCTIONS = {"sum", "std"}
UNARY = ["sin", "cos", "tan", "exp", "log", "sqrt", "asin", "acos", "atan", "floor", "ceil",
         "round", "absolute", "square", "sign", "negative"]


def inputs():
    rng = np.random.default_rng(1)
    with np.errstate(all="ignore"):
        return awkward(rng)


def awkward(rng):
    x = np.concatenate([rng.normal(size=4000) * 50, rng.normal(size=4000) * 1e-3,
                        [0.0, -0.0, np.inf, -np.inf, np.nan, 1e308, -1e308, 5e-324, 709.8, -745.2]])
    return {"f64": x, "f32": x.astype(np.float32), "c128": x[:-10] + 1j * x[10:]}


def values():
    out = {}
    for kind, x in inputs().items():
        operations = {name: getattr(nuv, name) for name in UNARY}
        operations.update({
            "pow": lambda a: nuv.power(a, np.roll(a, 7)),
            "log3": lambda a: nuv.log(a, base=3.0),
            "std": lambda a: nuv.std(a.reshape(-1, 10), axis=0),
            "sum": nuv.sum,
            "f16": lambda a: nuv.astype(a.real, "float16"),
        })
        for name, operation in operations.items():
            try:
                out[f"{name}-{kind}"] = operation(x).numpy()
            except (TypeError, ValueError, RuntimeError):
                pass  # not defined for this type, in either build
    return out


def main():
    mode, path = sys.argv[1:]
    if mode == "write":
        np.savez(path, **values())
        return
    reference, differ = np.load(path), []
    current = values()
    assert sorted(current) == sorted(reference.files), "other operations than the reference"
    for key in reference.files:
        a, b = reference[key], current[key]
        if a.dtype != b.dtype or a.tobytes() != b.tobytes() and not (
                key.split("-")[0] in REDUCTIONS and np.array_equal(a, b, equal_nan=True)):
            differ.append(key)
    if differ:
        raise SystemExit(f"values differ from the reference build: {', '.join(differ)}")
    print(f"{len(current)} results, bit for bit as the reference build")


if __name__ == "__main__":
    main()
