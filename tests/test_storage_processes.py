"""Several processes on one SQLite file, one journal file, one SQLite queue and one directory queue."""

import random
import signal
import subprocess
import sys
import time

import pytest
from child_processes import ChildProcesses
from corvane import (
    DirectoryTrialQueue,
    JournalFileStorage,
    RandomSampler,
    SQLite3Storage,
    SQLite3TrialQueue,
    TrialState,
    create_study,
    load_study,
)

# Each worker is a fresh interpreter that opens the files itself.
WORKER = """
import os, sys
import corvane

kind, path, queue_kind, queue_path, seed, n_trials = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
queue = None
if queue_kind == "sqlite3":
    queue = corvane.SQLite3TrialQueue(queue_path, "shared")
elif queue_kind == "directory":
    queue = corvane.DirectoryTrialQueue(queue_path)


def objective(trial):
    x = trial.suggest_float("x", 0, 1000)
    trial.set_user_attr("pid", str(os.getpid()))
    return x


study = corvane.create_study(study_name="shared", storage=storage, load_if_exists=True, trial_queue=queue,
                             sampler=corvane.RandomSampler(seed=int(seed)))
study.optimize(objective, n_trials=int(n_trials))
"""


def run_workers(n, *args):
    with ChildProcesses() as children:
        workers = [
            children.start(
                [sys.executable, "-c", WORKER, *map(str, args[:4]), str(seed), str(args[4])],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            for seed in range(n)
        ]
        for worker in workers:
            output, _ = worker.communicate(timeout=120)
            assert worker.returncode == 0, output.decode()


STORAGES = {
    "sqlite3": lambda path: SQLite3Storage(str(path)),
    "journal": lambda path: JournalFileStorage(str(path)),
}


@pytest.mark.parametrize("kind", sorted(STORAGES))
def test_four_processes_create_or_load_one_study_and_number_its_trials_once(tmp_path, kind):
    path = tmp_path / "study"
    run_workers(4, kind, path, "none", "", 50)
    trials = load_study("shared", STORAGES[kind](path)).trials
    assert [t.number for t in trials] == list(range(200))
    assert len({t._trial_id for t in trials}) == 200
    assert {t.state for t in trials} == {TrialState.COMPLETE}
    assert len({t.user_attrs["pid"] for t in trials}) == 4


QUEUES = {
    "sqlite3": lambda path: SQLite3TrialQueue(str(path), "shared"),
    "directory": lambda path: DirectoryTrialQueue(str(path)),
}


@pytest.mark.parametrize("queue_kind", sorted(QUEUES))
def test_four_processes_drain_one_queue_running_each_trial_once(tmp_path, queue_kind):
    path, queue_path = tmp_path / "study.db", tmp_path / "queue"
    study = create_study(
        study_name="shared",
        storage=SQLite3Storage(str(path)),
        trial_queue=QUEUES[queue_kind](queue_path),
        sampler=RandomSampler(seed=0),
    )
    for i in range(100):
        study.enqueue_trial({"x": float(i)})
    # 25 asks each: as many as there are queued trials, so that every ask takes one and none is created.
    run_workers(4, "sqlite3", path, queue_kind, queue_path, 25)
    trials = load_study("shared", SQLite3Storage(str(path))).trials
    assert [(t.number, t.state, t.value) for t in trials] == [(i, TrialState.COMPLETE, float(i)) for i in range(100)]
    assert QUEUES[queue_kind](queue_path).dequeue() is None


# A child interpreter makes the first write, so that a wait that never ends fails the test instead of
# holding the suite.
FIRST_WRITE = """
import sys, corvane
storage = corvane.JournalFileStorage(sys.argv[1])
try:
    corvane.create_study(study_name="s", storage=storage)
except corvane.exceptions.StorageInternalError as error:
    print(error)
"""


def make_file(path):
    path.write_text("notes")


def make_folder(path):
    path.mkdir()
    (path / "kept").write_text("x")


def contents(path):
    return path.read_text() if path.is_file() else {entry.name: entry.read_text() for entry in path.iterdir()}


# Something other than a link at the lock path was left by a person or a tool: no writer may wait on it
# for ever, nor remove it.
@pytest.mark.parametrize("make", [make_file, make_folder], ids=["file", "folder"])
def test_anything_but_a_link_at_the_journal_lock_path_fails_writes_at_once_and_stays(tmp_path, make):
    journal, lock = tmp_path / "j.log", tmp_path / "j.log.lock"
    make(lock)
    before = contents(lock)
    with ChildProcesses() as children:
        run = children.start(
            [sys.executable, "-c", FIRST_WRITE, str(journal)], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        output, errors = run.communicate(timeout=60)
    assert run.returncode == 0, errors.decode()
    assert output.decode() == (
        f'storage internal error: Failed to acquire the journal lock: "{lock}" exists but is not a symbolic link, '
        "so no append can take it; remove it if no program needs it\n"
    )
    assert contents(lock) == before
    assert journal.read_bytes() == b""


# Runs queued trials until the queue gives out, noting each trial it starts in the log before it runs it
# and printing each one it finished.
KILLED_WORKER = """
import os, sys, corvane
path, queue_kind, queue_path, n_queued, log = sys.argv[1:]
queue = (corvane.SQLite3TrialQueue(queue_path, "shared") if queue_kind == "sqlite3"
         else corvane.DirectoryTrialQueue(queue_path))
study = corvane.load_study(study_name="shared", storage=corvane.SQLite3Storage(path), trial_queue=queue,
                           sampler=corvane.RandomSampler(seed=0))
started = os.open(log, os.O_WRONLY | os.O_APPEND)
while True:
    trial = study.ask()
    os.write(started, b"%d\\n" % trial.number)
    if trial.number >= int(n_queued):  # the queue ran dry, so ask made a new trial
        study.tell(trial.number, state=corvane.TrialState.FAIL)
        break
    study.tell(trial.number, trial.suggest_float("x", 0, 1000))
    print(trial.number, flush=True)
"""


# A worker killed between taking an id from the queue and recording its trial as running leaves that
# trial waiting and in no queue; one killed while it runs a trial leaves it running. Either way each
# killed worker leaves at most the one trial it held, and no queued trial ever starts twice.
@pytest.mark.parametrize("queue_kind", sorted(QUEUES))
def test_workers_killed_at_random_points_leave_at_most_their_own_trial_unfinished(tmp_path, queue_kind):
    n_queued, rounds, n_workers = 40, 5, 3
    rng = random.Random(7)
    path, queue_path, log = tmp_path / "study.db", tmp_path / "queue", tmp_path / "started"
    log.touch()
    study = create_study(
        study_name="shared", storage=SQLite3Storage(str(path)), trial_queue=QUEUES[queue_kind](queue_path)
    )
    for i in range(n_queued):
        study.enqueue_trial({"x": float(i)})
    command = [sys.executable, "-c", KILLED_WORKER, str(path), queue_kind, str(queue_path), str(n_queued), str(log)]
    kills = 0
    with ChildProcesses() as children:
        for _ in range(rounds):
            workers = [
                children.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(n_workers)
            ]
            for worker in workers:
                # Each is killed after a few finished trials and a random pause of up to a few trials' length,
                # so that the kills land anywhere in a trial.
                for _ in range(rng.randrange(3)):
                    worker.stdout.readline()
                time.sleep(rng.uniform(0, 0.01))
                worker.send_signal(signal.SIGKILL)
            for worker in workers:
                _, errors = worker.communicate(timeout=60)
                assert worker.returncode in (0, -signal.SIGKILL), errors.decode()
                kills += worker.returncode == -signal.SIGKILL
        last = children.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, errors = last.communicate(timeout=120)
        assert last.returncode == 0, errors.decode()

    started = [int(line) for line in log.read_text().split()]
    queued_starts = [n for n in started if n < n_queued]
    assert len(queued_starts) == len(set(queued_starts))
    trials = load_study("shared", SQLite3Storage(str(path))).trials
    assert [t.number for t in trials[:n_queued]] == list(range(n_queued))
    for t in trials[:n_queued]:
        assert t.state in (TrialState.COMPLETE, TrialState.RUNNING, TrialState.WAITING)
        if t.state == TrialState.COMPLETE:
            assert t.value == float(t.number)
    unfinished = [t for t in trials if t.state in (TrialState.RUNNING, TrialState.WAITING)]
    assert len(unfinished) <= kills
    assert QUEUES[queue_kind](queue_path).dequeue() is None


# A worker that asks a trial and stalls until it reads a line; then it writes into the trial and tells it,
# printing the error it gets instead, if any.
STALLED_WORKER = """
import sys, corvane
path, = sys.argv[1:]
study = corvane.load_study(study_name="shared", storage=corvane.SQLite3Storage(path))
trial = study.ask()
trial.suggest_float("x", 0, 1000)
print(trial._trial_id, flush=True)
sys.stdin.readline()
try:
    trial.set_user_attr("by", "stalled")
    study.tell(trial.number, 1.0)
    print("told", flush=True)
except Exception as error:
    print(type(error).__name__, error, flush=True)
"""

# The operator: puts a trial the file shows running back to waiting and queues it for the workers.
OPERATOR = """
import sys, corvane
path, queue_path, trial_id = sys.argv[1:]
storage = corvane.SQLite3Storage(path)
storage.set_trial_state_values(int(trial_id), corvane.TrialState.WAITING)
corvane.SQLite3TrialQueue(queue_path, "shared").enqueue(int(trial_id))
"""

# A worker that read the study while the trial ran elsewhere, then runs what the queue gives it, pausing
# in the middle of the objective until it reads a line.
QUEUE_WORKER = """
import sys, corvane
path, queue_path = sys.argv[1:]
study = corvane.load_study(study_name="shared", storage=corvane.SQLite3Storage(path),
                           trial_queue=corvane.SQLite3TrialQueue(queue_path, "shared"))
assert [t.state for t in study.trials] == [corvane.TrialState.RUNNING]
print("read", flush=True)
sys.stdin.readline()


def objective(trial):
    trial.set_user_attr("by", "queue worker")
    print("running", trial._trial_id, flush=True)
    sys.stdin.readline()
    return trial.suggest_float("x", 0, 1000) + 1000


study.optimize(objective, n_trials=1)
"""


# An operator puts a stalled worker's trial back to waiting and queues it; a worker that had read the
# study while the trial ran takes it from the queue and runs it to the end. The stalled worker, going on
# while the queue worker runs the trial, can no longer write into it: its run is over.
def test_a_trial_put_back_and_queued_is_run_by_the_worker_that_takes_it_and_refused_to_the_one_before(tmp_path):
    path, queue_path = str(tmp_path / "study.db"), str(tmp_path / "queue.db")
    create_study(study_name="shared", storage=SQLite3Storage(path))
    with ChildProcesses() as children:
        stalled = children.start(
            [sys.executable, "-c", STALLED_WORKER, path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        trial_id = int(stalled.stdout.readline())
        worker = children.start(
            [sys.executable, "-c", QUEUE_WORKER, path, queue_path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        assert worker.stdout.readline() == b"read\n", worker.stderr.read().decode()
        operator = children.start(
            [sys.executable, "-c", OPERATOR, path, queue_path, str(trial_id)], stderr=subprocess.PIPE
        )
        _, errors = operator.communicate(timeout=60)
        assert operator.returncode == 0, errors.decode()
        worker.stdin.write(b"go\n")
        worker.stdin.flush()
        assert worker.stdout.readline() == f"running {trial_id}\n".encode(), worker.stderr.read().decode()
        output, errors = stalled.communicate(b"go\n", timeout=60)
        assert stalled.returncode == 0, errors.decode()
        _, errors = worker.communicate(b"go\n", timeout=60)
        assert worker.returncode == 0, errors.decode()
    assert output.decode().startswith(
        f"RuntimeError Failed to set user attr: TrialNotFound: Trial {trial_id} (number 0 of study_id="
    ), output.decode()
    assert "was put back and started again elsewhere after this process started it" in output.decode()
    trials = load_study("shared", SQLite3Storage(path)).trials
    assert [(t._trial_id, t.state, t.user_attrs) for t in trials] == [
        (trial_id, TrialState.COMPLETE, {"by": "queue worker"})
    ]
    assert trials[0].value == trials[0].params["x"] + 1000
    assert SQLite3TrialQueue(queue_path, "shared").dequeue() is None


# One process puts its own running trial back to waiting and starts it again: the trial is still its own.
def test_a_trial_put_back_and_started_again_in_one_process_is_written_and_told(tmp_path):
    storage = SQLite3Storage(str(tmp_path / "study.db"))
    study = create_study(storage=storage)
    trial = study.ask()
    for state in (TrialState.WAITING, TrialState.RUNNING):
        storage.set_trial_state_values(trial._trial_id, state)
    trial.set_user_attr("k", "v")
    study.tell(trial.number, 2.0)
    assert [(t.state, t.value, t.user_attrs) for t in study.trials] == [(TrialState.COMPLETE, 2.0, {"k": "v"})]
