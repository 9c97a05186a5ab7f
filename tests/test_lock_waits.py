"""Ctrl-C on a worker that waits for a storage lock another program holds."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from child_processes import ChildProcesses
from corvane import JournalFileStorage, SQLite3Storage, TrialState, create_study, load_study

# A worker that gets ready for its call (a trial asked, a value suggested), says "ready", makes the call once
# told to on its standard input, and says "KeyboardInterrupt" and its notes when the call raises it, "done"
# when it returns. Its next wait for a lock says "waiting" (a test hook), so that the test sends Ctrl-C once
# the call waits.
# In optimize the objective says "ready" and waits to be told, so that the call interrupted is its
# suggest_float; in "optimize_tell", optimize's tell of the value 0.5 that the objective then returns. With
# "own_handler", SIGINT's handler is the program's own, which reads the study's trial.
WORKER = """
import importlib.util
import signal
import sys
import corvane
import corvane._corvane as native

kind, path, call, handler = sys.argv[1:]
spec = importlib.util.spec_from_file_location("corvane._corvane_testing", native.__file__)
testing = importlib.util.module_from_spec(spec)
spec.loader.exec_module(testing)
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
study = corvane.load_study(study_name="s", storage=storage)
if handler == "own_handler":
    signal.signal(signal.SIGINT, lambda *_: print("handler saw", study.trials[0].state, flush=True))
else:  # also when this was started with SIGINT ignored, which Python then leaves ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)


def ready():
    print("ready", flush=True)
    sys.stdin.readline()
    testing.report_next_wait(1)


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
    elif call == "add_trial":
        study.add_trial(corvane.create_trial(value=0.5))
    elif call == "enqueue_trial":
        study.enqueue_trial({"x": 0.5})
    else:
        study.optimize(objective, n_trials=1)
    print("done", flush=True)
except KeyboardInterrupt as interrupt:
    print("KeyboardInterrupt", *getattr(interrupt, "__notes__", []), sep="\\n", flush=True)
"""

# Another program holding a SQLite database's lock until told to let go: the write lock (IMMEDIATE), which
# readers pass, or the whole database (EXCLUSIVE, as a commit or VACUUM holds it), which they do not. With
# "touching", it changes the file's times every 20 ms meanwhile, as the commits of writers that take the lock
# in turn change the file: the lock moves.
SQLITE_HOLDER = """
import os, select, sqlite3, sys

path, mode, touching = sys.argv[1:]
connection = sqlite3.connect(path, isolation_level=None)
connection.execute("BEGIN " + mode)
print("held", flush=True)
while not select.select([sys.stdin], [], [], 0.02)[0]:
    if touching == "True":
        os.utime(path)
connection.execute("COMMIT")
print("let go", flush=True)
"""

# Another process holding the lock on the journal file, as an appender of this system does while it appends;
# "touching" as above.
JOURNAL_FILE_HOLDER = """
import fcntl, os, select, sys

path, touching = sys.argv[1:]
with open(path, "rb") as journal:
    fcntl.flock(journal, fcntl.LOCK_EX)
    print("held", flush=True)
    while not select.select([sys.stdin], [], [], 0.02)[0]:
        if touching == "True":
            os.utime(path)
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
    def __init__(self, children, path, mode="IMMEDIATE", touching=False):
        super().__init__(children, SQLITE_HOLDER, path, mode, touching)


class JournalFileHolder(HolderProcess):
    def __init__(self, children, path, touching=False):
        super().__init__(children, JOURNAL_FILE_HOLDER, path, touching)


class JournalHolder:
    """Another program sharing the journal holds its lock link, which this system's appenders take too;
    "touching" as above, from a thread of this process."""

    def __init__(self, children, path, touching=False):
        self.link = f"{path}.lock"
        os.symlink(os.path.basename(path), self.link)
        self.done = threading.Event()
        self.toucher = threading.Thread(target=self.touch, args=(path,)) if touching else None
        if self.toucher:
            self.toucher.start()

    def touch(self, path):
        while not self.done.wait(0.02):
            os.utime(path)

    def let_go(self):
        self.done.set()
        if self.toucher:
            self.toucher.join()
        os.remove(self.link)


STORAGES = {
    "sqlite3": (lambda path: SQLite3Storage(str(path)), SQLiteHolder, "study.db"),
    "journal": (lambda path: JournalFileStorage(str(path)), JournalHolder, "study.log"),
}
R, F, C = TrialState.RUNNING, TrialState.FAIL, TrialState.COMPLETE
ENDED = "the wait for a lock was interrupted by SIGINT"
STALLED = ENDED + " and given up once nothing was written for a second, the lock still held"


def outcome(worker, call):
    """What the worker said once its call raised KeyboardInterrupt, a line each. A call stores within the wait's
    few seconds after Ctrl-C or gives up; one still waiting after half a minute (its budget is a minute) does not
    end on Ctrl-C."""
    try:
        output, errors = worker.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} still waited 30 s after Ctrl-C")
    said = output.decode().splitlines()
    assert said[:1] == ["KeyboardInterrupt"], errors.decode()
    return said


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
    assert line(worker) == "waiting", worker.stderr.read().decode()
    return worker, holder


# Ctrl-C in a call waiting for a lock that another program keeps (each waits up to a minute) raises
# KeyboardInterrupt, with nothing of the call written: the trial stays running, as a worker's that was ended.
# The storage's error is a note of the KeyboardInterrupt, which says how the wait ended and names the value
# that tell did not store. In optimize the trial is then told failed when the lock is let go at once, and
# left running when it is not.
@pytest.mark.parametrize("kind", sorted(STORAGES))
@pytest.mark.parametrize(
    ("call", "let_go_at_once", "states", "params", "notes"),
    [
        ("ask", False, [], None, [ENDED]),
        ("suggest_float", False, [R], set(), [ENDED]),
        ("tell", False, [R], {"x"}, [STALLED, "; the value 0.5 of trial 0 was not stored"]),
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
        worker.send_signal(signal.SIGINT)
        if let_go_at_once:
            holder.let_go()
        said = outcome(worker, call)
        assert all(any(part in note for note in said[1:]) for part in notes), said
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


# Ctrl-C in a call storing something (a user's tell, optimize's tell of a finished trial, add_trial,
# enqueue_trial) while another process holds the lock: the wait goes on while the lock moves (the holder
# changes the file, as writers taking the lock in turn do), so that the store lands once the lock is let go,
# here 1.5 s after Ctrl-C, and the call then raises KeyboardInterrupt, its note saying what was stored. A
# holder that keeps the lock and writes nothing has the call give up a second after Ctrl-C, nothing stored,
# its note saying so and naming the error's kind, also when Ctrl-C is pressed three times; one that keeps
# the lock moving for ever has it give up after a few seconds. SQLite's EXCLUSIVE holder keeps the tell from
# reading the trial at all, before its write.
HOLDERS = {
    "sqlite3_write_lock": ("sqlite3", SQLiteHolder),
    "sqlite3_exclusive": ("sqlite3", lambda *args, **kw: SQLiteHolder(*args, mode="EXCLUSIVE", **kw)),
    "journal_file_lock": ("journal", JournalFileHolder),
    "journal_lock_link": ("journal", JournalHolder),
}
STORING_CALLS = {
    # call: (the stored trial's state and values, the note once stored, what the note says when it is not)
    "tell": (
        (C, [0.5]),
        "Trial 0 was stored as COMPLETE before the call stopped",
        "the value 0.5 of trial 0 was not stored",
    ),
    "optimize_tell": (
        (C, [0.5]),
        "Trial 0 was stored as COMPLETE before the call stopped",
        "the value 0.5 of trial 0 was not stored",
    ),
    "add_trial": ((C, [0.5]), "The trial was added before the call stopped", "the trial was not added"),
    "enqueue_trial": (
        (TrialState.WAITING, None),
        "The trial was queued before the call stopped",
        "the trial was not queued",
    ),
}
KIND_OF_ERROR = {
    "tell": "RuntimeError: Failed to tell: ",
    "optimize_tell": "RuntimeError: Failed to tell: ",
    "add_trial": "StorageInternalError: ",
    "enqueue_trial": "StorageInternalError: ",
}
CASES = [
    (holder, call, shape)
    for holder in HOLDERS
    for call in STORING_CALLS
    for shape in ("moving_then_let_go", "kept_still")
    if holder == "sqlite3_write_lock" or holder == "journal_file_lock" or call == "tell"
] + [
    ("sqlite3_write_lock", "tell", "kept_still_three_ctrl_c"),
    ("journal_file_lock", "add_trial", "kept_still_three_ctrl_c"),
    ("sqlite3_write_lock", "tell", "kept_moving"),
    ("journal_file_lock", "tell", "kept_moving"),
]


@pytest.mark.parametrize(("holder", "call", "shape"), CASES)
def test_ctrl_c_in_a_storing_call_stores_what_a_moving_lock_lets_it_store(tmp_path, holder, call, shape):
    kind, holder_class = HOLDERS[holder]
    make_storage, _, name = STORAGES[kind]
    path = tmp_path / name
    create_study(study_name="s", storage=make_storage(path))
    touching = shape != "kept_still" and shape != "kept_still_three_ctrl_c"
    with ChildProcesses() as children:
        worker, held = start_waiting(
            children, kind, path, call, "python_handler", lambda c, p: holder_class(c, p, touching=touching)
        )
        for _ in range(3 if shape == "kept_still_three_ctrl_c" else 1):
            worker.send_signal(signal.SIGINT)
        if shape == "moving_then_let_go":
            # Past the second after which a wait that sees no progress gives up.
            time.sleep(1.5)
            held.let_go()
        said = outcome(worker, call)
        if shape != "moving_then_let_go":
            held.let_go()
    trials = load_study(study_name="s", storage=make_storage(path)).trials
    stored, stored_note, unstored_note = STORING_CALLS[call]
    told = [(trial.state, trial.values) for trial in trials if trial.state != R]
    notes = said[1:]
    if shape == "moving_then_let_go":
        assert (told, notes) == ([stored], [stored_note]), said
        return
    assert told == [], said
    assert len(notes) == 1 and notes[0].startswith("While the call waited for a lock: " + KIND_OF_ERROR[call]), said
    given_up = STALLED if shape != "kept_moving" else ENDED + " and given up 6 s later, the lock still going to others"
    assert given_up in notes[0] and unstored_note in notes[0], said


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
