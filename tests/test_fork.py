"""Processes forked (os.fork, multiprocessing's "fork" start method) while another thread is inside a storage.

The child has only the forking thread: a storage another thread held at the fork is never given up there.
Its first use in the child must fail at once with the error that says what to do, never wait; a storage
that was free at the fork works in the child. Every child here is bounded: one still running after its
time is killed and counted as hung."""

import os
import re
import threading
import time

import corvane
import pytest
from child_processes import ChildProcesses, die_with
from user_objects import DelegatingBackend

FORKED = (
    'in use by another thread when this process was forked; start worker processes with the "spawn" method, '
    "or fork them while no other thread uses the study"
)
# Exit codes of a child: its trials ran, or it met the fork's error (the storage's, or SQLite's own).
DONE = 0
REFUSED = 3
# How long a child may take to run a few trials before it counts as hung: the slowest case, ten children on a
# journal that a thread of the parent keeps appending to, all end within 1.5 s on a quiet machine; 30 s is 20
# times that.
CHILD_SECONDS = 30
# The sanitized build runs under a preloaded AddressSanitizer, whose allocator takes locks of its own.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def objective(trial):
    return sum((trial.suggest_float(f"x{i}", -5.0, 5.0) - i) ** 2 for i in range(3))


class StallingBackend(DelegatingBackend):
    """A user's backend whose get_n_trials, once armed, stays inside the storage until released."""

    def __init__(self):
        super().__init__()
        self.armed = False
        self.inside = threading.Event()
        self.leave = threading.Event()

    def get_n_trials(self, *args, **kwargs):
        if self.armed:
            self.inside.set()
            self.leave.wait(60)
        return self._inner.get_n_trials(*args, **kwargs)


def first_failure(checks):
    """0 when every (call, pattern) raises RuntimeError matching its pattern, else 10 + the index of the
    first that does not; the child's stderr tells what came instead."""
    for index, (call, pattern) in enumerate(checks):
        try:
            call()
        except RuntimeError as error:
            if re.search(pattern, str(error)):
                continue
            print(f"check {index}: {error!r}", flush=True)
        else:
            print(f"check {index}: no error", flush=True)
        return 10 + index
    return 0


def test_a_storage_held_at_the_fork_fails_at_once_in_the_child():
    backend = StallingBackend()
    storage = corvane.CachedStorage(backend)
    study = corvane.create_study(storage=storage, sampler=corvane.RandomSampler(seed=0))
    study.optimize(objective, n_trials=3)
    study_id = storage.get_studies()[0].id
    backend.armed = True
    holder = threading.Thread(target=storage.get_n_trials, args=(study_id,))
    holder.start()
    try:
        assert backend.inside.wait(30)
        guard = "Failed to acquire the storage guard: " + re.escape(FORKED)
        # The entry points a child reaches first, each failing as a poisoned lock does (RuntimeError), with
        # the fork's words; twice, since a refusal holds nothing.
        checks = [
            (lambda: study.trials, f"^{guard}$"),
            (lambda: storage.get_n_trials(study_id), f"^{guard}$"),
            (lambda: study.optimize(objective, n_trials=1), "Failed to acquire a storage guard: " + re.escape(FORKED)),
        ]
        with ChildProcesses() as children:
            pid = children.fork(lambda: first_failure(checks + checks))
            status = children.wait_forked(pid, CHILD_SECONDS)
    finally:
        backend.leave.set()
        holder.join()
    assert status is not None, "the child hung"
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's storage is whole and goes on.
    study.optimize(objective, n_trials=1)
    assert [t.state for t in study.trials] == [corvane.TrialState.COMPLETE] * 4


def test_a_storage_free_at_the_fork_works_in_the_child(tmp_path):
    storage = corvane.JournalFileStorage(str(tmp_path / "free.jsonl"))
    study = corvane.create_study(storage=storage, sampler=corvane.RandomSampler(seed=0))
    study.optimize(objective, n_trials=2)

    def child():
        study.optimize(objective, n_trials=2)
        return 0 if len(study.trials) == 4 else 1

    with ChildProcesses() as children:
        status = children.wait_forked(children.fork(child), CHILD_SECONDS)
    assert status is not None and os.waitstatus_to_exitcode(status) == 0
    assert len(study.trials) == 4  # the child's trials reached the file


def make_storage(kind, directory):
    if kind == "sqlite":
        return corvane.SQLite3Storage(str(directory / "fork.db"))
    if kind == "journal":
        return corvane.JournalFileStorage(str(directory / "fork.jsonl"))
    return corvane.InMemoryStorage()


def run_trials(study, reopen):
    """A child's work: a few trials on the study it inherited, or, with `reopen`, on the study loaded from
    a storage the child opens anew."""
    try:
        if reopen is not None:
            study = corvane.load_study(study_name=study.study_name, storage=reopen())
        study.optimize(objective, n_trials=3)
    except Exception as error:  # noqa: BLE001 - the child reports what it met
        if FORKED in str(error):
            return REFUSED
        print(f"child {os.getpid()}: {error!r}", flush=True)
        return 1
    return DONE


# In-memory storages are not opened anew: a new one would hold nothing of the parent's.
@pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer's allocator hangs a child forked while another thread allocates"
)
@pytest.mark.parametrize(
    ("kind", "reopen"), [("sqlite", False), ("journal", False), ("memory", False), ("sqlite", True), ("journal", True)]
)
def test_children_forked_while_a_thread_optimises_never_hang(kind, reopen, tmp_path):
    study = corvane.create_study(storage=make_storage(kind, tmp_path), sampler=corvane.TPESampler(seed=0))
    opener = (lambda: make_storage(kind, tmp_path)) if reopen else None
    stop = threading.Event()
    told = []

    def optimise():
        while not stop.is_set():
            trial = study.ask()
            study.tell(trial.number, objective(trial))
            told.append(trial.number)

    thread = threading.Thread(target=optimise)
    thread.start()
    try:
        while not told:
            time.sleep(0.001)
        with ChildProcesses() as children:
            pids = []
            for _ in range(10):
                pids.append(children.fork(lambda: run_trials(study, opener)))
                time.sleep(0.01)
            deadline = time.monotonic() + CHILD_SECONDS
            statuses = [children.wait_forked(pid, max(0.5, deadline - time.monotonic())) for pid in pids]
    finally:
        stop.set()
        thread.join()
    assert statuses.count(None) == 0, "children hung"
    codes = [os.waitstatus_to_exitcode(status) for status in statuses]
    assert set(codes) <= {DONE, REFUSED}, codes
    # The parent's trials are whole: every one the thread told is stored complete.
    trials = study.trials
    assert all(trials[number].state == corvane.TrialState.COMPLETE for number in told)
    study.optimize(objective, n_trials=1)


class ForkingSampler:
    """A sampler written in Python that forks once, from inside its first sample_independent: the process
    forks from the thread that is inside the call, with no other thread running. The child goes on in the
    call; the parent waits there for the child to end (its wait status in `status`, None if it hung), so that
    the two never work on their shared trial at once."""

    def __init__(self, children):
        self.children = children
        self.forked = False
        self.parent = os.getpid()
        self.status = None

    def before_trial(self, ctx, storage):
        pass

    def sample_joint(self, ctx, storage, search_space):
        return {}

    def sample_independent(self, ctx, storage, name, distribution):
        if not self.forked:
            self.forked = True
            pid = os.fork()
            if pid == 0:
                die_with(self.parent)()
            else:
                self.children.forked.append(pid)
                self.status = self.children.wait_forked(pid, CHILD_SECONDS)
        bounds = distribution.to_dict()
        return (bounds["low"] + bounds["high"]) / 2

    def after_trial(self, ctx, storage, state, values):
        pass


@pytest.mark.parametrize("kind", ["memory", "sqlite", "journal"])
def test_a_child_forked_from_inside_a_sampler_call_goes_on_in_it(kind, tmp_path):
    """The locks the forking thread is inside are its own in the child: it finishes the trial there, gives
    them up as usual, and runs more trials; the parent goes on as well."""
    with ChildProcesses() as children:
        sampler = ForkingSampler(children)
        study = corvane.create_study(storage=make_storage(kind, tmp_path), sampler=sampler)
        trial = study.ask()
        outcome = 1
        try:
            value = objective(trial)  # forks in the first suggest
            if os.getpid() != sampler.parent:
                study.tell(trial.number, value)
                study.optimize(objective, n_trials=2)
                outcome = DONE if [t.state for t in study.trials] == [corvane.TrialState.COMPLETE] * 3 else 2
        except Exception as error:
            if os.getpid() == sampler.parent:
                if kind == "memory" or "TrialAlreadyFinished" not in str(error):
                    raise
                # The child finished the trial both were in, in the file they share.
                value = None
            else:
                print(f"child {os.getpid()}: {error!r}", flush=True)
                outcome = REFUSED if FORKED in str(error) else 1
        finally:
            if os.getpid() != sampler.parent:
                os._exit(outcome)
    assert sampler.status is not None, "the child hung"
    assert os.waitstatus_to_exitcode(sampler.status) == DONE
    if kind == "memory":
        # The child's trials stayed in its own copy; the parent finishes the trial it forked in.
        study.tell(trial.number, value)
        expected = 2
    else:
        assert value is None, "the parent's trial was not the child's, finished"
        expected = 4  # the child's three trials reached the file
    study.optimize(objective, n_trials=1)
    assert [t.state for t in study.trials] == [corvane.TrialState.COMPLETE] * expected
