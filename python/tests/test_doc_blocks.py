"""Every python block of README.md and docs/*.md runs on its own, in a fresh
folder with RuntimeWarnings as errors, and passes its own checks. CI's
.ci/doc-blocks also runs each twice in a row; this runs each once."""

import importlib.util
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TOOL = ROOT / "python" / "tools" / "doc_blocks.py"

# The installed wheels are tested from a copy of this folder alone.
if HERE == ROOT / "python" / "tests" and TOOL.exists():
    spec = importlib.util.spec_from_file_location("doc_blocks", TOOL)
    doc_blocks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(doc_blocks)
    CASES = [pytest.param(code, id=f"{path.relative_to(ROOT)}:{line}")
             for path in doc_blocks.documents() for line, code in doc_blocks.blocks(path)]
else:
    doc_blocks, CASES = None, [pytest.param(None, marks=pytest.mark.skip(
        reason="the tests do not lie in their source tree"))]


@pytest.mark.parametrize("code", CASES)
def test_block_runs_alone(code, tmp_path):
    failure = doc_blocks.run_block(code, tmp_path, sys.executable)
    assert failure is None, failure


def test_readme_has_blocks():
    if doc_blocks is None:
        pytest.skip("the tests do not lie in their source tree")
    assert len(doc_blocks.blocks(ROOT / "README.md")) >= 4
