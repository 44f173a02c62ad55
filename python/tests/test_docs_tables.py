"""docs/numpy.md against the module: its generated tables are what the module
answers now, and every public name has a row beside NumPy's."""

import pathlib
import re
import subprocess
import sys

import pytest

import golden_names
import nuv

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "numpy.md"
GENERATOR = ROOT / "python" / "tools" / "promotion_table.py"

# Tests copied out of the source tree (a wheel's, as installed) have no docs beside them.
pytestmark = pytest.mark.skipif(not DOC.exists(), reason="the tests do not lie in their source tree")


def first_cells():
    """The first cell of every table row of the doc."""
    return [line.split("|")[1] for line in DOC.read_text().splitlines()
            if line.startswith("| ") and not line.startswith("|---")]


def documented_functions():
    """The `nuv.NAME` of the rows that give nuv's side."""
    return {name for cell in first_cells() for name in re.findall(r"`nuv\.(\w+)", cell)}


def test_generated_tables_are_current():
    # A process of its own: under NumPy 1.26 the generator switches NumPy's
    # promotion to NumPy 2's for its whole process.
    run = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr + run.stdout


def test_every_public_name_has_a_row():
    public = set(golden_names.all_names()) | set(nuv.__all__)
    assert sorted(public - documented_functions()) == []


def test_every_row_names_a_public_name():
    assert sorted(documented_functions() - set(nuv.__all__)) == []


def test_every_array_member_is_named():
    text = DOC.read_text()
    members = [name for name, _ in golden_names.array_getters()] + golden_names.array_methods()
    missing = [name for name in members
               if not name.startswith("__") and not re.search(rf"`a\.{name}\b", text)]
    assert missing == []
