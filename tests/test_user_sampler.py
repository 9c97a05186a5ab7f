"""Samplers written in Python: any object given as a study's sampler is called by method name, with a new
context and a view of the study's storage on every call; its answers are checked before anything is stored;
and cycles through the object are collected."""

import gc
import json
import sys
import threading
import weakref

import corvane._corvane as native
import numpy as np
import pytest
from conftest import testing
from corvane import (
    Distribution,
    InMemoryStorage,
    JournalFileStorage,
    SQLite3Storage,
    Study,
    StudyDirection,
    TPESampler,
    TrialState,
    create_study,
)
from sqlite_rows import trial_params

MIN, MAX = StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE


class Plain:
    """Records every call; samples the middle of each numeric range and the last choice. Has no
    support_joint_sampling attribute."""

    def __init__(self):
        self.calls = []

    def before_trial(self, ctx, storage):
        self.calls.append(("before_trial", ctx, storage))

    def sample_independent(self, ctx, storage, name, distribution):
        self.calls.append(("sample_independent", ctx, storage, name, distribution.to_dict()))
        return middle(distribution.to_dict())

    def sample_joint(self, ctx, storage, search_space):
        self.calls.append(("sample_joint", ctx, storage, {k: d.to_dict() for k, d in search_space.items()}))
        return {name: middle(d.to_dict()) for name, d in search_space.items()}

    def after_trial(self, ctx, storage, state, values):
        self.calls.append(("after_trial", ctx, storage, state, values))

    def named(self, method):
        return [c for c in self.calls if c[0] == method]


class Recorder(Plain):
    support_joint_sampling = True


def middle(d):
    if d["type"] == "CategoricalDistribution":
        return len(d["choices"]) - 1
    return (d["low"] + d["high"]) / 2


def objective(trial):
    x = trial.suggest_float("x", 0, 4)
    c = trial.suggest_categorical("c", ["a", "b", "c"])
    return x + len(c)


# ---- what the methods receive ----


def test_each_method_receives_the_context_the_storage_view_and_the_arguments():
    sampler = Recorder()
    study = create_study(sampler=sampler, direction="maximize")
    study.optimize(objective, 2)

    assert [c[0] for c in sampler.calls] == [
        "before_trial",
        "sample_joint",
        "sample_independent",
        "sample_independent",
        "after_trial",
        "before_trial",
        "sample_joint",
        "after_trial",
    ]
    trial_ids = [t._trial_id for t in study.trials]
    for call in sampler.calls:
        ctx = call[1]
        number = 0 if sampler.calls.index(call) < 5 else 1
        assert (ctx.study_id, ctx.trial_number, ctx.trial_id) == (study._study_id, number, trial_ids[number])
        assert ctx.directions == [MAX]

    # The first trial has no joint search space; the second gets the categorical with its choices.
    assert sampler.named("sample_joint")[0][3] == {}
    assert sampler.named("sample_joint")[1][3] == {
        "x": {"type": "FloatDistribution", "low": 0.0, "high": 4.0, "log": False, "step": None},
        "c": {"type": "CategoricalDistribution", "choices": ["a", "b", "c"]},
    }
    assert [c[3] for c in sampler.named("sample_independent")] == ["x", "c"]
    assert [(c[3], c[4]) for c in sampler.named("after_trial")] == [(TrialState.COMPLETE, [3.0])] * 2
    assert study.trials[1].params == {"x": 2.0, "c": "c"}


def test_the_storage_view_is_new_for_every_call_and_shares_the_study_storage():
    sampler = Recorder()
    study = create_study(sampler=sampler)
    study.optimize(objective, 1)
    views = [c[2] for c in sampler.calls]
    assert len({id(v) for v in views}) == len(views)
    view = views[0]
    assert (type(view).__name__, type(view).__module__) == ("ToPythonStorage", "corvane")
    assert not hasattr(native, "ToPythonStorage")
    shared = testing.share_storage(view)
    assert shared.trial(study.trials[0]._trial_id).number == 0
    # Called from Python, the class makes a view over a new, empty storage of its own.
    fresh = type(view)()
    assert (fresh.get_studies(), fresh.may_omit_trials()) == ([], False)
    with pytest.raises(TypeError):
        type(view)(view)
    with pytest.raises(TypeError):
        type("Mine", (type(view),), {})
    with pytest.raises(AttributeError):
        view.anything = 1


def complete_with(storage, study, name, distribution, value):
    """A complete trial with one parameter recorded straight in the storage: its distribution is stored,
    category labels are not."""
    view = testing.share_storage(storage)
    trial_id = view.create_trial(study._study_id)
    view.set_param(trial_id, name, distribution, value, store_labels=False)
    view.tell(trial_id, [1.0])


def test_a_categorical_without_all_its_labels_stored_arrives_without_choices():
    sampler = Recorder()
    storage = InMemoryStorage()
    study = create_study(storage=storage, sampler=sampler)
    # A complete trial recorded straight in the storage: its distribution is stored, its labels are not.
    complete_with(storage, study, "c", Distribution.categorical(["a", "b", "c"]), 1)
    study.ask()
    assert sampler.named("sample_joint")[0][3] == {"c": {"type": "CategoricalDistribution", "choices": [0, 1, 2]}}


AFTER_TRIAL = [
    ("complete", ["minimize"], lambda s, n: s.tell(n, 1.5), TrialState.COMPLETE, [1.5]),
    ("pruned", ["minimize"], lambda s, n: s.tell(n, state=TrialState.PRUNED), TrialState.PRUNED, None),
    ("failed", ["minimize"], lambda s, n: s.tell(n, state=TrialState.FAIL), TrialState.FAIL, None),
    ("two_objectives", ["minimize", "maximize"], lambda s, n: s.tell(n, [1.0, 2.0]), TrialState.COMPLETE, [1.0, 2.0]),
]


@pytest.mark.parametrize(
    "directions, finish, state, values", [c[1:] for c in AFTER_TRIAL], ids=[c[0] for c in AFTER_TRIAL]
)
def test_after_trial_receives_the_state_and_values(directions, finish, state, values):
    sampler = Recorder()
    study = create_study(sampler=sampler, directions=directions)
    finish(study, study.ask().number)
    ((_, _, _, got_state, got_values),) = sampler.named("after_trial")
    assert got_state is state and got_values == values


# ---- what the methods answer ----


class Answering(Plain):
    def __init__(self, independent=None, joint=None):
        super().__init__()
        self.independent, self.joint = independent, joint
        self.support_joint_sampling = joint is not None

    def sample_independent(self, ctx, storage, name, distribution):
        return self.independent(distribution) if callable(self.independent) else self.independent

    def sample_joint(self, ctx, storage, search_space):
        return self.joint


class Number:
    def __float__(self):
        return 0.25


ACCEPTED = [
    ("int", 1, lambda t: t.suggest_float("x", 0, 2), 1.0),
    ("numpy_float", np.float64(0.5), lambda t: t.suggest_float("x", 0, 2), 0.5),
    ("float_protocol", Number(), lambda t: t.suggest_float("x", 0, 2), 0.25),
    ("bounds_included", 2.0, lambda t: t.suggest_float("x", 0, 2), 2.0),
    ("choice_index", 1, lambda t: t.suggest_categorical("c", ["a", "b"]), "b"),
    ("int_parameter", 3, lambda t: t.suggest_int("n", 0, 5), 3),
]


@pytest.mark.parametrize("answer, suggest, expected", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_independent_answers_are_converted(answer, suggest, expected):
    study = create_study(sampler=Answering(independent=answer))
    value = suggest(study.ask())
    assert value == expected and type(value) is type(expected)


REFUSED = [
    ("text", "a", lambda t: t.suggest_float("x", 0, 2), "TypeError: must be real number, not str"),
    ("none", None, lambda t: t.suggest_float("x", 0, 2), "TypeError: must be real number, not NoneType"),
    ("nan", float("nan"), lambda t: t.suggest_float("x", 0, 2), "The sampler proposed the value NaN for parameter 'x'"),
    (
        "above_high",
        2.5,
        lambda t: t.suggest_float("x", 0, 2),
        "The sampler proposed the value 2.5 for parameter 'x', which its distribution Float",
    ),
    ("below_low_int", -1, lambda t: t.suggest_int("n", 0, 5), "The sampler proposed the value -1 for parameter 'n'"),
    (
        "choice_past_the_end",
        2,
        lambda t: t.suggest_categorical("c", ["a", "b"]),
        "The sampler proposed the value 2 for parameter 'c', which its distribution Categorical",
    ),
    (
        "negative_choice",
        -0.5,
        lambda t: t.suggest_categorical("c", ["a", "b"]),
        "The sampler proposed the value -0.5 for parameter 'c'",
    ),
]


@pytest.mark.parametrize("answer, suggest, text", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_unusable_independent_answers_fail_the_suggestion_and_store_nothing(answer, suggest, text):
    study = create_study(sampler=Answering(independent=answer))
    trial = study.ask()
    with pytest.raises(RuntimeError) as info:
        suggest(trial)
    assert str(info.value).startswith("Failed to suggest ")
    assert ": SamplerError: " + text in str(info.value)
    assert study.trials[0].params == {}


JOINT_REFUSED = [
    ("list_of_pairs", [("x", 1.0)], "TypeError: 'list' object is not an instance of 'dict'"),
    ("key_not_text", {1: 1.0}, "TypeError: 'int' object is not an instance of 'str'"),
    ("value_not_number", {"x": "a"}, "TypeError: must be real number, not str"),
    ("outside_the_space", {"x": 9.0}, "The sampler proposed the value 9 for parameter 'x'"),
]


@pytest.mark.parametrize("answer, text", [c[1:] for c in JOINT_REFUSED], ids=[c[0] for c in JOINT_REFUSED])
def test_unusable_joint_answers_fail_the_ask(answer, text):
    storage = InMemoryStorage()
    study = create_study(storage=storage, sampler=Answering(independent=1.0, joint=answer))
    complete_with(storage, study, "x", Distribution.float(0, 2), 1.0)
    with pytest.raises(RuntimeError) as info:
        study.ask()
    assert str(info.value).startswith("SamplerError: " + text)


def test_joint_answers_for_names_outside_the_space_are_ignored():
    study = create_study(sampler=Answering(independent=1.0, joint={"x": 0.5, "other": float("nan")}))
    study.optimize(lambda t: t.suggest_float("x", 0, 2), 2)
    assert [t.params for t in study.trials] == [{"x": 1.0}, {"x": 0.5}]


# ---- proposals between grid points ----

# (id, the suggestion, the proposal, what the objective gets, what the storage records)
BETWEEN_GRID_POINTS = [
    ("int", lambda t: t.suggest_int("p", 1, 3), 1.7, 2, 2.0),
    ("int_halfway_goes_up", lambda t: t.suggest_int("p", 1, 3), 1.5, 2, 2.0),
    ("stepped_int", lambda t: t.suggest_int("p", 0, 10, step=2), 2.5, 2, 2.0),
    ("stepped_int_halfway_goes_up", lambda t: t.suggest_int("p", 0, 10, step=2), 3.0, 4, 4.0),
    ("log_int", lambda t: t.suggest_int("p", 1, 100, log=True), 2.5, 3, 3.0),
    # The grid point 6 * 0.1, written as the samplers' own draws write it.
    ("stepped_float", lambda t: t.suggest_float("p", 0, 1, step=0.1), 0.55, 0.6000000000000001, 0.6000000000000001),
    # The range is [0, 0.8999999999999999], its top aligned to the step; its last grid point is the top.
    (
        "stepped_float_near_the_top",
        lambda t: t.suggest_float("p", 0, 1, step=0.3),
        0.89,
        0.8999999999999999,
        0.8999999999999999,
    ),
    ("stepped_log_float", lambda t: t.suggest_float("p", 1, 2, step=0.25, log=True), 1.3, 1.25, 1.25),
    ("choice_index", lambda t: t.suggest_categorical("p", ["a", "b", "c"]), 1.7, "b", 1.0),
    ("unstepped_float_kept", lambda t: t.suggest_float("p", 0, 1), 0.55, 0.55, 0.55),
    # Grid points already: kept as proposed, although the samplers write 7 * 0.1 as 0.7000000000000001,
    # and although 2**53 - 1 + 2**53 is no double.
    ("decimal_grid_point_kept", lambda t: t.suggest_float("p", 0, 1, step=0.1), 0.7, 0.7, 0.7),
    ("widest_int_odd_kept", lambda t: t.suggest_int("p", -(2**53), 2**53), 2**53 - 1, 2**53 - 1, 2.0**53 - 1),
]


def journal_rows(path):
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    return [(entry["trial_id"], entry["param_value_internal"]) for entry in lines if entry["op_code"] == 5]


# (id, the storage over a file in a directory, the raw records of parameter p in that file as (trial, value))
FILE_STORAGES = [
    ("in_memory", lambda d: InMemoryStorage(), None),
    ("sqlite3", lambda d: SQLite3Storage(str(d / "s.db")), lambda d: [(n, v) for n, _, v in trial_params(d / "s.db")]),
    ("journal", lambda d: JournalFileStorage(str(d / "s.log")), lambda d: journal_rows(d / "s.log")),
]


@pytest.mark.parametrize("make_storage, rows", [c[1:] for c in FILE_STORAGES], ids=[c[0] for c in FILE_STORAGES])
@pytest.mark.parametrize(
    "suggest, proposal, used, recorded", [c[1:] for c in BETWEEN_GRID_POINTS], ids=[c[0] for c in BETWEEN_GRID_POINTS]
)
def test_a_proposal_between_grid_points_is_recorded_as_the_objective_gets_it(
    suggest, proposal, used, recorded, make_storage, rows, tmp_path
):
    storage = make_storage(tmp_path)
    # The first trial takes the independent proposal; the second, with p in the joint search space, the
    # joint one.
    study = create_study(storage=storage, sampler=Answering(independent=proposal, joint={"p": proposal}))
    seen = []
    study.optimize(lambda t: seen.append(suggest(t)) or 0.0, 2)
    assert seen == [used, used] and all(type(v) is type(used) for v in seen)
    assert [t.params["p"] for t in study.trials] == seen
    assert [t.state for t in study.trials] == [TrialState.COMPLETE] * 2
    if rows is not None:  # what another reader of the file finds
        assert rows(tmp_path) == [(0, recorded), (1, recorded)]


class DecimalGrid(Plain):
    """A grid search over the tenths written as decimals, 0.0, 0.1, ..., 1.0: each trial takes the first
    point that no trial of the study records yet."""

    POINTS = [i / 10 for i in range(11)]

    def sample_independent(self, ctx, storage, name, distribution):
        tried = {t.params.get(name) for t in storage.get_trials(ctx.study_id)}
        return next(p for p in self.POINTS if p not in tried)


def test_a_grid_search_written_in_python_covers_its_decimal_points(tmp_path):
    path = tmp_path / "s.db"
    study = create_study(storage=SQLite3Storage(str(path)), sampler=DecimalGrid())
    seen = []
    study.optimize(lambda t: seen.append(t.suggest_float("x", 0, 1, step=0.1)) or 0.0, 11)
    assert seen == DecimalGrid.POINTS
    assert trial_params(path) == [(number, "x", x) for number, x in enumerate(seen)]


def method_flag(self):
    return True


JOINT_FLAGS = [
    ("missing", None, False),
    ("one", 1, False),
    ("true", True, True),
    ("numpy_true", np.True_, True),
    ("numpy_false", np.False_, False),
    ("plain_method", method_flag, False),
    ("property", property(method_flag), True),
]


@pytest.mark.parametrize("flag, joint", [c[1:] for c in JOINT_FLAGS], ids=[c[0] for c in JOINT_FLAGS])
def test_support_joint_sampling_is_read_as_an_attribute_and_only_true_counts(flag, joint):
    sampler = type("Flagged", (Plain,), {} if flag is None else {"support_joint_sampling": flag})()
    create_study(sampler=sampler).optimize(objective, 2)
    assert bool(sampler.named("sample_joint")) is joint


# ---- failures of the object ----


class NoStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Raising(Recorder):
    def __init__(self, method, exception):
        super().__init__()
        self.method, self.exception = method, exception

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "method"):
            raise object.__getattribute__(self, "exception")
        return object.__getattribute__(self, name)


FAILURES = [
    ("before_trial_raises", "before_trial", ValueError("boom"), lambda s: s.ask(), "SamplerError: ValueError: boom"),
    ("sample_joint_raises", "sample_joint", KeyError("k"), lambda s: s.ask(), "SamplerError: KeyError: 'k'"),
    ("str_fails", "before_trial", NoStr(), lambda s: s.ask(), "SamplerError: NoStr: <exception str() failed>"),
    (
        "sample_independent_raises",
        "sample_independent",
        ValueError("boom"),
        lambda s: s.ask().suggest_float("x", 0, 1),
        "Failed to suggest float: SamplerError: ValueError: boom",
    ),
    (
        "after_trial_raises",
        "after_trial",
        ValueError("boom"),
        lambda s: s.tell(s.ask().number, 1.0),
        "Failed to tell: SamplerError: ValueError: boom",
    ),
]


@pytest.mark.parametrize("method, exception, call, text", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_exceptions_of_the_object_become_sampler_errors_with_their_text(method, exception, call, text):
    study = create_study(sampler=Raising(method, exception))
    with pytest.raises(RuntimeError) as info:
        call(study)
    assert str(info.value).startswith(text + " (at ")


def study_over_none():
    storage = InMemoryStorage()
    stored = create_study(storage=storage)
    return Study(stored._study_id, "default", [MIN], storage, None)


OBJECTS_WITHOUT_METHODS = [
    ("create_study_plain_object", lambda: create_study(sampler=object()), "'object' object has no attribute"),
    ("study_none", lambda: study_over_none(), "'NoneType' object has no attribute"),
]


@pytest.mark.parametrize(
    "make, text", [c[1:] for c in OBJECTS_WITHOUT_METHODS], ids=[c[0] for c in OBJECTS_WITHOUT_METHODS]
)
def test_any_object_is_accepted_and_fails_only_when_used(make, text):
    study = make()
    with pytest.raises(RuntimeError, match=f"^SamplerError: AttributeError: {text} 'before_trial'"):
        study.ask()


def test_a_built_in_sampler_refuses_the_storage_view():
    class Delegating(Recorder):
        def sample_independent(self, ctx, storage, name, distribution):
            return TPESampler().sample_independent(ctx, storage, name, distribution)

    study = create_study(sampler=Delegating())
    with pytest.raises(RuntimeError, match="SamplerError: RuntimeError: Invalid storage type. Use corvane.Storage"):
        study.ask().suggest_float("x", 0, 1)


def test_a_call_back_into_the_study_from_the_object_fails_instead_of_hanging():
    class Reentrant(Recorder):
        def before_trial(self, ctx, storage):
            self.study.ask()

    sampler = Reentrant()
    sampler.study = create_study(sampler=sampler)
    with pytest.raises(RuntimeError, match="called again from inside one of its own methods"):
        sampler.study.ask()


def test_threads_never_enter_the_object_at_once():
    class Counting(Recorder):
        def __init__(self):
            super().__init__()
            self.inside = self.most = 0

        def sample_independent(self, ctx, storage, name, distribution):
            self.inside += 1
            self.most = max(self.most, self.inside)
            sum(range(2000))  # long enough for the interpreter to switch threads meanwhile
            self.inside -= 1
            return 0.5

    sampler = Counting()
    study = create_study(sampler=sampler)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=study.optimize, args=(objective, 20)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert len(study.trials) == 80 and sampler.most == 1


# ---- garbage collection ----


def keep_study(sampler):
    sampler.kept = create_study(sampler=sampler)


def keep_trial(sampler):
    sampler.kept = create_study(sampler=sampler).ask()


def keep_trial_of_optimize(sampler):
    study = create_study(sampler=sampler)
    study.optimize(lambda t: setattr(sampler, "kept", t) or t.suggest_float("x", 0, 1), 2)


def keep_study_built_directly(sampler):
    sampler.kept = Study(0, "s", [MIN], InMemoryStorage(), sampler)


CYCLES = [
    ("study", keep_study),
    ("trial", keep_trial),
    ("trial_of_optimize", keep_trial_of_optimize),
    ("study_built_directly", keep_study_built_directly),
]


@pytest.mark.parametrize("make_cycle", [c[1] for c in CYCLES], ids=[c[0] for c in CYCLES])
def test_a_sampler_keeping_its_study_or_trial_is_collected(make_cycle):
    sampler = Recorder()
    make_cycle(sampler)
    ref = weakref.ref(sampler)
    del sampler
    gc.collect()
    assert ref() is None


def test_a_sampler_still_held_keeps_its_attributes_through_a_collection():
    sampler = Recorder()
    study = create_study(sampler=sampler)
    trial = study.ask()
    sampler.kept = (study, trial)
    sampler.note = "kept"
    ref = weakref.ref(sampler)
    del sampler, study
    gc.collect()
    # Only the trial is held: through it the study's adapter still refers to the sampler.
    assert ref() is not None and ref().note == "kept"
    trial.suggest_float("x", 0, 1)
    del trial
    gc.collect()
    assert ref() is None
