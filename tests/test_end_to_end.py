"""One study's whole life on every kind of storage (in memory, SQLite, journal, a user's storage object, a
user's backend behind CachedStorage) and of trial queue (in memory, SQLite, directory, a user's queue):
created, optimised with each sampler, driven by hand, fed by its queue and by added trials, loaded again
through a second handle, copied to every other kind, and optimised by four threads at once."""

import random
import threading

import pytest
from corvane import (
    CachedStorage,
    CmaEsSampler,
    DirectoryTrialQueue,
    Distribution,
    InMemoryStorage,
    InMemoryTrialQueue,
    JournalFileStorage,
    NSGAIISampler,
    RandomSampler,
    SQLite3Storage,
    SQLite3TrialQueue,
    TPESampler,
    TrialState,
    copy_study,
    create_study,
    create_trial,
    load_study,
)
from user_objects import DelegatingBackend, DelegatingStorage, ListQueue


def same_object(storage):
    return storage, lambda: storage


def on_file(cls, path):
    return cls(path), lambda: cls(path)


def user_backend():
    backend = DelegatingBackend()
    return CachedStorage(backend), lambda: CachedStorage(backend)


# Each kind: (a new storage, a function giving a further handle on the same store). A user's storage object
# given again is mirrored afresh by a new adapter, as a second program would see it.
STORAGE_KINDS = {
    "in_memory": lambda tmp_path: same_object(InMemoryStorage()),
    "sqlite3": lambda tmp_path: on_file(SQLite3Storage, str(tmp_path / f"{random.random()}.db")),
    "journal": lambda tmp_path: on_file(JournalFileStorage, str(tmp_path / f"{random.random()}.log")),
    "user_storage": lambda tmp_path: same_object(DelegatingStorage()),
    "user_backend": lambda tmp_path: user_backend(),
}


QUEUE_KINDS = {
    "in_memory": lambda tmp_path: same_object(InMemoryTrialQueue()),
    "sqlite3": lambda tmp_path: on_file(lambda p: SQLite3TrialQueue(p, "e2e"), str(tmp_path / "queue.db")),
    "directory": lambda tmp_path: on_file(DirectoryTrialQueue, str(tmp_path / "queue")),
    "user_queue": lambda tmp_path: same_object(ListQueue()),
}


class PythonSampler:
    """A user's sampler that draws uniformly and reads the study's trials through its storage view."""

    support_joint_sampling = False

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.seen = []

    def before_trial(self, ctx, storage):
        pass

    def sample_independent(self, ctx, storage, name, distribution):
        d = distribution.to_dict()
        if d["type"] == "CategoricalDistribution":
            return float(self.rng.randrange(len(d["choices"])))
        if d["type"] == "IntDistribution":
            return float(self.rng.randint(d["low"], d["high"]))
        return self.rng.uniform(d["low"], d["high"])

    def sample_joint(self, ctx, storage, search_space):
        return {}

    def after_trial(self, ctx, storage, state, values):
        self.seen.append(len(storage.get_trials(ctx.study_id)))


SAMPLERS = {
    "tpe": lambda: TPESampler(seed=1, n_startup_trials=4),
    "nsgaii": lambda: NSGAIISampler(seed=1, population_size=4),
    "random": lambda: RandomSampler(seed=1),
    "cmaes": lambda: CmaEsSampler(seed=1),
    "user_sampler": lambda: PythonSampler(1),
}
# CMA-ES optimises one objective; the others are run on two.
TWO_OBJECTIVES = {"tpe", "nsgaii", "random", "user_sampler"}


@pytest.fixture(params=sorted(STORAGE_KINDS))
def storage_kind(request):
    return request.param


@pytest.fixture
def opened(storage_kind, tmp_path):
    return STORAGE_KINDS[storage_kind](tmp_path)


def summary(trials):
    """What two handles on one study must agree on, trial by trial."""
    return [
        (
            t.number,
            t.state,
            t.values,
            t.params,
            {n: d.to_dict() for n, d in t.distributions.items()},
            dict(t.user_attrs),
            t.datetime_start,
            t.datetime_complete,
        )
        for t in trials
    ]


def pareto_numbers(trials):
    """The numbers of the complete trials that no other complete trial dominates (minimise, maximise)."""
    points = {t.number: (t.values[0], -t.values[1]) for t in trials if t.state == TrialState.COMPLETE}

    def dominated(p):
        return any(q != p and all(a <= b for a, b in zip(q, p)) for q in points.values())

    return sorted(n for n, p in points.items() if not dominated(p))


def objective(trial):
    x = trial.suggest_float("x", -2.0, 2.0)
    n = trial.suggest_int("n", 1, 4)
    c = trial.suggest_categorical("c", ["a", 2, None])
    trial.set_user_attr("c", repr(c))
    return (x - 0.5) ** 2 + n + (c is None)


@pytest.mark.parametrize("sampler_kind", sorted(SAMPLERS))
def test_optimise_with_each_sampler_and_load_through_another_handle(opened, sampler_kind):
    storage, again = opened
    two = sampler_kind in TWO_OBJECTIVES
    study = create_study(
        study_name="e2e",
        storage=storage,
        sampler=SAMPLERS[sampler_kind](),
        directions=["minimize", "maximize"] if two else ["minimize"],
    )
    study.optimize((lambda t: (objective(t), t.number % 3)) if two else objective, n_trials=10)

    loaded = load_study(study_name="e2e", storage=again())
    assert [t.number for t in loaded.trials] == list(range(10))
    assert all(t.state == TrialState.COMPLETE for t in loaded.trials)
    assert summary(loaded.trials) == summary(study.trials)
    if two:
        assert sorted(t.number for t in loaded.best_trials) == pareto_numbers(loaded.trials)
    else:
        assert loaded.best_trial.number == min(loaded.trials, key=lambda t: t.values[0]).number
    if sampler_kind == "user_sampler":
        assert study.sampler.seen == list(range(1, 11))


@pytest.mark.parametrize("queue_kind", sorted(QUEUE_KINDS))
def test_ask_tell_enqueue_and_add_trial(opened, queue_kind, tmp_path):
    storage, again = opened
    queue, queue_again = QUEUE_KINDS[queue_kind](tmp_path)
    study = create_study(study_name="q", storage=storage, trial_queue=queue, sampler=RandomSampler(seed=3))
    study.enqueue_trial({"x": 0.25, "c": "b"}, user_attrs={"from": "queue"})
    study.add_trial(
        create_trial(
            state=TrialState.COMPLETE,
            value=0.5,
            params={"x": 0.75, "c": "a"},
            distributions={"x": Distribution.float(0, 1), "c": Distribution.categorical(["a", "b"])},
            user_attrs={"added": "yes"},
        )
    )

    # A second program, on further handles of the storage and the queue, runs the enqueued trial first.
    other = load_study(study_name="q", storage=again(), trial_queue=queue_again(), sampler=RandomSampler(seed=4))
    trial = other.ask()
    assert trial.number == 0
    assert (trial.suggest_float("x", 0, 1), trial.suggest_categorical("c", ["a", "b"])) == (0.25, "b")
    other.tell(trial.number, 1.5)
    fresh = other.ask()
    assert fresh.number == 2
    assert 0 <= fresh.suggest_float("x", 0, 1) <= 1
    other.tell(fresh.number, state=TrialState.PRUNED)

    loaded = load_study(study_name="q", storage=again())
    assert [(t.number, t.state, t.values) for t in loaded.trials] == [
        (0, TrialState.COMPLETE, [1.5]),
        (1, TrialState.COMPLETE, [0.5]),
        (2, TrialState.PRUNED, None),
    ]
    assert (loaded.best_trial.number, loaded.best_trial.params, loaded.best_trial.user_attrs) == (
        1,
        {"x": 0.75, "c": "a"},
        {"added": "yes"},
    )
    assert loaded.trials[0].user_attrs == {"from": "queue"}
    assert loaded.get_trials(states=[TrialState.PRUNED])[0].number == 2


@pytest.mark.parametrize("to_kind", sorted(STORAGE_KINDS))
def test_copy_to_every_kind(opened, to_kind, tmp_path):
    source, _ = opened
    study = create_study(
        study_name="src", storage=source, directions=["minimize", "maximize"], sampler=RandomSampler(seed=6)
    )
    study.set_user_attr("owner", "e2e")
    study.optimize(lambda t: (objective(t), t.number), n_trials=4)
    study.enqueue_trial({"x": 1.0})
    target, target_again = STORAGE_KINDS[to_kind](tmp_path)

    copy_study(from_study_name="src", from_storage=source, to_storage=target, to_study_name="dst")
    copied = load_study(study_name="dst", storage=target_again())
    assert (copied.directions, copied.user_attrs) == (study.directions, {"owner": "e2e"})
    assert summary(copied.trials) == summary(study.trials)
    assert sorted(t.number for t in copied.best_trials) == pareto_numbers(study.trials)


def test_four_threads_optimise_one_study(opened):
    storage, again = opened
    study = create_study(study_name="threads", storage=storage, sampler=RandomSampler(seed=5))
    errors = []

    def work():
        try:
            study.optimize(objective, n_trials=25)
        except BaseException as e:  # noqa: BLE001 -- reported by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    trials = load_study(study_name="threads", storage=again()).trials
    assert [t.number for t in trials] == list(range(100))
    assert {t.state for t in trials} == {TrialState.COMPLETE}
    assert len({t._trial_id for t in trials}) == 100


class ViewCatcher(PythonSampler):
    """A user's sampler that keeps the storage view of its study."""

    def before_trial(self, ctx, storage):
        self.view = storage


def test_a_live_trial_of_a_deleted_study_is_not_found(opened):
    storage, _ = opened
    catcher = ViewCatcher(0)
    study = create_study(study_name="gone", storage=storage, sampler=catcher)
    study.optimize(objective, n_trials=1)
    [trial] = study.trials
    catcher.view.delete_study(study._study_id)
    with pytest.raises(KeyError, match="Trial not found"):
        trial.params
