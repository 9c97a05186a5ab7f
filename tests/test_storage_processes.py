"""Several processes on one SQLite file, one journal file, one SQLite queue and one directory queue."""

import subprocess
import sys

import pytest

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
    workers = [
        subprocess.Popen([sys.executable, "-c", WORKER, *map(str, args[:4]), str(seed), str(args[4])],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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
    study = create_study(study_name="shared", storage=SQLite3Storage(str(path)), trial_queue=QUEUES[queue_kind](queue_path),
                         sampler=RandomSampler(seed=0))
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
    run = subprocess.run([sys.executable, "-c", FIRST_WRITE, str(journal)], capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode()
    assert run.stdout.decode() == (
        f'storage internal error: Failed to acquire the journal lock: "{lock}" exists but is not a symbolic link, '
        "so no append can take it; remove it if no program needs it\n"
    )
    assert contents(lock) == before
    assert journal.read_bytes() == b""
