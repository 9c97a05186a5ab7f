"""Worker processes owned by the test that starts them, as the C++ tests own theirs (storage/test_processes.h).

A worker left waiting (for a lock, for input, for a parent that never answers) must not outlive its test.
Every child started here dies with the thread that started it (PR_SET_PDEATHSIG): that covers the ends
where no Python code runs any more, as when the time limit ends pytest with os._exit or a kill comes from
outside. Children are therefore started from the test's own thread. ChildProcesses also kills and reaps
each child still running when its block ends, however it ends (a failed assertion, a timeout raised in
the test, KeyboardInterrupt), so that a later test does not share the machine or the files with it; run_child()
is subprocess.run for a child under the same guard."""

import contextlib
import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with(parent):
    def in_child():
        # The request only covers a parent alive when it is made: a child whose parent has already gone
        # exits at once.
        if prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0 or os.getppid() != parent:
            os._exit(125)

    return in_child


def run_child(args, *, timeout=120, **run_args):
    """subprocess.run(args, timeout=timeout, **run_args) for a child that dies with this thread. subprocess.run
    itself kills the child when the timeout passes or the wait is interrupted; the guard covers a test run
    ended where no Python code runs any more."""
    return subprocess.run(args, preexec_fn=die_with(os.getpid()), timeout=timeout, **run_args)


class ChildProcesses:
    """with ChildProcesses() as children: worker = children.start([...], stdout=subprocess.PIPE)"""

    def __init__(self):
        self.children = []
        self.forked = []  # pids not yet reaped

    def __enter__(self):
        return self

    def start(self, args, **popen_args):
        """Starts a subprocess.Popen(args, **popen_args) that dies with this thread."""
        child = subprocess.Popen(args, preexec_fn=die_with(os.getpid()), **popen_args)
        self.children.append(child)
        return child

    def fork(self, body):
        """Forks a child that runs body() and exits with the int it returns (1 if it raises); its pid.
        The child shares this process's memory as of the fork and never returns into the test."""
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                die_with(parent)()
                code = body()
            finally:
                os._exit(code)
        self.forked.append(pid)
        return pid

    def wait_forked(self, pid, timeout):
        """The wait status of the forked child `pid` once it ends, or None when it is still running
        `timeout` seconds from now (it is then killed and reaped)."""
        deadline = time.monotonic() + timeout
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                self.forked.remove(pid)
                return status
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.forked.remove(pid)
                return None
            time.sleep(0.01)

    def __exit__(self, *exc_info):
        for pid in self.forked:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        for child in self.children:
            child.kill()  # nothing for a child already reaped
        for child in self.children:
            for pipe in (child.stdin, child.stdout, child.stderr):
                if pipe is not None:
                    with contextlib.suppress(OSError):  # input the dead child never read
                        pipe.close()
            child.wait()
