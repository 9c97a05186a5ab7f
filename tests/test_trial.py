"""Trial: suggesting parameters of every kind, user attributes and constraints."""

import math
import sys
import threading

import numpy as np
import pytest
from child_processes import run_child
from conftest import testing
from corvane import (
    CachedStorage,
    Distribution,
    InMemoryStorage,
    JournalFileStorage,
    NSGAIISampler,
    RandomSampler,
    SamplerContext,
    SQLite3Storage,
    TPESampler,
    Trial,
    create_study,
    create_trial,
    load_study,
)
from sqlite_rows import trial_params
from user_objects import DelegatingBackend, DelegatingStorage


def new_study(seed=1, storage=None):
    return create_study(storage=storage or InMemoryStorage(), sampler=RandomSampler(seed=seed))


def stored(study, number=0):
    return study.trials[number]


def test_properties():
    study = new_study()
    study.ask()
    trial = study.ask()
    assert (trial.number, trial.study_id, trial._trial_id) == (1, study._study_id, 1)
    assert trial.storage is study._storage
    assert trial.user_attrs == {}
    assert isinstance(trial, Trial)


# ---- suggest: values and the distributions stored with them ----

FLOATS = [
    # (id, arguments, stored distribution as to_dict)
    ("plain", ("x", 0, 1), {"low": 0.0, "high": 1.0, "step": None, "log": False}),
    ("step_none", ("x", 0.0, 1.0, None), {"low": 0.0, "high": 1.0, "step": None, "log": False}),
    ("log", ("x", 1e-3, 1.0, None, True), {"low": 1e-3, "high": 1.0, "step": None, "log": True}),
    ("step_aligns_high", ("x", 0.0, 1.0, 0.3), {"low": 0.0, "high": 0.8999999999999999, "step": 0.3, "log": False}),
    (
        "high_within_tolerance",
        ("x", 0.0, 0.9000000000000001, 0.3),
        {"low": 0.0, "high": 0.9000000000000001, "step": 0.3, "log": False},
    ),
    ("high_on_grid", ("x", 0.1, 1.0, 0.3), {"low": 0.1, "high": 1.0, "step": 0.3, "log": False}),
    ("single_value", ("x", 2.5, 2.5), {"low": 2.5, "high": 2.5, "step": None, "log": False}),
    ("numpy_bounds", ("x", np.float64(-1), np.int64(1)), {"low": -1.0, "high": 1.0, "step": None, "log": False}),
]


@pytest.mark.parametrize("args, want", [c[1:] for c in FLOATS], ids=[c[0] for c in FLOATS])
def test_suggest_float(args, want):
    study = new_study()
    trial = study.ask()
    values = [trial.suggest_float(*args)] + [study.ask().suggest_float(*args) for _ in range(20)]
    for v in values:
        assert type(v) is float and want["low"] <= v <= want["high"]
        if want["step"]:
            steps = (v - want["low"]) / want["step"]
            assert abs(steps - round(steps)) < 1e-9
    dist = stored(study).distributions["x"].to_dict()
    assert {k: dist.get(k) for k in want} == want
    assert stored(study).params == {"x": values[0]}


INTS = [
    ("plain", ("i", 0, 10), {"low": 0, "high": 10, "step": 1, "log": False}),
    ("step_aligns_high", ("i", 0, 10, 3), {"low": 0, "high": 9, "step": 3, "log": False}),
    ("high_on_grid", ("i", 0, 9, 3), {"low": 0, "high": 9, "step": 3, "log": False}),
    ("log", ("i", 1, 1000, 1, True), {"low": 1, "high": 1000, "step": 1, "log": True}),
    ("negative", ("i", -5, -5), {"low": -5, "high": -5, "step": 1, "log": False}),
    ("widest_range", ("i", -(2**53), 2**53 - 1, 2**52), {"low": -(2**53), "high": 2**52, "step": 2**52, "log": False}),
]


@pytest.mark.parametrize("args, want", [c[1:] for c in INTS], ids=[c[0] for c in INTS])
def test_suggest_int(args, want):
    study = new_study()
    values = [study.ask().suggest_int(*args) for _ in range(20)]
    for v in values:
        assert type(v) is int and want["low"] <= v <= want["high"] and (v - want["low"]) % want["step"] == 0
    dist = stored(study).distributions["i"].to_dict()
    assert {k: dist[k] for k in want} == want


def test_suggest_categorical_gives_back_equal_new_objects():
    choices = ["a", 1, None, 2.5, True, False]
    study = new_study(seed=7)
    picked = [study.ask().suggest_categorical("c", choices) for _ in range(60)]
    assert {(type(p), p) for p in picked} == {(type(c), c) for c in choices}  # every choice, with its type
    assert [stored(study, n).params["c"] for n in range(5)] == picked[:5]
    # Tuples, ranges and NumPy arrays are sequences too.
    for seq in [("x", "y"), range(3), np.array([1.5, 2.5])]:
        assert study.ask().suggest_categorical(f"c{len(seq)}{type(seq).__name__}", seq) in list(seq)


# ---- suggest: refused arguments, before anything is stored ----

REFUSED = [
    (
        "float_low_above_high",
        lambda t: t.suggest_float("x", 1.0, 0.0),
        ValueError,
        "Invalid range for parameter 'x': expected low <= high, got low=1 and high=0.",
    ),
    (
        "float_nan_low",
        lambda t: t.suggest_float("x", math.nan, 1.0),
        ValueError,
        "Invalid range for parameter 'x': expected low <= high, got low=NaN and high=1.",
    ),
    (
        "float_step_zero",
        lambda t: t.suggest_float("x", 0.0, 1.0, 0.0),
        ValueError,
        "Invalid step for parameter 'x': expected a step above 0, got 0.",
    ),
    (
        "float_step_negative",
        lambda t: t.suggest_float("x", 0.0, 1.0, -0.5),
        ValueError,
        "Invalid step for parameter 'x': expected a step above 0, got -0.5.",
    ),
    (
        "int_low_above_high",
        lambda t: t.suggest_int("x", 3, 2),
        ValueError,
        "Invalid range for parameter 'x': expected low <= high, got low=3 and high=2.",
    ),
    (
        "int_step_zero",
        lambda t: t.suggest_int("x", 0, 10, 0),
        ValueError,
        "Invalid step for parameter 'x': expected a step above 0, got 0.",
    ),
    (
        "int_step_negative",
        lambda t: t.suggest_int("x", 0, 10, -2),
        ValueError,
        "Invalid step for parameter 'x': expected a step above 0, got -2.",
    ),
    (
        "float_log_low_zero",
        lambda t: t.suggest_float("x", 0.0, 1.0, log=True),
        ValueError,
        "Invalid range for parameter 'x': a log scale needs low > 0, got low=0.",
    ),
    (
        "int_log_low_negative",
        lambda t: t.suggest_int("x", -1, 10, log=True),
        ValueError,
        "Invalid range for parameter 'x': a log scale needs low > 0, got low=-1.",
    ),
    (
        "empty_choices",
        lambda t: t.suggest_categorical("x", []),
        ValueError,
        "Invalid choices for parameter 'x': choices must not be empty.",
    ),
    (
        "empty_tuple_choices",
        lambda t: t.suggest_categorical("x", ()),
        ValueError,
        "Invalid choices for parameter 'x': choices must not be empty.",
    ),
    (
        "object_choice",
        lambda t: t.suggest_categorical("x", ["a", object()]),
        RuntimeError,
        "Unsupported type for categorical choice",
    ),
    (
        "numpy_int_choice",
        lambda t: t.suggest_categorical("x", [np.int64(1)]),
        RuntimeError,
        "Unsupported type for categorical choice",
    ),
    (
        "choice_beyond_64_bits",
        lambda t: t.suggest_categorical("x", [2**63]),
        RuntimeError,
        "Failed to extract i64: PyErr { type: <class 'OverflowError'>",
    ),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_suggest_refusals_store_nothing(call, error, message):
    study = new_study()
    trial = study.ask()
    with pytest.raises(error) as info:
        call(trial)
    assert str(info.value).startswith(message)
    assert not hasattr(info.value, "__notes__")
    assert (stored(study).params, stored(study).distributions) == ({}, {})
    # The name is still free for any distribution.
    assert trial.suggest_categorical("x", ["only"]) == "only"


ARGUMENT_ERRORS = [
    ("int_low_float", lambda t: t.suggest_int("x", 0.5, 1), TypeError, "low"),
    ("int_step_none", lambda t: t.suggest_int("x", 0, 1, None), TypeError, "step"),
    ("float_log_int", lambda t: t.suggest_float("x", 0, 1, log=1), TypeError, "log"),
    ("float_low_text", lambda t: t.suggest_float("x", "0", 1), TypeError, "low"),
    ("float_name_int", lambda t: t.suggest_float(1, 0, 1), TypeError, "name"),
    ("choices_text", lambda t: t.suggest_categorical("x", "abc"), TypeError, "choices"),
    ("choices_set", lambda t: t.suggest_categorical("x", {"a"}), TypeError, "choices"),
    ("unknown_keyword", lambda t: t.suggest_float("x", 0, 1, steps=1), TypeError, None),
]


@pytest.mark.parametrize("call, error, name", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_suggest_argument_errors_name_the_argument(call, error, name):
    study = new_study()
    with pytest.raises(error) as info:
        call(study.ask())
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{name}'"] if name else None)
    assert stored(study).params == {}


def test_choices_as_one_text():
    with pytest.raises(TypeError) as info:
        new_study().ask().suggest_categorical("x", "abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"


@pytest.mark.parametrize(
    "first, second, message",
    [
        (
            lambda t: t.suggest_float("p", 0, 1),
            lambda t: t.suggest_int("p", 0, 1),
            "Failed to suggest int: IncompatibleDistribution",
        ),
        (
            lambda t: t.suggest_float("p", 1, 2),
            lambda t: t.suggest_float("p", 1, 2, log=True),
            "Failed to suggest float: IncompatibleDistribution",
        ),
        (
            lambda t: t.suggest_categorical("p", ["a", "b"]),
            lambda t: t.suggest_categorical("p", ["b", "a"]),
            "Failed to suggest categorical: IncompatibleDistribution",
        ),
    ],
    ids=["float_then_int", "log_changes", "choices_change"],
)
def test_incompatible_distributions_across_trials(first, second, message):
    study = new_study()
    first(study.ask())
    trial = study.ask()
    with pytest.raises(RuntimeError, match=f"^{message}"):
        second(trial)
    assert stored(study, 1).params == {}


# Where a study stores x as a float in [0, 1] and is then offered another kind or scale of x: every path
# names the parameter and both distributions in one shape.
STORED_X = "Parameter 'x' is stored as Float { low: 0.0, high: 1.0, step: None, log: false }; "
INT_X = "Int { low: 0, high: 1, step: 1, log: false }"


def enqueued_then_suggested(study):
    study.enqueue_trial({"x": 1})
    study.ask().suggest_int("x", 0, 1)


def suggested_twice(study):
    trial = study.ask()
    trial.suggest_float("x", 0, 1)
    trial.suggest_int("x", 0, 1)


OFFERED = [
    # (id, what offers the other distribution, the error, its text up to the source position)
    (
        "later_trial",
        lambda s: s.ask().suggest_int("x", 0, 1),
        RuntimeError,
        "Failed to suggest int: IncompatibleDistribution: " + STORED_X + "the suggestion asks for " + INT_X + ".",
    ),
    (
        "later_trial_log",
        lambda s: s.ask().suggest_float("x", 0.5, 1, log=True),
        RuntimeError,
        "Failed to suggest float: IncompatibleDistribution: "
        + STORED_X
        + "the suggestion asks for Float { low: 0.5, high: 1.0, step: None, log: true }.",
    ),
    (
        "later_trial_categorical",
        lambda s: s.ask().suggest_categorical("x", [0, 1]),
        RuntimeError,
        "Failed to suggest categorical: IncompatibleDistribution: "
        + STORED_X
        + "the suggestion asks for Categorical { cardinality: 2 }.",
    ),
    (
        "enqueued_trial",
        enqueued_then_suggested,
        RuntimeError,
        "Failed to suggest int: IncompatibleDistribution: " + STORED_X + "the suggestion asks for " + INT_X + ".",
    ),
    (
        "same_trial",
        suggested_twice,
        RuntimeError,
        "Failed to suggest int: IncompatibleDistribution: " + STORED_X + "the suggestion asks for " + INT_X + ".",
    ),
    (
        "added_trial",
        lambda s: s.add_trial(create_trial(params={"x": 1}, distributions={"x": Distribution.int(0, 1)}, values=[0.0])),
        ValueError,
        "Incompatible distribution for the parameter: " + STORED_X + "the added trial has " + INT_X + ".",
    ),
]

STUDY_STORAGES = [
    ("in_memory", lambda d: InMemoryStorage()),
    ("sqlite3", lambda d: SQLite3Storage(str(d / "s.db"))),
    ("journal", lambda d: JournalFileStorage(str(d / "s.log"))),
    ("user_storage", lambda d: DelegatingStorage()),
    ("user_backend", lambda d: CachedStorage(DelegatingBackend())),
]


@pytest.mark.parametrize("make_storage", [c[1] for c in STUDY_STORAGES], ids=[c[0] for c in STUDY_STORAGES])
@pytest.mark.parametrize("offer, error, text", [c[1:] for c in OFFERED], ids=[c[0] for c in OFFERED])
def test_a_distribution_the_study_does_not_take_is_refused_naming_both(offer, error, text, make_storage, tmp_path):
    study = create_study(storage=make_storage(tmp_path), sampler=RandomSampler(seed=1))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 1)
    with pytest.raises(error) as info:
        offer(study)
    assert str(info.value) == text or str(info.value).startswith(text + " (at core/")
    recorded = {repr(t.distributions["x"]) for t in study.trials if "x" in t.params}
    assert recorded == {repr(stored(study).distributions["x"])}


# A fresh interpreter that records x as a float in [0, 1] in a complete trial of study "s" in the file.
RECORD_FLOAT_X = """
import sys
import corvane
kind, path = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
corvane.create_study(study_name="s", storage=storage, load_if_exists=True).optimize(
    lambda t: t.suggest_float("x", 0, 1), 1)
"""


# The other process writes the file directly; this one reads it through its storage, or through a user's
# backend that hands every call on to a storage of the file (checked, read and written apart, and read
# whole rather than by difference).
@pytest.mark.parametrize(
    "kind, make_storage",
    [
        pytest.param("sqlite3", SQLite3Storage, id="sqlite3"),
        pytest.param("journal", JournalFileStorage, id="journal"),
        pytest.param(
            "sqlite3",
            lambda path: CachedStorage(DelegatingBackend(SQLite3Storage(path))),
            id="user_backend_over_sqlite3",
        ),
    ],
)
@pytest.mark.parametrize("opened_before", [True, False], ids=["written_while_open", "resumed_after"])
def test_a_distribution_another_process_stored_is_named_when_refused(kind, make_storage, opened_before, tmp_path):
    path = str(tmp_path / "shared")
    if opened_before:
        study = create_study(study_name="s", storage=make_storage(path), sampler=RandomSampler(seed=1))
        trial = study.ask()  # this process has not seen x yet
    run_child([sys.executable, "-c", RECORD_FLOAT_X, kind, path], check=True)
    if not opened_before:  # the objective was edited and the study resumed
        study = load_study("s", make_storage(path), sampler=RandomSampler(seed=1))
        trial = study.ask()
    with pytest.raises(RuntimeError) as info:
        trial.suggest_int("x", 0, 1)
    assert str(info.value).startswith(
        "Failed to suggest int: IncompatibleDistribution: " + STORED_X + "the suggestion asks for " + INT_X + ". (at "
    )
    assert "x" not in study.trials[trial.number].params


# ---- values on the distribution's grid ----


def test_an_inherited_value_between_grid_points_is_recorded_as_the_objective_gets_it(tmp_path):
    path = str(tmp_path / "s.db")
    storage = SQLite3Storage(path)
    # Without mutation a child takes every value from its parents.
    study = create_study(storage=storage, sampler=NSGAIISampler(seed=1, population_size=2, mutation_prob=0.0))
    # The first generation holds values between grid points, as another program may have written them.
    for _ in range(2):
        trial = study.ask()
        storage.set_trial_param(trial._trial_id, "n", Distribution.int(1, 3), 1.7)
        storage.set_trial_param(trial._trial_id, "h", Distribution.float(0, 1, step=0.1), 0.55)
        study.tell(trial.number, 1.0)
    seen = []

    def objective(trial):
        seen.append((trial.number, trial.suggest_float("h", 0, 1, step=0.1), trial.suggest_int("n", 1, 3)))
        return 0.0

    study.optimize(objective, 3)
    # The grid point 6 * 0.1 as the samplers' own draws write it, and the integer nearest to 1.7.
    assert seen == [(number, 0.6000000000000001, 2) for number in (2, 3, 4)]
    assert trial_params(path)[4:] == [row for number, h, n in seen for row in ((number, "h", h), (number, "n", n))]


# (id, low, high, step): integer ranges as wide as values travel exactly, where (value - low) / step in
# doubles passes 2**53 and loses its last bit
WIDE_INTEGER_RANGES = [
    ("every_integer", -(2**53), 2**53, 1),
    ("step_7", -(2**53) + 1, 2**53 - 1, 7),
]


@pytest.mark.parametrize(
    "low, high, step", [c[1:] for c in WIDE_INTEGER_RANGES], ids=[c[0] for c in WIDE_INTEGER_RANGES]
)
def test_draws_over_the_widest_integer_ranges_are_recorded_as_drawn(low, high, step, tmp_path):
    path = str(tmp_path / "s.db")
    study = create_study(storage=SQLite3Storage(path), sampler=RandomSampler(seed=1))
    seen = []
    study.optimize(lambda t: seen.append(t.suggest_int("p", low, high, step=step)) or 0.0, 40)
    # The same draws from a sampler of the same seed, asked directly.
    sampler, ctx = RandomSampler(seed=1), SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[])
    distribution = Distribution.int(low, high, step=step)
    drawn = [sampler.sample_independent(ctx, InMemoryStorage(), "p", distribution) for _ in seen]
    assert seen == [int(v) for v in drawn]
    assert all((v - low) % step == 0 for v in seen) and {v % 2 for v in seen} == {0, 1}
    assert trial_params(path) == [(number, "p", float(v)) for number, v in enumerate(seen)]


# ---- a name suggested twice in one trial ----

# Each case: a new study, with the trial enqueued first in every one.
SUGGESTED_TWICE = [
    ("random", lambda tmp_path: create_study(sampler=RandomSampler(seed=1))),
    ("tpe", lambda tmp_path: create_study(sampler=TPESampler(seed=1, n_startup_trials=3))),
    (
        "tpe_multivariate",
        lambda tmp_path: create_study(sampler=TPESampler(seed=1, n_startup_trials=3, multivariate=True)),
    ),
    ("nsgaii", lambda tmp_path: create_study(sampler=NSGAIISampler(seed=1, population_size=4))),
    (
        "sqlite3",
        lambda tmp_path: create_study(storage=SQLite3Storage(str(tmp_path / "s.db")), sampler=RandomSampler(seed=1)),
    ),
    (
        "journal",
        lambda tmp_path: create_study(
            storage=JournalFileStorage(str(tmp_path / "s.log")), sampler=RandomSampler(seed=1)
        ),
    ),
    ("user_storage", lambda tmp_path: create_study(storage=DelegatingStorage(), sampler=RandomSampler(seed=1))),
    (
        "user_backend",
        lambda tmp_path: create_study(storage=CachedStorage(DelegatingBackend()), sampler=RandomSampler(seed=1)),
    ),
]


@pytest.mark.parametrize("make_study", [c[1] for c in SUGGESTED_TWICE], ids=[c[0] for c in SUGGESTED_TWICE])
def test_a_name_suggested_again_gives_the_recorded_value(make_study, tmp_path):
    study = make_study(tmp_path)
    study.enqueue_trial({"lr": 0.0055, "n": 7, "c": "b"})
    got = []

    def objective(trial):
        first = (
            trial.suggest_float("lr", 1e-3, 1.0, log=True),
            trial.suggest_int("n", 0, 10),
            trial.suggest_categorical("c", ["a", "b", "c"]),
        )
        again = (
            trial.suggest_float("lr", 1e-3, 1.0, log=True),
            trial.suggest_int("n", 0, 10),
            trial.suggest_categorical("c", ["a", "b", "c"]),
        )
        # Other bounds and steps are compatible: still the recorded value, even outside them.
        wider = (trial.suggest_float("lr", 0.5, 2.0, log=True), trial.suggest_int("n", 8, 20, step=4))
        got.append((first, again, wider))
        return first[0] * first[1]

    study.optimize(objective, n_trials=10)
    assert got[0][0] == (0.0055, 7, "b")
    for trial, (first, again, wider) in zip(study.trials, got):
        assert again == first and wider == first[:2]
        assert trial.params == dict(zip(["lr", "n", "c"], first))
        assert trial.value == first[0] * first[1]
        assert trial.distributions["lr"].to_dict()["low"] == 1e-3
    assert len({first for first, _, _ in got}) > 1  # the samplers drew, not only the enqueued values


INCOMPATIBLE_AGAIN = [
    ("float_then_int", lambda t: t.suggest_float("x", 0, 1), lambda t: t.suggest_int("x", 0, 1), "int"),
    ("int_then_float", lambda t: t.suggest_int("x", 0, 5), lambda t: t.suggest_float("x", 0, 5), "float"),
    ("log_changes", lambda t: t.suggest_float("x", 0.1, 1), lambda t: t.suggest_float("x", 0.1, 1, log=True), "float"),
    (
        "other_choices",
        lambda t: t.suggest_categorical("x", ["a", "b"]),
        lambda t: t.suggest_categorical("x", ["b", "a"]),
        "categorical",
    ),
    (
        "fewer_choices",
        lambda t: t.suggest_categorical("x", ["a", "b"]),
        lambda t: t.suggest_categorical("x", ["a"]),
        "categorical",
    ),
    (
        "categorical_then_int",
        lambda t: t.suggest_categorical("x", ["a", "b"]),
        lambda t: t.suggest_int("x", 0, 1),
        "int",
    ),
]


@pytest.mark.parametrize(
    "first, second, kind", [c[1:] for c in INCOMPATIBLE_AGAIN], ids=[c[0] for c in INCOMPATIBLE_AGAIN]
)
def test_an_incompatible_second_suggestion_names_the_parameter_and_keeps_the_record(first, second, kind):
    study = new_study()
    trial = study.ask()
    value = first(trial)
    recorded = repr(stored(study).distributions["x"])
    with pytest.raises(RuntimeError) as info:
        second(trial)
    assert str(info.value).startswith(f"Failed to suggest {kind}: IncompatibleDistribution: ")
    assert "'x'" in str(info.value)
    assert stored(study).params == {"x": value}
    assert repr(stored(study).distributions["x"]) == recorded
    assert first(trial) == value  # the trial goes on with its record


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.suggest_float("x", 0, 1), "Failed to suggest float: TrialAlreadyFinished"),
        (lambda t: t.suggest_int("x", 0, 1), "Failed to suggest int: TrialAlreadyFinished"),
        (lambda t: t.suggest_categorical("x", [1]), "Failed to suggest categorical: TrialAlreadyFinished"),
        (lambda t: t.set_user_attr("k", "v"), "Failed to set user attr: TrialAlreadyFinished"),
        (lambda t: t.set_user_attrs({"k": "v"}), "Failed to set user attrs: TrialAlreadyFinished"),
        (lambda t: t.set_constraint("k", 1.0), "Failed to set constraints: TrialAlreadyFinished"),
    ],
    ids=["float", "int", "categorical", "user_attr", "user_attrs", "constraint"],
)
def test_a_told_trial_refuses_writes(call, message):
    study = new_study()
    trial = study.ask()
    study.tell(trial.number, 1.0)
    with pytest.raises(RuntimeError) as info:
        call(trial)
    assert str(info.value).startswith(message)
    assert trial.user_attrs == {}


# ---- attributes and constraints ----


def test_user_attrs():
    study = new_study()
    trial = study.ask()
    trial.set_user_attr("a", "1")
    trial.set_user_attrs({"b": "2", "a": "3"})
    assert trial.user_attrs == {"a": "3", "b": "2"}
    assert stored(study).user_attrs == {"a": "3", "b": "2"}
    for call, note in [
        (lambda: trial.set_user_attr("k", 1), "value"),
        (lambda: trial.set_user_attrs({"k": 1}), None),
        (lambda: trial.set_user_attrs([("k", "v")]), None),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert trial.user_attrs == {"a": "3", "b": "2"}


def test_constraints(capfd):
    study = new_study()
    trial = study.ask()
    trial.set_constraint("c", 1.0)
    trial.set_constraints({"d": -0.5, "e": math.inf})
    assert capfd.readouterr().err == ""
    trial.set_constraints({"c": 2.0, "f": 3.0})  # c is set: nothing of this call is written
    assert capfd.readouterr().err == "Warning: The constraint 'c' is already set. No constraint was updated.\n"
    assert stored(study).constraints == {"c": 1.0, "d": -0.5, "e": math.inf}
    with pytest.raises(RuntimeError) as info:
        trial.set_constraints({"g": math.nan})
    assert str(info.value).startswith(
        "Failed to set constraints: Unexpected: The constraint value of 'g' should not be NaN. (at "
    )
    with pytest.raises(TypeError) as info:
        trial.set_constraint("g", "1")
    assert info.value.__notes__ == ["while processing 'value'"]


# ---- borrowing across threads ----


def test_a_trial_in_use_by_another_thread_refuses_at_once():
    """A thread blocked inside suggest (waiting for the storage lock this thread holds) keeps its
    exclusive borrow of the trial: any other use fails at once instead of waiting."""
    storage = InMemoryStorage()
    study = new_study(storage=storage)
    trial = study.ask()
    suggested = []
    seen = {}

    def while_locked():
        worker = threading.Thread(target=lambda: suggested.append(trial.suggest_float("x", 0, 1)))
        worker.start()
        while True:  # until the worker holds its borrow
            try:
                trial.number
            except RuntimeError as e:
                seen["getter"] = str(e)
                break
        try:
            trial.set_user_attr("k", "v")
        except RuntimeError as e:
            seen["method"] = str(e)
        return worker

    testing.share_storage(storage).call_with_write_lock(while_locked).join()
    assert (seen["getter"], seen["method"]) == ("Already mutably borrowed", "Already borrowed")
    assert len(suggested) == 1 and stored(study).params == {"x": suggested[0]}
    assert trial.number == 0
