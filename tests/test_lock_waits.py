"""Ctrl-C on a worker that waits for a storage lock another program holds."""

import os
import signal
import subprocess
import sys
import time

import pytest
from child_processes import ChildProcesses
from corvane import JournalFileStorage, SQLite3Storage, TrialState, create_study, load_study

# A worker that gets ready for its call (a trial asked, a value suggested), says "ready", makes the call once
# told to on its standard input, and says "KeyboardInterrupt" and its notes when the call raises it, "done"
# when it returns.
# In optimize the objective says "ready" and waits to be told, so that the call interrupted is its
# suggest_float. With "own_handler", SIGINT's handler is the program's own, which reads the study's trial.
WORKER = """
import signal
import sys
import corvane

kind, path, call, handler = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
study = corvane.load_study(study_name="s", storage=storage)
if handler == "own_handler":
    signal.signal(signal.SIGINT, lambda *_: print("handler saw", study.trials[0].state, flush=True))


def ready():
    print("ready", flush=True)
    sys.stdin.readline()


def objective(trial):
    ready()
    return trial.suggest_float("x", 0, 1)


trial = study.ask() if call in ("suggest_float", "tell") else None
if call == "tell":
    trial.suggest_float("x", 0, 1)
if call != "optimize":
    ready()
try:
    if call == "ask":
        study.ask()
    elif call == "suggest_float":
        trial.suggest_float("x", 0, 1)
    elif call == "tell":
        study.tell(trial.number, 0.5)
    else:
        study.optimize(objective, n_trials=1)
    print("done", flush=True)
except KeyboardInterrupt as interrupt:
    print("KeyboardInterrupt", *getattr(interrupt, "__notes__", []), sep="\\n", flush=True)
"""

# Another program holding a SQLite database's write lock until told to let go.
SQLITE_HOLDER = """
import sqlite3, sys

connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("held", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
print("let go", flush=True)
"""


def line(child):
    return child.stdout.readline().decode().strip()


class SQLiteHolder:
    def __init__(self, children, path):
        self.child = children.start(
            [sys.executable, "-c", SQLITE_HOLDER, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        assert line(self.child) == "held"

    def let_go(self):
        self.child.stdin.write(b"\n")
        self.child.stdin.flush()
        assert line(self.child) == "let go"


class JournalHolder:
    """Another program sharing the journal holds its lock link, which this system's appenders take too."""

    def __init__(self, children, path):
        self.link = f"{path}.lock"
        os.symlink(os.path.basename(path), self.link)

    def let_go(self):
        os.remove(self.link)


STORAGES = {
    "sqlite3": (lambda path: SQLite3Storage(str(path)), SQLiteHolder, "study.db"),
    "journal": (lambda path: JournalFileStorage(str(path)), JournalHolder, "study.log"),
}
R, F = TrialState.RUNNING, TrialState.FAIL
ENDED = "the wait for a lock was interrupted by SIGINT"


def start_waiting(children, kind, path, call, handler):
    """A worker of `kind` on `path` making `call` while a holder keeps the lock; both, once the call waits."""
    worker = children.start(
        [sys.executable, "-c", WORKER, kind, str(path), call, handler],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert line(worker) == "ready", worker.stderr.read().decode()
    holder = STORAGES[kind][1](children, path)
    worker.stdin.write(b"\n")
    worker.stdin.flush()
    # The call is waiting by now: the lock is held, and nothing else in it takes long.
    time.sleep(0.5)
    return worker, holder


# Ctrl-C in a call waiting for a lock that another program keeps (each waits up to a minute) raises
# KeyboardInterrupt within a few seconds, with nothing of the call written: the trial stays running, as a
# worker's that was ended. The storage's error is a note of the KeyboardInterrupt, and names the value that
# tell did not store. In optimize the trial is then told failed when the lock is let go at once, and left
# running when it is not.
@pytest.mark.parametrize("kind", sorted(STORAGES))
@pytest.mark.parametrize(
    ("call", "let_go_at_once", "states", "params", "notes"),
    [
        ("ask", False, [], None, [ENDED]),
        ("suggest_float", False, [R], set(), [ENDED]),
        ("tell", False, [R], {"x"}, [ENDED, "; the value 0.5 of trial 0 was not stored"]),
        ("optimize", False, [R], set(), [ENDED]),
        # The lock may be let go before the wait sees Ctrl-C, which Python then raises itself.
        ("optimize", True, [F], None, []),
    ],
    ids=["ask", "suggest_float", "tell", "optimize_lock_kept", "optimize_lock_let_go"],
)
def test_ctrl_c_ends_a_wait_for_a_lock(tmp_path, kind, call, let_go_at_once, states, params, notes):
    make_storage, _, name = STORAGES[kind]
    path = tmp_path / name
    create_study(study_name="s", storage=make_storage(path))
    with ChildProcesses() as children:
        worker, holder = start_waiting(children, kind, path, call, "python_handler")
        interrupted = time.monotonic()
        worker.send_signal(signal.SIGINT)
        if let_go_at_once:
            holder.let_go()
        try:
            output, errors = worker.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} still waited 10 s after Ctrl-C")
        said = output.decode().splitlines()
        assert said[:1] == ["KeyboardInterrupt"], errors.decode()
        assert all(any(part in note for note in said[1:]) for part in notes), said
        assert time.monotonic() - interrupted < 3
        if not let_go_at_once:
            holder.let_go()
    trials = load_study(study_name="s", storage=make_storage(path)).trials
    assert [trial.state for trial in trials] == states
    if params is not None:
        assert [set(trial.params) for trial in trials] == [params]


# A SIGINT handler of the program's own is not run inside the wait, where the waiting thread holds the
# storage's locks and a handler that uses the study would wait for itself: it runs once the call is back in
# Python, after the lock was let go and the trial told.
@pytest.mark.parametrize("kind", sorted(STORAGES))
def test_a_sigint_handler_of_the_programs_own_runs_once_the_wait_is_over(tmp_path, kind):
    make_storage, _, name = STORAGES[kind]
    path = tmp_path / name
    create_study(study_name="s", storage=make_storage(path))
    with ChildProcesses() as children:
        worker, holder = start_waiting(children, kind, path, "tell", "own_handler")
        worker.send_signal(signal.SIGINT)
        time.sleep(0.5)
        holder.let_go()
        try:
            output, errors = worker.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail("the worker still waited 10 s after the lock was let go")
        assert sorted(output.decode().splitlines()) == ["done", "handler saw TrialState.COMPLETE"], errors.decode()
    assert [trial.state for trial in load_study(study_name="s", storage=make_storage(path)).trials] == [
        TrialState.COMPLETE
    ]
