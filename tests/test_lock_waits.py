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
# suggest_float; in "optimize_tell", optimize's tell of the value 0.5 that the objective then returns. With
# "own_handler", SIGINT's handler is the program's own, which reads the study's trial.
WORKER = """
import signal
import sys
import corvane

kind, path, call, handler = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
study = corvane.load_study(study_name="s", storage=storage)
if handler == "own_handler":
    signal.signal(signal.SIGINT, lambda *_: print("handler saw", study.trials[0].state, flush=True))
else:  # also when this was started with SIGINT ignored, which Python then leaves ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)


def ready():
    print("ready", flush=True)
    sys.stdin.readline()


def objective(trial):
    ready()
    return 0.5 if call == "optimize_tell" else trial.suggest_float("x", 0, 1)


trial = study.ask() if call in ("suggest_float", "tell") else None
if call == "tell":
    trial.suggest_float("x", 0, 1)
if not call.startswith("optimize"):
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

# Another program holding a SQLite database's lock until told to let go: the write lock (IMMEDIATE), which
# readers pass, or the whole database (EXCLUSIVE, as a commit or VACUUM holds it), which they do not.
SQLITE_HOLDER = """
import sqlite3, sys

connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN " + sys.argv[2])
print("held", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
print("let go", flush=True)
"""

# Another process holding the lock on the journal file, as an appender of this system does while it appends.
JOURNAL_FILE_HOLDER = """
import fcntl, sys

with open(sys.argv[1], "rb") as journal:
    fcntl.flock(journal, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.readline()
    fcntl.flock(journal, fcntl.LOCK_UN)
    print("let go", flush=True)
"""


def line(child):
    return child.stdout.readline().decode().strip()


class HolderProcess:
    """A holder process running `script` with `args`; it says "held", and "let go" once told to on its input."""

    def __init__(self, children, script, *args):
        self.child = children.start(
            [sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        assert line(self.child) == "held"

    def let_go(self):
        self.child.stdin.write(b"\n")
        self.child.stdin.flush()
        assert line(self.child) == "let go"


class SQLiteHolder(HolderProcess):
    def __init__(self, children, path, mode="IMMEDIATE"):
        super().__init__(children, SQLITE_HOLDER, path, mode)


class JournalFileHolder(HolderProcess):
    def __init__(self, children, path):
        super().__init__(children, JOURNAL_FILE_HOLDER, path)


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
R, F, C = TrialState.RUNNING, TrialState.FAIL, TrialState.COMPLETE
ENDED = "the wait for a lock was interrupted by SIGINT"


def start_waiting(children, kind, path, call, handler, holder=None):
    """A worker of `kind` on `path` making `call` while a holder (`holder`, else the storage's) keeps the lock;
    both, once the call waits."""
    worker = children.start(
        [sys.executable, "-c", WORKER, kind, str(path), call, handler],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert line(worker) == "ready", worker.stderr.read().decode()
    holder = (holder or STORAGES[kind][1])(children, path)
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


# Ctrl-C in a call storing a result (a user's tell, optimize's tell of a finished trial) while another process
# holds the lock: the wait goes on for about a second, so that a holder letting go within it (0.1 s, 0.5 s)
# has the trial stored COMPLETE, and the call then raises KeyboardInterrupt; a holder that keeps the lock has
# it raised about a second after Ctrl-C, the trial left running and the value named in its note. SQLite's
# EXCLUSIVE holder keeps the tell from reading the trial at all, before its write.
HOLDERS = {
    "sqlite3_write_lock": ("sqlite3", SQLiteHolder),
    "sqlite3_exclusive": ("sqlite3", lambda children, path: SQLiteHolder(children, path, "EXCLUSIVE")),
    "journal_file_lock": ("journal", JournalFileHolder),
    "journal_lock_link": ("journal", JournalHolder),
}


@pytest.mark.parametrize("holder", sorted(HOLDERS))
@pytest.mark.parametrize("call", ["tell", "optimize_tell"])
@pytest.mark.parametrize("let_go_after", [0.1, 0.5, None], ids=["let_go_0.1s", "let_go_0.5s", "kept"])
def test_ctrl_c_in_a_tell_stores_what_a_moment_s_wait_lets_it_store(tmp_path, holder, call, let_go_after):
    kind, holder_class = HOLDERS[holder]
    make_storage, _, name = STORAGES[kind]
    path = tmp_path / name
    create_study(study_name="s", storage=make_storage(path))
    with ChildProcesses() as children:
        worker, held = start_waiting(children, kind, path, call, "python_handler", holder_class)
        interrupted = time.monotonic()
        worker.send_signal(signal.SIGINT)
        if let_go_after is not None:
            time.sleep(let_go_after)
            held.let_go()
        try:
            output, errors = worker.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} still waited 10 s after Ctrl-C")
        took = time.monotonic() - interrupted
        said = output.decode().splitlines()
        assert said[:1] == ["KeyboardInterrupt"], errors.decode()
        if let_go_after is None:
            assert took < 3
            held.let_go()
    trials = load_study(study_name="s", storage=make_storage(path)).trials
    unstored = [note for note in said[1:] if "the value 0.5 of trial 0 was not stored" in note]
    if let_go_after is None:
        assert ([trial.state for trial in trials], len(unstored)) == ([R], 1), said
    else:
        assert ([(trial.state, trial.values) for trial in trials], unstored) == ([(C, [0.5])], []), said


# A fleet of workers on one file, all sent SIGINT at once as Ctrl-C in their terminal does, while they store
# results a few milliseconds apart: each raises KeyboardInterrupt, and none leaves a trial running or a value
# unstored (a trial interrupted in its objective is told failed).
FLEET_WORKER = """
import signal, sys, time
import corvane

# Python ignores SIGINT when started with it ignored (a job in the background of a shell without job
# control): Ctrl-C is what is measured here.
signal.signal(signal.SIGINT, signal.default_int_handler)

kind, path, seed = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
study = corvane.load_study(study_name="s", storage=storage, sampler=corvane.RandomSampler(seed=int(seed)))
calls = 0


def objective(trial):
    global calls
    x = trial.suggest_float("x", 0, 1)
    calls += 1
    if calls == 10:
        print("started", flush=True)
    time.sleep(0.005)
    return x


try:
    study.optimize(objective, n_trials=1_000_000)
    print("done", flush=True)
except KeyboardInterrupt as interrupt:
    print("KeyboardInterrupt", *getattr(interrupt, "__notes__", []), sep="\\n", flush=True)
"""


@pytest.mark.parametrize("kind", sorted(STORAGES))
def test_ctrl_c_to_a_fleet_of_workers_leaves_no_trial_running(tmp_path, kind):
    make_storage, _, name = STORAGES[kind]
    path = tmp_path / name
    create_study(study_name="s", storage=make_storage(path))
    with ChildProcesses() as children:
        workers = []
        for seed in range(16):
            group = {"process_group": workers[0].pid if workers else 0}
            args = [sys.executable, "-c", FLEET_WORKER, kind, str(path), str(seed)]
            workers.append(children.start(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **group))
        for worker in workers:
            assert line(worker) == "started", worker.stderr.read().decode()
        os.killpg(workers[0].pid, signal.SIGINT)
        said = []
        for worker in workers:
            try:
                output, errors = worker.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                pytest.fail("a worker still ran 30 s after Ctrl-C")
            said.append(output.decode().splitlines())
            assert said[-1][:1] == ["KeyboardInterrupt"], errors.decode()
    trials = load_study(study_name="s", storage=make_storage(path)).trials
    running = [trial.number for trial in trials if trial.state == R]
    unstored = [note for lines in said for note in lines[1:] if "not stored" in note]
    assert (running, unstored) == ([], []), said
    assert all(trial.values == [trial.params["x"]] for trial in trials if trial.state == C)
