"""The source tree reads top-down: no two files include each other, and the binding layer under
python/binding, meant for other extension modules too, includes nothing but itself."""

import pathlib
import re
import sys

from child_processes import run_child

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def test_no_two_files_include_each_other():
    run = run_child([sys.executable, str(ROOT / "scripts" / "include_cycles.py")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_binding_layer_includes_only_itself():
    outside = [
        f"{path.relative_to(ROOT)}: {included}"
        for path in sorted((ROOT / "python" / "binding").glob("*.[hc]*"))
        for included in INCLUDE.findall(path.read_text(encoding="utf-8"))
        if not included.startswith("python/binding/")
    ]
    assert outside == []
