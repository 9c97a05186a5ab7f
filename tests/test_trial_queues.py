"""The trial-queue classes, and queues written in Python given to a study."""

import shutil
import sqlite3
import weakref

import pytest
from conftest import testing
from corvane import (
    DirectoryTrialQueue,
    InMemoryStorage,
    InMemoryTrialQueue,
    RandomSampler,
    SQLite3TrialQueue,
    create_study,
    load_study,
)
from user_objects import ListQueue

QUEUE_KINDS = {
    "in_memory": lambda tmp_path: InMemoryTrialQueue(),
    "sqlite3": lambda tmp_path: SQLite3TrialQueue(str(tmp_path / "q.db"), "ns"),
    "directory": lambda tmp_path: DirectoryTrialQueue(str(tmp_path / "queue")),
}


@pytest.fixture(params=sorted(QUEUE_KINDS))
def queue(request, tmp_path):
    return QUEUE_KINDS[request.param](tmp_path)


def test_first_in_first_out(queue):
    assert queue.dequeue() is None
    queue.enqueue(3)
    queue.enqueue(5)
    queue.enqueue(3)
    assert [queue.dequeue() for _ in range(4)] == [3, 5, 3, None]


@pytest.mark.parametrize("trial_id", [-1, 2**32], ids=["negative", "too_large"])
def test_an_id_outside_32_bits_is_refused_and_nothing_queued(queue, trial_id):
    with pytest.raises(OverflowError) as info:
        queue.enqueue(trial_id)
    assert info.value.__notes__ == ["while processing 'trial_id'"]
    assert queue.dequeue() is None


def test_a_study_and_its_queue_object_share_the_queue(queue):
    study = create_study(trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 1.0})
    waiting = study.trials[0]
    assert queue.dequeue() == waiting._trial_id
    queue.enqueue(waiting._trial_id)
    assert study.ask().number == 0


def test_a_poisoned_queue_lock_fails_both_methods(queue):
    testing.poison_trial_queue(queue)
    message = "^Failed to acquire trial queue lock: poisoned lock: another task failed inside$"
    with pytest.raises(RuntimeError, match=message):
        queue.enqueue(1)
    with pytest.raises(RuntimeError, match=message):
        queue.dequeue()


@pytest.mark.parametrize(
    "cls, signature",
    [(InMemoryTrialQueue, "()"), (SQLite3TrialQueue, "(db_path, namespace)"), (DirectoryTrialQueue, "(base_dir)")],
    ids=["in_memory", "sqlite3", "directory"],
)
def test_classes_show_their_signature_and_are_sealed(cls, signature, queue):
    assert (cls.__text_signature__, cls.__module__) == (signature, "corvane")
    assert cls.enqueue.__text_signature__ == "($self, trial_id)"
    assert cls.dequeue.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        queue.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(queue)


def test_sqlite_namespaces_are_separate_queues_in_one_file(tmp_path):
    path = str(tmp_path / "q.db")
    a, b = SQLite3TrialQueue(path, "a"), SQLite3TrialQueue(path, "b")
    a.enqueue(1)
    b.enqueue(2)
    assert SQLite3TrialQueue(path, "a").dequeue() == 1
    assert (a.dequeue(), b.dequeue()) == (None, 2)


def test_sqlite_keeps_the_rows_of_an_existing_table(tmp_path):
    path = str(tmp_path / "q.db")
    SQLite3TrialQueue(path, "a").enqueue(4)
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT namespace, trial_id FROM trial_queue").fetchall() == [("a", 4)]
    assert SQLite3TrialQueue(path, "a").dequeue() == 4


def test_constructor_failures(tmp_path):
    with pytest.raises(RuntimeError) as info:
        SQLite3TrialQueue(str(tmp_path / "missing" / "q.db"), "a")
    assert str(info.value).startswith("Failed to create SQLite3TrialQueue: Failed to open SQLite database: ")
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as info:
        DirectoryTrialQueue(str(tmp_path / "file"))
    assert str(info.value).startswith("Failed to create DirectoryTrialQueue: Failed to create pending directory: ")


def test_an_empty_base_directory_is_refused_without_making_anything_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        DirectoryTrialQueue("")
    assert str(info.value) == "Failed to create DirectoryTrialQueue: the path is empty"
    assert list(tmp_path.iterdir()) == []


def test_a_directory_queue_whose_processing_folder_was_removed_still_hands_out_its_ids(tmp_path):
    base = tmp_path / "queue"
    study = create_study(trial_queue=DirectoryTrialQueue(str(base)))
    study.enqueue_trial({"x": 0.25})
    shutil.rmtree(base / "processing")
    trial = study.ask()
    assert (trial.number, trial.suggest_float("x", 0, 1), len(study.trials)) == (0, 0.25, 1)
    assert len(list((base / "processing").iterdir())) == 1


CONSTRUCTOR_ARGUMENTS = [
    ("sqlite_path_bytes", lambda p: SQLite3TrialQueue(b"q.db", "a"), "db_path"),
    ("sqlite_namespace_int", lambda p: SQLite3TrialQueue(str(p / "q.db"), 1), "namespace"),
    ("directory_path_object", lambda p: DirectoryTrialQueue(p / "queue"), "base_dir"),
]


@pytest.mark.parametrize(
    "call, name", [c[1:] for c in CONSTRUCTOR_ARGUMENTS], ids=[c[0] for c in CONSTRUCTOR_ARGUMENTS]
)
def test_constructor_arguments_are_text(tmp_path, call, name):
    with pytest.raises(TypeError) as info:
        call(tmp_path)
    assert info.value.__notes__ == [f"while processing '{name}'"]


# ---- A queue shared by studies ----

ASK_ORDERS = [
    # (id, which study asks, in turn; the fixed x each ask gets, None for a new trial)
    ("b_first", "bbaa", [0.5, None, 0.25, 0.75]),
    ("alternating", "abab", [0.25, 0.5, 0.75, None]),
]


@pytest.mark.parametrize("order, fixed", [c[1:] for c in ASK_ORDERS], ids=[c[0] for c in ASK_ORDERS])
def test_queue_shared_by_two_studies_loses_no_trial(order, fixed):
    storage, queue = InMemoryStorage(), InMemoryTrialQueue()
    studies = {
        name: create_study(study_name=name, storage=storage, trial_queue=queue, sampler=RandomSampler(seed=1))
        for name in "ab"
    }
    studies["a"].enqueue_trial({"x": 0.25})
    studies["a"].enqueue_trial({"x": 0.75})
    studies["b"].enqueue_trial({"x": 0.5})
    got = []
    for name in order:
        trial = studies[name].ask()
        got.append(trial.suggest_float("x", 0, 1))
        studies[name].tell(trial.number, 0.0)
    assert [g if g in (0.25, 0.5, 0.75) else None for g in got] == fixed
    # Enqueued trials live in the queue object: a study loaded with a new in-memory queue does not see them.
    studies["a"].enqueue_trial({"x": 0.125})
    loaded = load_study("a", storage)
    assert loaded.ask().suggest_float("x", 0, 1) != 0.125


# ---- queues written in Python ----


class Returns:
    """A queue whose dequeue always returns `value`."""

    def __init__(self, value):
        self.value = value

    def enqueue(self, trial_id):
        pass

    def dequeue(self):
        return self.value


class Raises:
    """A queue whose methods raise `error`."""

    def __init__(self, error):
        self.error = error

    def enqueue(self, trial_id):
        raise self.error

    def dequeue(self):
        raise self.error


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_a_python_queue_feeds_the_study_and_is_kept_as_given():
    queue = ListQueue()
    study = create_study(trial_queue=queue, sampler=RandomSampler(seed=0))
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 0.25})
    assert queue.items == [study.trials[0]._trial_id]
    trial = study.ask()
    assert (trial.number, trial.suggest_float("x", 0, 1), queue.items) == (0, 0.25, [])


def test_an_empty_python_queue_makes_the_study_create_a_trial():
    study = create_study(trial_queue=Returns(None))
    assert [study.ask().number for _ in range(2)] == [0, 1]


def test_a_python_queue_returning_true_gives_trial_id_1():
    storage = InMemoryStorage()
    feeder = create_study(study_name="s", storage=storage)
    feeder.enqueue_trial({"x": 0.0})
    feeder.enqueue_trial({"x": 1.0})
    study = create_study(study_name="s", storage=storage, load_if_exists=True, trial_queue=Returns(True))
    trial = study.ask()
    assert (trial.number, trial.suggest_float("x", 0, 1)) == (1, 1.0)


BAD_DEQUEUES = [
    # (queue, the text after "failed: ", whether str() of the exception failed and was reported as unraisable)
    ("digits", Returns("12"), "'str' object cannot be interpreted as an integer", False),
    ("negative", Returns(-1), "number too small to fit in target type", False),
    ("too_large", Returns(2**32), "number too large to fit in target type", False),
    ("raises", Raises(LookupError("gone")), "gone", False),
    ("unprintable", Raises(Unprintable()), "<unprintable Unprintable object>", True),
]


@pytest.mark.parametrize("queue, text, unprintable", [c[1:] for c in BAD_DEQUEUES], ids=[c[0] for c in BAD_DEQUEUES])
def test_a_failing_python_dequeue_fails_ask(queue, text, unprintable, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    study = create_study(trial_queue=queue)
    with pytest.raises(RuntimeError) as info:
        study.ask()
    assert str(info.value).startswith(f"Unexpected: TrialQueueProtocol.dequeue failed: {text} (at ")
    assert len(reported) == int(unprintable)
    assert study.trials == []


def test_a_failing_python_enqueue_fails_enqueue_trial():
    study = create_study(trial_queue=Raises(ValueError("full")))
    with pytest.raises(RuntimeError, match="^Unexpected: TrialQueueProtocol.enqueue failed: full"):
        study.enqueue_trial({"x": 1.0})


def test_a_python_queue_without_the_methods_fails_at_first_use():
    study = create_study(trial_queue=[])
    with pytest.raises(RuntimeError, match="TrialQueueProtocol.dequeue failed: 'list' object has no attribute"):
        study.ask()


def test_each_study_gets_its_own_default_queue():
    a, b = create_study(study_name="a"), create_study(study_name="b")
    assert isinstance(a.trial_queue, InMemoryTrialQueue)
    assert a.trial_queue is not b.trial_queue
