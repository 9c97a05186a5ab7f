"""What other programs do to a journal file that several worker processes share: reach it through a
second name (a symbolic or hard link, as with a linked data folder), rotate it away under them, or write it
as earlier builds did."""

import json
import os
import shutil
import subprocess
import sys

import pytest
from child_processes import ChildProcesses
from conftest import TESTS
from corvane import JournalFileStorage, RandomSampler, TrialState, create_study, load_study

# Each worker is a fresh interpreter that opens the journal through the name it is given. Every trial sets
# two user attributes and tells a value made of the worker and its count, so that a trial that lost a write
# of its own worker, or holds another's, shows.
LINKED_WORKER = """
import sys, corvane
path, worker, n_trials = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
study = corvane.create_study(study_name="linked", storage=corvane.JournalFileStorage(path), load_if_exists=True,
                             sampler=corvane.RandomSampler(seed=worker))
count = 0


def objective(trial):
    global count
    trial.suggest_float("x", -1.0, 1.0)
    trial.set_user_attr("worker", str(worker))
    trial.set_user_attr("i", str(count))
    count += 1
    return worker * 1000.0 + count - 1


study.optimize(objective, n_trials=n_trials)
"""

WORKERS, TRIALS_EACH = 8, 100


def same_name(path):
    return path


def symbolic_link(path):
    link = path.with_name("linked.log")
    link.symlink_to(path)
    return link


def hard_link(path):
    link = path.with_name("linked.log")
    os.link(path, link)
    return link


# Each name has its own lock link, so only a lock on the file itself keeps appends through the two apart;
# and each worker must read its own records back from where they landed.
@pytest.mark.parametrize("second_name", [same_name, symbolic_link, hard_link])
def test_workers_on_two_names_of_one_journal_keep_every_write(tmp_path, second_name):
    path = tmp_path / "journal.log"
    path.write_bytes(b"")
    names = [path, second_name(path)]
    with ChildProcesses() as children:
        workers = [
            children.start(
                [sys.executable, "-c", LINKED_WORKER, str(names[k % 2]), str(k), str(TRIALS_EACH)],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            for k in range(WORKERS)
        ]
        failures = [output.decode() for output, _ in (w.communicate(timeout=300) for w in workers) if output]
    assert [w.returncode for w in workers] == [0] * WORKERS, failures

    trials = load_study("linked", JournalFileStorage(str(path))).trials
    assert [t.number for t in trials] == list(range(WORKERS * TRIALS_EACH))
    assert {t.state for t in trials} == {TrialState.COMPLETE}
    told = [(int(t.user_attrs["worker"]), int(t.user_attrs["i"])) for t in trials]
    assert sorted(told) == [(w, i) for w in range(WORKERS) for i in range(TRIALS_EACH)]
    assert all(t.value == w * 1000.0 + i for t, (w, i) in zip(trials, told))
    assert all(set(t.params) == {"x"} for t in trials)


# A worker that has run trials waits for a line on its input, then asks twice: the refusal must last.
ROTATED_WORKER = """
import sys, corvane
study = corvane.create_study(study_name="s", storage=corvane.JournalFileStorage(sys.argv[1]),
                             sampler=corvane.RandomSampler(seed=0))
study.optimize(lambda trial: trial.suggest_float("x", 0.0, 1.0), n_trials=3)
print("ready", flush=True)
sys.stdin.readline()
for _ in range(2):
    try:
        print("asked", study.ask().number, flush=True)
    except Exception as error:
        print(type(error).__name__, error, flush=True)
"""


def another_writer(path, at_least):
    """A program that starts on the file after the rotation and writes past what the worker had read."""
    study = create_study(study_name="another", storage=JournalFileStorage(str(path)), sampler=RandomSampler(seed=1))
    while path.stat().st_size <= at_least:
        study.optimize(lambda trial: trial.suggest_float("y", 0.0, 1.0), n_trials=1)


def copytruncate(path):
    subprocess.run(["cp", str(path), f"{path}.1"], check=True)
    subprocess.run(["truncate", "-s", "0", str(path)], check=True)


def rename_and_create(path):
    subprocess.run(["mv", str(path), f"{path}.1"], check=True)
    subprocess.run(["touch", str(path)], check=True)


def then_another_writer(rotate):
    def rotate_and_write(path):
        read = path.stat().st_size
        rotate(path)
        another_writer(path, read)

    return rotate_and_write


# logrotate's copytruncate, or a rename and a new file at the path: the worker's next ask must fail naming
# the path, not append an orphan trial to the new file and hand back its previous, finished trial.
@pytest.mark.parametrize(
    "rotate",
    [copytruncate, then_another_writer(copytruncate), rename_and_create, then_another_writer(rename_and_create)],
    ids=[
        "copytruncate",
        "copytruncate_then_another_writer",
        "rename_and_create",
        "rename_and_create_then_another_writer",
    ],
)
def test_a_journal_rotated_under_a_worker_fails_its_next_ask_and_gets_nothing(tmp_path, rotate):
    path = tmp_path / "journal.log"
    with ChildProcesses() as children:
        worker = children.start(
            [sys.executable, "-c", ROTATED_WORKER, str(path)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert worker.stdout.readline() == "ready\n", worker.stderr.read()
        rotate(path)
        before = path.read_bytes()
        output, errors = worker.communicate("go\n", timeout=60)
    assert worker.returncode == 0, errors
    expected = (
        f'StorageInternalError storage internal error: The journal "{path}" was cut or replaced since this '
        "process read it ("
    )
    lines = output.splitlines()
    assert len(lines) == 2 and all(line.startswith(expected) for line in lines), output
    assert "open the storage again to use the file as it is now" in lines[0]
    assert path.read_bytes() == before


# Journals that earlier builds wrote, each with one trial that a runner went on writing after an operator put
# it back (and, in two, another worker started it again): data/superseded_runs/README.md tells how. A file
# means what its records say, applied by trial id in the file's order, to every program that reads it; the
# .expected files hold how the earlier builds read them.
SUPERSEDED_RUNS = TESTS / "data" / "superseded_runs"


@pytest.mark.parametrize("name", ["allB_restarted", "allB_putback", "R_runner_new_restart"])
def test_a_journal_of_earlier_builds_with_a_superseded_run_reads_as_they_read_it(tmp_path, name):
    path = tmp_path / "journal.log"
    shutil.copyfile(SUPERSEDED_RUNS / f"{name}.jsonl", path)
    written = path.read_bytes()
    study = load_study(study_name="s", storage=JournalFileStorage(str(path)))
    read = [
        dict(
            inter={str(step): value for step, value in t.intermediate_values.items()},
            n=t.number,
            params=dict(t.params),
            state=t.state.name,
            user_attrs=dict(t.user_attrs),
            values=t.values,
        )
        for t in study.trials
    ]
    assert read == json.loads((SUPERSEDED_RUNS / f"{name}.expected").read_text())
    assert path.read_bytes() == written  # a reader appends nothing
