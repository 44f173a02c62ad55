"""The shipped type stubs: what mypy and pyright find for `import nuv` in a
user's project, and that they agree with the live module."""

import ast
import inspect
import pathlib
import shutil
import subprocess
import sys
import textwrap

import mypy.api
import pytest

import nuv

STUBS = pathlib.Path(nuv.__file__).parent / "nuv-stubs" / "__init__.pyi"

USER_SCRIPT = textwrap.dedent("""\
    import numpy as np
    import numpy.typing as npt
    import nuv

    x = np.zeros((40, 50))
    ctx = nuv.ReadContext()
    a: nuv.Array = nuv.compact(x, params={"compression_level": 9}, context=ctx)
    window: npt.NDArray[np.float64] = a[1:3, 2:4]
    m = (a - a.mean(axis=0)) / a.std(axis=0, ddof=1.0)
    s: nuv.Array = nuv.sum(nuv.where(a > 0, a, a * 0.0), axis=[0, 1], keepdims=True)
    chosen = nuv.where(x > 0, x, np.zeros((40, 50)))
    t = nuv.pow(a.T, 2) == nuv.clip(a, min=0)
    shape: tuple[int, ...] = a.shape
    first: int = a.shape[0]
    params: "nuv.ArrayParams" = {"block_shape": [8, 8], "filters": ["bit-shuffle"]}
    b = nuv.compact(x, params=params)
    nuv.write_array(m.astype("float32"), "out.nuv", append=True)
    c = nuv.read_array("out.nuv", mmap=True, validation="strict", params={"read_size": 1 << 20})
    version: str = nuv.__version__
    """)

# Wrong calls, one a line, with the error code mypy must give each.
WRONG_CALLS = [
    ("nuv.roll(a)", "call-arg"),
    ("nuv.compact(x, level=3)", "call-arg"),
    ("nuv.compact(x, {})", "call-arg"),
    ("nuv.reshape(a, '3')", "arg-type"),
    ("a.sum(keepdims=1)", "arg-type"),
    ("nuv.argmax(a, axis=[0])", "arg-type"),
    ("nuv.write_array(x, 'out.nuv')", "arg-type"),
    ("a.numpy(context=3)", "arg-type"),
    ("n: int = nuv.sum(a)", "assignment"),
    ("nuv.nonexistent(a)", "attr-defined"),
    ("a.no_such_method()", "attr-defined"),
    ("nuv.read_array('out.nuv', validation=['strict'])", "arg-type"),
    ("nuv.read_array('out.nuv', validation='strictest')", "arg-type"),
    ("nuv.compact(x, params={'compresion_level': 9})", "arg-type"),
    ("nuv.compact(x, params={'filters': ['zip']})", "arg-type"),
    ("nuv.compact(x, params={'block_shape': 8})", "arg-type"),
    ("names: tuple[str, ...] = a.shape", "assignment"),
    ("nuv.where(a > 0, a, 0)", "arg-type"),
    ("nuv.where(a > 0, 1.5, a)", "arg-type"),
    ("for row in a: pass", "attr-defined"),
    ("a % 2", "operator"),
    ("float(a.sum())", "arg-type"),
]


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy --strict on the user script, the wrong calls appended: {line: [error code]}."""
    folder = tmp_path_factory.mktemp("typed")
    lines = USER_SCRIPT.splitlines() + [call for call, _ in WRONG_CALLS]
    (folder / "user.py").write_text("\n".join(lines) + "\n")
    out, err, status = mypy.api.run(["--strict", "--no-incremental", "--cache-dir", str(folder),
                                     str(folder / "user.py")])
    assert status in (0, 1), err
    errors = {}
    for line in out.splitlines():
        if ": error: " in line:
            number = int(line.split(":")[1])
            errors.setdefault(number, []).append(line.rsplit("[", 1)[-1].rstrip("]"))
    return errors, out


def test_typed_user_script_passes_pyright(tmp_path):
    """pyright, the checker behind many editors, trusts the same stubs."""
    pytest.importorskip("pyright")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node (Debian: nodejs)")
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    run = subprocess.run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable,
                          str(tmp_path / "user.py")], capture_output=True, text=True,
                         cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("call", ["nuv.where(a > 0, a, 0)", "nuv.where(a > 0, 1.5, a)"])
def test_where_with_a_scalar_fails_pyright(tmp_path, call):
    pytest.importorskip("pyright")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node (Debian: nodejs)")
    (tmp_path / "user.py").write_text(USER_SCRIPT + call + "\n")
    run = subprocess.run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable,
                          str(tmp_path / "user.py")], capture_output=True, text=True,
                         cwd=tmp_path)
    assert run.returncode == 1, run.stdout + run.stderr
    assert f"user.py:{len(USER_SCRIPT.splitlines()) + 1}:" in run.stdout, run.stdout


def test_stubs_are_installed_where_mypy_looks():
    assert STUBS.is_file()


def test_typed_user_script_passes(mypy_errors):
    errors, out = mypy_errors
    script_lines = len(USER_SCRIPT.splitlines())
    assert [n for n in errors if n <= script_lines] == [], out


@pytest.mark.parametrize("index, call, code",
                         [(i, call, code) for i, (call, code) in enumerate(WRONG_CALLS)])
def test_wrong_call_is_flagged(mypy_errors, index, call, code):
    errors, out = mypy_errors
    assert errors.get(len(USER_SCRIPT.splitlines()) + 1 + index) == [code], out


def stub_tree():
    return ast.parse(STUBS.read_text())


def assigned_list(tree, name):
    node = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == name)
    return ast.literal_eval(node.value)


def test_stubs_declare_every_exported_name():
    tree = stub_tree()
    assert assigned_list(tree, "__all__") == nuv.__all__
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    assert set(nuv.__all__) <= declared


def stub_parameters(function):
    args = function.args
    return ([(a.arg, False) for a in args.args] + [(a.arg, True) for a in args.kwonlyargs],
            len(args.defaults) + sum(d is not None for d in args.kw_defaults))


def live_parameters(function):
    """A method descriptor's signature names its receiver `self` too."""
    params = list(inspect.signature(function).parameters.values())
    return ([(p.name, p.kind is p.KEYWORD_ONLY) for p in params],
            sum(p.default is not p.empty for p in params))


def stub_functions():
    """The stubs' module functions and the methods that the live classes define in
    Python's way (operators' slot wrappers have no signature to compare)."""
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            yield pytest.param(node, getattr(nuv, node.name), id=node.name)
        elif isinstance(node, ast.ClassDef) and node.name in nuv.__all__:
            cls = getattr(nuv, node.name)
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and isinstance(
                        inspect.getattr_static(cls, member.name), type(nuv.Array.numpy)):
                    yield pytest.param(member, getattr(cls, member.name),
                                       id=f"{node.name}.{member.name}")


@pytest.mark.parametrize("node, function", list(stub_functions()))
def test_stub_signature_matches_live_signature(node, function):
    assert stub_parameters(node) == live_parameters(function)
