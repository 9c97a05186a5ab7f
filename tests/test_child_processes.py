"""A child interpreter that a test runs with run_child dies with the test run, however the run ends."""

import os
import select
import signal
import sys
from pathlib import Path

from child_processes import ChildProcesses

TESTS = Path(__file__).resolve().parent

# Stands in for a pytest run: it waits in run_child for a child interpreter that would outlive it.
TEST_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
from child_processes import run_child
run_child([sys.executable, "-c", sys.argv[3], sys.argv[2]], pass_fds=(int(sys.argv[2]),), capture_output=True)
"""

# Tells its pid through the pipe, then holds the pipe's write end for as long as it lives.
LONG_CHILD = """
import os, sys, time
os.write(int(sys.argv[1]), f"{os.getpid()}\\n".encode())
time.sleep(600)
"""


def test_child_interpreter_dies_when_the_test_run_is_killed():
    read_end, write_end = os.pipe()
    try:
        with ChildProcesses() as children:
            run = children.start(
                [sys.executable, "-c", TEST_RUN, str(TESTS), str(write_end), LONG_CHILD], pass_fds=(write_end,)
            )
            os.close(write_end)
            write_end = None
            with os.fdopen(read_end, "rb", buffering=0, closefd=False) as pipe:
                child = int(pipe.readline())
            run.kill()  # as a kill from outside ends pytest: no Python code runs in it any more
            run.wait()
            # Once the run is gone, only the child still holds the write end: end of file means it is gone too.
            ready, _, _ = select.select([read_end], [], [], 60)
            gone = bool(ready) and os.read(read_end, 1) == b""
            if not gone:
                os.kill(child, signal.SIGKILL)
            assert gone, f"child interpreter {child} outlived the killed test run"
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
