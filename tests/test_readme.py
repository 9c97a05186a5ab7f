"""Every Python block of README.md runs as it stands, on its own, in an empty directory: a reader pastes
them one at a time, so none may lean on a name another block defined or on a file it left behind."""

import pathlib
import re
import sys

import pytest
from child_processes import run_child

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```python\n(.*?)^```", README, flags=re.DOTALL | re.MULTILINE)


def block_id(block):
    line = README[: README.index(block)].count("\n") + 1
    return f"README.md:{line}"


def test_readme_has_python_blocks():
    assert BLOCKS


@pytest.mark.parametrize("block", BLOCKS, ids=[block_id(b) for b in BLOCKS])
def test_block_runs_alone(block, tmp_path):
    run = run_child([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, f"{block_id(block)} failed:\n{run.stdout}\n{run.stderr}"


def test_quick_start_block_is_the_example_file():
    example = (ROOT / "examples" / "quickstart.py").read_text(encoding="utf-8")
    assert example in BLOCKS, "the README's quick start must be examples/quickstart.py as it stands"
