"""Trials put back and run again, as operators and other programs do it to a study that worker processes
share, on every storage: which process may still write a trial once it was put back to waiting, or put back
and started again elsewhere.

The rule the table checks: a process that started a trial's run writes that trial only while it is still
running under that run; once it is put back, or put back and started again by another process, that
process's writes are refused, saying so. Every other write acts on the trial by id as the store holds it
then: a process that only read the trial while it ran puts it back, fails it, or starts it when it waits.

Each role (a worker, the operator) is a child interpreter of its own on a file, driven one step at a time
(trial_run_actors.py); a worker dies by SIGKILL. In memory, the roles share one process and one storage,
and a worker that dies is one whose objects are dropped."""

import functools
import json
import select
import shutil
import signal
import sqlite3
import subprocess
import sys

import pytest
from child_processes import ChildProcesses
from conftest import TESTS
from corvane import SQLite3TrialQueue
from foreign_files import append_lines, run_sql

FILES = ["sqlite", "journal", "backend"]
SQLITE_FILES = ["sqlite", "backend"]  # a user's backend here keeps the study in an SQLite file
EVERY = [*FILES, "memory"]


class Cast:
    """The roles of one shape over one kind of storage; cast("w") is the role named w."""

    def __init__(self, children, kind, tmp_path):
        self.children = children
        self.kind = kind
        self.path = str(tmp_path / ("study.log" if kind == "journal" else "study.db"))
        self.queue_path = str(tmp_path / "queue.db")
        self.processes = {}

    def __call__(self, name):
        return Role(self, name)

    def process(self, name):
        key = "memory" if self.kind == "memory" else name
        if key not in self.processes:
            self.processes[key] = self.children.start(
                [sys.executable, str(TESTS / "trial_run_actors.py"), self.kind, self.path, self.queue_path],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
        return self.processes[key]

    def send(self, name, role, code):
        process = self.process(name)
        process.stdin.write(json.dumps([role, code]).encode() + b"\n")
        process.stdin.flush()
        # Generous: a step takes milliseconds, and one that waits for ever must fail the test, not hold it.
        ready, _, _ = select.select([process.stdout], [], [], 60)
        line = process.stdout.readline() if ready else b""
        if not line:
            process.kill()
            pytest.fail(f"{name} gave no answer to {code!r}: {process.stderr.read().decode()}")
        return json.loads(line)

    def kill(self, name):
        """The role's worker dies: by SIGKILL on a file, by dropping its objects in memory."""
        if self.kind == "memory":
            self.send(name, "forget", name)
        else:
            process = self.processes.pop(name)
            process.send_signal(signal.SIGKILL)
            process.wait(timeout=60)

    def stored(self):
        """The study's trials as a storage opened afresh reads them."""
        return self("reader").run("stored()")


class Role:
    """One role of a cast: a worker, an operator, a reader."""

    def __init__(self, cast, name):
        self.cast, self.name = cast, name

    def step(self, code):
        return self.cast.send(self.name, self.name, code)

    def run(self, code):
        """Runs the step, which must succeed; an expression's value."""
        outcome, value = self.step(code)
        assert outcome == "ok", f"{self.name}: {code}: {value}"
        return value

    def kill(self):
        self.cast.kill(self.name)


def setup(cast):
    """The study's id."""
    return cast("operator").run("corvane.create_study(study_name='s', storage=storage)._study_id")


def run_by(role, number=0, params=("x",)):
    """A trial `role` ran to its end: its objective's attribute, and x for its value."""
    return dict(number=number, state="COMPLETE", by=role, params=list(params), value_is_x=True, intermediate=[])


def shown(trial):
    return dict(
        number=trial["number"],
        state=trial["state"],
        by=trial["user_attrs"].get("by"),
        params=sorted(trial["params"]),
        value_is_x=trial["values"] == [trial["params"].get("x")],
        intermediate=trial["intermediate_values"],
    )


def expect_stored(cast, *trials):
    assert [shown(t) for t in cast.stored()] == list(trials)


def queue_is_empty(cast):
    return cast("reader").run("queue.dequeue()") is None


# The writes of a trial's runner, each through the way it comes, with what a refusal raises there: the
# trial's own (a RuntimeError whose message says why), or the storage's method (a KeyError whose text is
# fixed, and whose note says why).
RUNNER_WRITES = {
    "trial.set_user_attr('by', role)": "RuntimeError: Failed to set user attr: TrialNotFound: ",
    "trial.suggest_float('y', 0, 1)": "RuntimeError: Failed to suggest float: TrialNotFound: ",
    "storage.set_trial_intermediate_value(trial._trial_id, 1, 0.5)": "KeyError: 'Trial not found'\n",
    "storage.set_trial_user_attrs(trial._trial_id, {'by': role})": "KeyError: 'Trial not found'\n",
    "storage.set_trial_state_values(trial._trial_id, TrialState.FAIL)": "KeyError: 'Trial not found'\n",
    "study.tell(trial.number, 0.5)": "RuntimeError: Failed to tell: TrialNotFound: ",
}


def refused_runner_writes(runner):
    """Tries every write of the runner's trial, each of which must be refused; their texts by write, notes
    included."""
    outcomes = {code: runner.step(code) for code in RUNNER_WRITES}
    accepted = [code for code, (outcome, _) in outcomes.items() if outcome == "ok"]
    assert not accepted, f"{runner.name}'s writes were accepted: {accepted}"
    texts = {code: text for code, (_, text) in outcomes.items()}
    assert [text.split("\n")[0] for code, text in texts.items() if code.startswith("storage.")] == [
        "KeyError: 'Trial not found'"
    ] * 3
    return texts


# ---- The shapes ----


def taken_from_the_queue_after_two_dead_runs(cast):
    """A worker read the study while the trial ran; two workers died running it, and an operator put it
    back and queued it after each. The worker's optimize takes it from the queue and runs it."""
    setup(cast)
    worker = cast("w")
    trial_id = cast("r1").run("start()")
    assert worker.run("[t.state.name for t in load().trials]") == ["RUNNING"]
    cast("r1").kill()
    cast("operator").run(f"put_back({trial_id})")
    assert cast("r2").run("start()") == trial_id
    cast("r2").kill()
    cast("operator 2").run(f"put_back({trial_id})")  # one operator that puts it back twice: further down
    worker.run("load().optimize(objective, n_trials=1)")
    expect_stored(cast, run_by("w"))
    assert queue_is_empty(cast)


def reset_by_another_program(cast, by_hand):
    """Another program puts a dead worker's trial back (SQL: waiting, with no start, as an enqueued trial
    is; a journal: its own record) and queues it. A worker that read the study while the trial ran takes
    it from the queue, or starts it by hand through its storage and tells it."""
    study_id = setup(cast)
    worker = cast("w")
    trial_id = cast("r1").run("start()")
    worker.run("study = load()")
    assert worker.run("[t.state.name for t in study.trials]") == ["RUNNING"]
    cast("r1").kill()
    if cast.kind == "journal":
        append_lines(cast.path, {"op_code": 6, "trial_id": trial_id, "state": 4, "values": None})
    else:
        run_sql(
            cast.path,
            f"UPDATE trials SET state = 'WAITING', datetime_start = NULL WHERE trial_id = {trial_id} "
            f"AND study_id = {study_id}",
        )
    SQLite3TrialQueue(cast.queue_path, "s").enqueue(trial_id)
    if by_hand:
        worker.run(f"storage.set_trial_state_values({trial_id}, TrialState.RUNNING)")
        worker.run(f"storage.set_trial_user_attrs({trial_id}, {{'by': role}})")
        worker.run("study.tell(0, study.trials[0].params['x'])")
    else:
        worker.run("study.optimize(objective, n_trials=1)")
        assert queue_is_empty(cast)
    expect_stored(cast, run_by("w"))


def put_back_again_by_one_operator(cast, fail):
    """The operator's storage object puts a dead worker's trial back; another worker starts it and dies;
    the same object puts it back again (and a third worker runs it), or fails it as the README's recipe
    for trials left running does."""
    setup(cast)
    operator = cast("operator")
    trial_id = cast("r1").run("start()")
    cast("r1").kill()
    operator.run("study = load()")
    operator.run(f"put_back({trial_id})")
    assert cast("r2").run("start()") == trial_id
    cast("r2").kill()
    if fail:
        operator.run(
            "for t in study.get_trials(states=(TrialState.RUNNING,)):\n    study.tell(t.number, state=TrialState.FAIL)"
        )
        assert [(t["state"], t["values"]) for t in cast.stored()] == [("FAIL", None)]
    else:
        operator.run(f"put_back({trial_id})")
        assert [t["state"] for t in cast.stored()] == ["WAITING"]
        cast("r3").run("load().optimize(objective, n_trials=1)")
        expect_stored(cast, run_by("r3"))


def runner_alive_when_put_back(cast, started_again):
    """The trial's runner lives on while the operator puts the trial back and, in the shape reported,
    another worker starts it. Every write of the first runner is refused, saying why, and leaves nothing;
    the trial's next run writes and tells."""
    study_id = setup(cast)
    runner = cast("r1")
    trial_id = runner.run("start()")
    cast("operator").run(f"put_back({trial_id})")
    if started_again:
        assert cast("r2").run("start()") == trial_id
        cast("r2").run("trial.set_user_attr('by', role)")
    how = "and started again elsewhere" if started_again else "to waiting"
    said = f"Trial {trial_id} (number 0 of study_id={study_id}) was put back {how} after this process started it"
    for code, text in refused_runner_writes(runner).items():
        assert text.startswith(RUNNER_WRITES[code]) and said in text, (code, text)
    if started_again:
        cast("r2").run("study.tell(trial.number, x)")
    else:
        assert [(t["state"], t["user_attrs"]) for t in cast.stored()] == [("WAITING", {})]
        cast("r2").run("load().optimize(objective, n_trials=1)")
    expect_stored(cast, run_by("r2"))


def put_back_once(cast, by_itself):
    """A dead worker's trial put back once and run by another worker; or one worker that puts its own
    trial back and runs it again."""
    setup(cast)
    trial_id = cast("r1").run("start()")
    if by_itself:
        cast("r1").run(f"put_back({trial_id})")
        cast("r1").run("study.optimize(objective, n_trials=1)")
    else:
        cast("r1").kill()
        cast("operator").run(f"put_back({trial_id})")
        cast("r2").run("load().optimize(objective, n_trials=1)")
    expect_stored(cast, run_by("r1" if by_itself else "r2"))
    assert queue_is_empty(cast)


def sqlite_backup(source, target):
    with sqlite3.connect(source) as src, sqlite3.connect(target) as dst:
        src.backup(dst)


COPY = "storage_at(KIND, PATH + '.copy')"
PUT_BACK_FROM_COPIES = {
    # name: (copy the study, put it back from the copy), each a step of the operator or of another program
    "copy_study": (
        f"corvane.copy_study(from_study_name='s', from_storage=storage, to_storage={COPY})",
        f"storage.delete_study(load()._study_id); "
        f"corvane.copy_study(from_study_name='s', from_storage={COPY}, to_storage=storage)",
    ),
    "backup_api": (
        lambda path: sqlite_backup(path, path + ".copy"),
        lambda path: sqlite_backup(path + ".copy", path),
    ),
    "cp": (
        lambda path: shutil.copyfile(path, path + ".copy"),
        lambda path: shutil.copyfile(path + ".copy", path),
    ),
    # No copy: the study is deleted and made again, and a worker runs its first trial.
    "made_again": (
        None,
        "storage.delete_study(load()._study_id); corvane.create_study(study_name='s', storage=storage)",
    ),
}


def by_operator_or_program(cast, step):
    if isinstance(step, str):
        cast("operator").run(step)
    elif step is not None:
        step(cast.path)


def put_back_from_a_copy(cast, how):
    """The study is put back from a copy taken before its runner started a trial, or deleted and made
    again, while the runner lives on; on a file, another worker's trial then takes the runner's trial id
    and number. Every write of the runner is refused and leaves nothing; the other worker's trial is kept."""
    setup(cast)
    runner, other = cast("r1"), cast("r2")
    runner.run("load().optimize(objective, n_trials=1)")
    take_copy, put_back = PUT_BACK_FROM_COPIES[how]
    by_operator_or_program(cast, take_copy)
    trial_id = runner.run("start()")
    by_operator_or_program(cast, put_back)
    first_by = "r1"
    if how == "made_again":
        other.run("load().optimize(objective, n_trials=1)")
        first_by = "r2"
    taken = other.run("start()")
    if cast.kind != "memory":  # SQLite and the journal hand the ids out again; memory does not
        assert taken == trial_id
    other.run("trial.set_user_attr('by', role)")
    refused_runner_writes(runner)
    other.run("study.tell(trial.number, x)")
    expect_stored(cast, run_by(first_by), run_by("r2", number=1))


SHAPES = [
    # (name, shape, the kinds of storage it applies to)
    ("two_dead_runs_then_queued", taken_from_the_queue_after_two_dead_runs, EVERY),
    ("reset_by_another_program_then_queued", functools.partial(reset_by_another_program, by_hand=False), FILES),
    ("reset_by_another_program_then_started_by_hand", functools.partial(reset_by_another_program, by_hand=True), FILES),
    ("put_back_again_by_one_operator", functools.partial(put_back_again_by_one_operator, fail=False), EVERY),
    ("failed_by_one_operator_after_put_back", functools.partial(put_back_again_by_one_operator, fail=True), EVERY),
    (
        "runner_alive_when_started_again_elsewhere",
        functools.partial(runner_alive_when_put_back, started_again=True),
        FILES,
    ),
    (
        "runner_alive_when_put_back_to_waiting",
        functools.partial(runner_alive_when_put_back, started_again=False),
        FILES,
    ),
    ("put_back_once_and_run_elsewhere", functools.partial(put_back_once, by_itself=False), EVERY),
    ("put_back_and_run_again_by_itself", functools.partial(put_back_once, by_itself=True), EVERY),
    ("study_put_back_by_copy_study", functools.partial(put_back_from_a_copy, how="copy_study"), EVERY),
    ("study_put_back_by_backup_api", functools.partial(put_back_from_a_copy, how="backup_api"), SQLITE_FILES),
    ("study_put_back_by_cp_over_the_file", functools.partial(put_back_from_a_copy, how="cp"), SQLITE_FILES),
    ("study_deleted_and_made_again", functools.partial(put_back_from_a_copy, how="made_again"), EVERY),
]


@pytest.mark.parametrize(
    "shape, kind", [pytest.param(shape, kind, id=f"{name}-{kind}") for name, shape, kinds in SHAPES for kind in kinds]
)
def test_trial_put_back_and_run_again(tmp_path, shape, kind):
    with ChildProcesses() as children:
        shape(Cast(children, kind, tmp_path))
