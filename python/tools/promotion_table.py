"""Writes the generated tables of docs/numpy.md: the dtypes nuv accepts and its
type promotion, beside NumPy's.

Every cell is what the built module answers: the dtype of a small lazy result,
read once, for each pair of dtypes (or an array with a Python scalar, or one
array alone). The module's dispatch tables decide those answers, so the doc
follows them and cannot drift from them. Where NumPy (with NEP 50's promotion,
also under NumPy 1.26) answers otherwise, its answer stands beside nuv's.

    .venv/bin/python python/tools/promotion_table.py           # rewrite the tables
    .venv/bin/python python/tools/promotion_table.py --check   # exit 1 if they are stale
"""

import argparse
import ctypes
import difflib
import json
import operator
import pathlib
import sys
import warnings

import numpy as np

import nuv

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "numpy.md"

# NumPy 1.26 promotes by value unless told to follow NEP 50, as NumPy 2 does.
if hasattr(np, "_set_promotion_state"):
    np._set_promotion_state("weak")

SHORT = {"bool": "bool", "uint8": "u8", "uint16": "u16", "uint32": "u32", "uint64": "u64",
         "int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "float16": "f16",
         "float32": "f32", "float64": "f64", "complex64": "c64", "complex128": "c128"}
DTYPES = list(SHORT)
ERROR = "error"


def short(dtype):
    return SHORT.get(np.dtype(dtype).name, str(dtype))


def ones(dtype):
    return np.ones(2, dtype=dtype)


def nuv_answer(call):
    """The result dtype nuv gives, or ERROR where it refuses the operands."""
    try:
        result = call()
        values = result.numpy()
    except (RuntimeError, TypeError):
        return ERROR
    assert values.dtype == result.dtype, (values.dtype, result.dtype)
    return short(result.dtype)


def numpy_answer(call):
    try:
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return short(np.asarray(call()).dtype)
    except (TypeError, OverflowError):
        return ERROR


class Probe:
    """One expression, computed by nuv and by NumPy from the same operands."""

    def __init__(self, label, nuv_call, numpy_call):
        self.label, self.nuv_call, self.numpy_call = label, nuv_call, numpy_call

    def answers(self, *dtypes):
        ours = nuv_answer(lambda: self.nuv_call(*(nuv.asarray(ones(d)) for d in dtypes)))
        theirs = numpy_answer(lambda: self.numpy_call(*(ones(d) for d in dtypes)))
        return ours, theirs


def same(label, function):
    """A probe whose nuv and NumPy forms are the same Python expression."""
    return Probe(label, function, function)


def cell(ours, theirs_by_label):
    """nuv's answer, bold with NumPy's beside it where NumPy answers otherwise."""
    if all(theirs == ours for theirs in theirs_by_label.values()):
        return ours
    distinct = list(dict.fromkeys(theirs_by_label.values()))
    if len(distinct) == 1:
        return f"**{ours}** ({distinct[0]})"
    parts = [" ".join(label for label, theirs in theirs_by_label.items() if theirs == answer)
             + f": {answer}" for answer in distinct]
    return f"**{ours}** ({', '.join(parts)})"


def grouped(families, cases):
    """The probes of each family (expressions a reader expects to promote alike) merged
    where nuv answers alike on every case: [(probes, {case: nuv answer}, {case: {label:
    NumPy answer}})], in the families' order."""
    groups = []
    for family in families:
        mine = []
        for probe in family:
            answers = {case: probe.answers(*case) for case in cases}
            ours = {case: answer[0] for case, answer in answers.items()}
            group = next((g for g in mine if g[1] == ours), None)
            if group is None:
                group = ([], ours, {case: {} for case in cases})
                mine.append(group)
            group[0].append(probe)
            for case, answer in answers.items():
                group[2][case][probe.label] = answer[1]
        groups += mine
    return groups


def labels(members):
    return ", ".join(probe.label for probe in members)


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def binary_families():
    operators = [[("`+`", operator.add), ("`-`", operator.sub), ("`*`", operator.mul)],
                 [("`/`", operator.truediv)], [("`//`", operator.floordiv)],
                 [("`**`", operator.pow)],
                 [("`&`", operator.and_), ("`|`", operator.or_), ("`^`", operator.xor)]]
    families = [[same(label, function) for label, function in family] for family in operators]
    families.append([Probe("`maximum`", nuv.maximum, np.maximum),
                     Probe("`minimum`", nuv.minimum, np.minimum)])
    return families


def binary_matrices():
    lines = []
    cases = [(a, b) for a in DTYPES for b in DTYPES]
    for members, ours, theirs in grouped(binary_families(), cases):
        lines += ["", f"#### {labels(members)}", ""]
        rows = [[f"**{short(a)}**"] + [cell(ours[(a, b)], theirs[(a, b)]) for b in DTYPES]
                for a in DTYPES]
        lines += markdown(["a \\ b"] + [short(b) for b in DTYPES], rows)
    return lines


def one_array_table(families):
    cases = [(d,) for d in DTYPES]
    groups = grouped(families, cases)
    rows = [[f"**{short(d)}**"] + [cell(ours[(d,)], theirs[(d,)]) for _, ours, theirs in groups]
            for d in DTYPES]
    return markdown(["a"] + [labels(members) for members, _, _ in groups], rows)


def scalar_families():
    return [[same("`a + 1`", lambda a: a + 1), same("`a - 1`", lambda a: a - 1),
             same("`a * 3`", lambda a: a * 3), same("`1 + a`", lambda a: 1 + a)],
            [same("`a * 2.5`", lambda a: a * 2.5), same("`a + 0.5`", lambda a: a + 0.5)],
            [same("`a / 2`", lambda a: a / 2)], [same("`a // 2`", lambda a: a // 2)],
            [same("`a ** 2`", lambda a: a ** 2)], [same("`a + True`", lambda a: a + True)],
            [same("`a + 1j`", lambda a: a + 1j)], [same("`-a`", lambda a: -a)]]


def unary_families():
    return [[Probe("`abs(a)`", abs, abs)],
            [Probe("`sqrt(a)`", nuv.sqrt, np.sqrt), Probe("`exp(a)`", nuv.exp, np.exp),
             Probe("`sin(a)`", nuv.sin, np.sin)],
            [Probe("`floor(a)`", nuv.floor, np.floor), Probe("`round(a)`", nuv.round, np.round)],
            [Probe("`sum(a)`", nuv.sum, np.sum), Probe("`product(a)`", nuv.product, np.prod)],
            [Probe("`mean(a)`", nuv.mean, np.mean), Probe("`var(a)`", nuv.var, np.var),
             Probe("`std(a)`", nuv.std, np.std)],
            [Probe("`max(a)`", nuv.max, np.max), Probe("`min(a)`", nuv.min, np.min)],
            [Probe("`argmax(a)`", nuv.argmax, np.argmax)]]


def registry_tables():
    """Each operation's table, its element types in promotion order, from the module's records."""
    dump = ctypes.PyDLL(nuv.__file__).nuv_stub_registry_dump
    dump.argtypes = []
    dump.restype = ctypes.c_char_p
    records = json.loads(dump())["functions"]
    return {r["name"]: r["table"]["types"] for r in records if r["table"] is not None}


def comparison_note():
    """Comparisons return bool, so their operands' common type shows only in their tables:
    say so only while those tables are `+`'s and `maximum`'s, which the matrices show."""
    tables = registry_tables()
    for name, like in [("equal", "add"), ("not_equal", "add"), ("less", "maximum"),
                       ("less_equal", "maximum"), ("greater", "maximum"),
                       ("greater_equal", "maximum")]:
        if tables[name] != tables[like]:
            raise SystemExit(f"{name} no longer promotes as {like}: give comparisons a table")
    return ["", "Comparisons (`==`, `!=`, `<`, `<=`, `>`, `>=`) return bool; they compare their "
            "operands in the type `maximum` gives (`==` and `!=` also take complex operands, "
            "as `+` does), and refuse what `maximum` refuses."]


# (what a user writes, how NumPy makes it); refusals show nuv's message.
DTYPE_PROBES = [(f"`{name}`", lambda name=name: np.zeros(2, name)) for name in DTYPES] + [
    ("`>f4` (big-endian)", lambda: np.zeros(2, ">f4")),
    ("`S8` (bytes)", lambda: np.zeros(2, "S8")),
    ("`[('x', 'f4'), ('n', 'u2')]` (struct)", lambda: np.zeros(2, [("x", "f4"), ("n", "u2")])),
    ("`[('rgb', 'u1', (3,))]` (sub-array field)", lambda: np.zeros(2, [("rgb", "u1", (3,))])),
    ("`U8` (str)", lambda: np.zeros(2, "U8")),
    ("`datetime64[s]`", lambda: np.zeros(2, "M8[s]")),
    ("`timedelta64[s]`", lambda: np.zeros(2, "m8[s]")),
    ("`object`", lambda: np.zeros(2, object)),
    ("`V4` (raw bytes)", lambda: np.zeros(2, "V4")),
    ("`longdouble`", lambda: np.zeros(2, np.longdouble)),
    ("`clongdouble`", lambda: np.zeros(2, np.clongdouble)),
]


def dtype_rows():
    rows = []
    for label, make in DTYPE_PROBES:
        x = make()
        try:
            a = nuv.asarray(x)
            stored = nuv.compact(x).numpy()
        except (ValueError, TypeError) as error:
            rows.append([label, f"refused: `{type(error).__name__}: {error}`"])
            continue
        assert stored.dtype == a.dtype
        kept = "yes" if a.dtype == x.dtype else f"yes, as `{a.dtype}` (native byte order)"
        rows.append([label, kept])
    return markdown(["NumPy dtype", "nuv"], rows)


def promotion_lines():
    lines = ["Rows are the left operand's dtype, columns the right one's. Where NumPy answers "
             "otherwise its answer follows in parentheses; `error` means the operation refuses "
             "the operands (nuv: `RuntimeError`, NumPy: `TypeError`). Operations with the same "
             "answers for every pair share a matrix."]
    lines += binary_matrices() + comparison_note()
    lines += ["", "#### With a Python scalar, and unary minus", "",
              "A Python number adopts the array's kind (a NumPy scalar such as `np.float32(2)` "
              "counts as an array of its dtype); columns with the same answers are merged.", ""]
    lines += one_array_table(scalar_families())
    lines += ["", "#### Functions of one array, and reductions", ""]
    lines += one_array_table(unary_families())
    return lines


SECTIONS = {"dtypes": dtype_rows, "promotion": promotion_lines}


def replaced(text, name, lines):
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    head, found, rest = text.partition(start)
    if not found or end not in rest:
        raise SystemExit(f"{DOC}: no {start} ... {end} markers")
    return head + start + "\n" + "\n".join(lines).strip("\n") + "\n" + end + rest.split(end, 1)[1]


def generated(text):
    for name, make in SECTIONS.items():
        text = replaced(text, name, make())
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 if the doc's tables differ from what the module answers")
    args = parser.parse_args()
    text = DOC.read_text()
    new = generated(text)
    if args.check:
        if new != text:
            diff = difflib.unified_diff(text.splitlines(), new.splitlines(), "committed",
                                        "the module's answers", lineterm="", n=0)
            sys.exit("\n".join(list(diff)[:40]) + f"\n{DOC} is stale: run "
                     ".venv/bin/python python/tools/promotion_table.py")
        return
    DOC.write_text(new)
    print(f"wrote {DOC}")


if __name__ == "__main__":
    main()
