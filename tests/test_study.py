"""Study by hand: ask and tell, enqueued and added trials, trial lists, best trials and user attributes."""

import math
import threading
import warnings

import numpy as np
import pytest
from conftest import testing
from corvane import (
    InMemoryStorage,
    PersistedTrial,
    RandomSampler,
    TrialState,
    create_study,
    create_trial,
)
from corvane.exceptions import StorageInternalError, TrialDiscarded

NAN = float("nan")
RUNNING, COMPLETE, PRUNED, WAITING, FAIL = (
    TrialState.RUNNING,
    TrialState.COMPLETE,
    TrialState.PRUNED,
    TrialState.WAITING,
    TrialState.FAIL,
)


def new_study(directions=("minimize",), storage=None, seed=1):
    return create_study(
        storage=storage or InMemoryStorage(), directions=list(directions), sampler=RandomSampler(seed=seed)
    )


def stored_state(study, number):
    return study.trials[number].state


# ---- tell ----

TELL_ACCEPTED = [
    ("value", 1.0, None, COMPLETE, [1.0]),
    ("int_value", 3, None, COMPLETE, [3.0]),
    ("list", [2.5], None, COMPLETE, [2.5]),
    ("tuple_with_complete", (2,), COMPLETE, COMPLETE, [2.0]),
    ("numpy_array", np.array([0.25]), None, COMPLETE, [0.25]),
    ("infinite", math.inf, None, COMPLETE, [math.inf]),
    ("complete", 1.0, COMPLETE, COMPLETE, [1.0]),
    ("pruned_ignores_values", 1.0, PRUNED, PRUNED, None),
    ("pruned", None, PRUNED, PRUNED, None),
    ("fail_ignores_values", [1.0, 2.0], FAIL, FAIL, None),
    ("fail", None, FAIL, FAIL, None),
]


@pytest.mark.parametrize(
    "values, state, want_state, want_values", [c[1:] for c in TELL_ACCEPTED], ids=[c[0] for c in TELL_ACCEPTED]
)
def test_tell_accepted(values, state, want_state, want_values):
    study = new_study()
    trial = study.ask()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        told = study.tell(trial.number, values, state)
    assert isinstance(told, PersistedTrial)
    assert (told.number, told.state, told.values) == (trial.number, want_state, want_values)
    assert told.datetime_complete is not None


TELL_WARNED = [
    ("nan", NAN, "The value NaN is not acceptable"),
    ("two_nans", [NAN, 1.0, NAN], "The value NaN is not acceptable; The value NaN is not acceptable"),
    ("too_many", [1.0, 2.0], "The number of the values 2 did not match the number of the objectives 1"),
    ("none_at_all", [], "The number of the values 0 did not match the number of the objectives 1"),
]


@pytest.mark.parametrize("values, message", [c[1:] for c in TELL_WARNED], ids=[c[0] for c in TELL_WARNED])
def test_tell_infeasible_values_warn_and_fail_without_a_state(values, message):
    study = new_study()
    number = study.ask().number
    with pytest.warns(UserWarning) as record:
        told = study.tell(number, values)
    assert [str(w.message) for w in record] == [message]
    assert told.state == FAIL
    # With the state COMPLETE asked for, the same values are refused and nothing is told.
    other = study.ask().number
    with pytest.raises(ValueError, match=f"^{message}$"):
        study.tell(other, values, COMPLETE)
    assert stored_state(study, other) == RUNNING


TELL_REFUSED = [
    ("nothing", None, None, ValueError, "Either state or values must be specified"),
    ("running", None, RUNNING, ValueError, "Cannot tell running trials with values"),
    ("running_with_values", 1.0, RUNNING, ValueError, "Cannot tell running trials with values"),
    ("waiting", None, WAITING, ValueError, "Cannot tell waiting trials with values"),
    ("complete_without_values", None, COMPLETE, ValueError, "values must be specified when state is COMPLETE"),
    ("text_values", "ab", None, TypeError, None),
    ("none_value_item", [None], None, TypeError, None),
    (
        "not_iterable",
        object(),
        None,
        RuntimeError,
        "Objective function must return either int, float or tuple[int | float]. "
        "error=PyErr { type: <class 'TypeError'>",
    ),
    ("item_beyond_64_bits", [2**64], None, OverflowError, None),
    (
        "int_too_large_for_a_float",
        10**400,
        None,
        RuntimeError,
        "Failed to extract f64: PyErr { type: <class 'OverflowError'>",
    ),
]


@pytest.mark.parametrize(
    "values, state, error, message", [c[1:] for c in TELL_REFUSED], ids=[c[0] for c in TELL_REFUSED]
)
def test_tell_refused_before_anything_is_stored(values, state, error, message):
    study = new_study()
    number = study.ask().number
    with pytest.raises(error) as info:
        study.tell(number, values, state)
    if message is not None:
        assert str(info.value).startswith(message)
    assert stored_state(study, number) == RUNNING


def test_tell_argument_errors_name_the_argument():
    study = new_study()
    number = study.ask().number
    for kwargs, error, name in [
        ({"number": -1, "values": 1.0}, OverflowError, "number"),
        ({"number": number, "state": 1}, TypeError, "state"),
    ]:
        with pytest.raises(error) as info:
            study.tell(**kwargs)
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_tell_failures_of_the_core_are_runtime_errors():
    study = new_study()
    number = study.ask().number
    study.tell(number, 1.0)
    with pytest.raises(RuntimeError, match="^Failed to tell: TrialAlreadyFinished"):
        study.tell(number, 2.0)
    with pytest.raises(RuntimeError, match="^Failed to tell: TrialNotFound"):
        study.tell(99, 2.0)
    assert study.trials[0].values == [1.0]


def test_tell_with_warnings_as_errors_tells_nothing():
    study = new_study()
    number = study.ask().number
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^The value NaN is not acceptable$"):
            study.tell(number, NAN)
    assert stored_state(study, number) == RUNNING
    study.tell(number, state=FAIL)  # the caller can still finish it


def test_told_trial_reads_through_the_storage():
    storage = InMemoryStorage(apply_discard=True)
    study = new_study(storage=storage)
    trial = study.ask()
    told = study.tell(trial.number, 1.0)
    assert told.values == [1.0]
    testing.share_storage(storage).discard(trial._trial_id)
    with pytest.raises(TrialDiscarded):
        told.values


def test_ask_gives_consecutive_trials():
    study = new_study()
    trials = [study.ask() for _ in range(3)]
    assert [t.number for t in trials] == [0, 1, 2]
    assert {t.study_id for t in trials} == {study._study_id}
    assert all(t.storage is study._storage for t in trials)
    assert [t.state for t in study.trials] == [RUNNING] * 3


# ---- enqueue_trial ----

ENQUEUED = [
    # (id, fixed value, how the objective asks for it, expected value or None for "sampled instead")
    ("float_inside", 0.5, lambda t: t.suggest_float("p", 0, 1), 0.5),
    ("float_outside", 5.0, lambda t: t.suggest_float("p", 0, 1), None),
    ("int_for_float", 1, lambda t: t.suggest_float("p", 0, 1), 1.0),
    ("int_inside", 3, lambda t: t.suggest_int("p", 0, 10), 3),
    ("int_outside", 11, lambda t: t.suggest_int("p", 0, 10), None),
    ("float_for_int_truncated", 2.7, lambda t: t.suggest_int("p", 0, 10), 2),
    ("numpy_int", np.int64(4), lambda t: t.suggest_int("p", 0, 10), 4),
    ("beyond_64_bits_is_a_float", 2**70, lambda t: t.suggest_float("p", 0, 1e30), float(2**70)),
    ("choice", "b", lambda t: t.suggest_categorical("p", ["a", "b"]), "b"),
    ("choice_missing", "z", lambda t: t.suggest_categorical("p", ["a", "b"]), None),
    ("bool_choice", True, lambda t: t.suggest_categorical("p", [False, True]), True),
    ("none_choice", None, lambda t: t.suggest_categorical("p", ["a", None]), None),
]


@pytest.mark.parametrize("fixed, suggest, want", [c[1:] for c in ENQUEUED], ids=[c[0] for c in ENQUEUED])
def test_enqueued_trial_runs_first_with_its_fixed_values(fixed, suggest, want):
    study = new_study()
    study.enqueue_trial({"p": fixed}, user_attrs={"origin": "queue"})
    [waiting] = study.trials
    assert (waiting.state, waiting.params, waiting.user_attrs) == (WAITING, {}, {"origin": "queue"})
    trial = study.ask()
    assert trial.number == 0
    assert trial.user_attrs == {}  # only what is set through this object shows
    value = suggest(trial)
    if want is not None or fixed is None:
        assert value == want and type(value) is type(want)
    else:
        assert value != fixed
    study.tell(0, 1.0)
    assert study.ask().number == 1  # the queue is empty again


def test_enqueue_twice_queues_two_trials():
    study = new_study()
    study.enqueue_trial({"x": 0.25})
    study.enqueue_trial({"x": 0.25})
    assert [t.state for t in study.trials] == [WAITING, WAITING]
    assert [study.ask().suggest_float("x", 0, 1) for _ in range(2)] == [0.25, 0.25]


@pytest.mark.parametrize(
    "args, error, message, note",
    [
        (({"x": [1]},), TypeError, "Unsupported type for CategoryLabel: list", None),
        (({"x": b"1"},), TypeError, "Unsupported type for CategoryLabel: bytes", None),
        (({1: 0.5},), TypeError, None, None),
        (([("x", 1)],), TypeError, "'list' object is not an instance of 'dict'", "params"),
        (({"x": 1}, ["a"]), TypeError, "'list' object is not an instance of 'dict'", "user_attrs"),
        (({"x": 1}, {"a": 1}), TypeError, None, None),
    ],
    ids=["list_value", "bytes_value", "int_key", "params_not_a_dict", "user_attrs_not_a_dict", "attr_value_int"],
)
def test_enqueue_refusals_store_nothing(args, error, message, note):
    study = new_study()
    with pytest.raises(error) as info:
        study.enqueue_trial(*args)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert study.trials == []


# ---- add_trial ----


def test_add_trial():
    study = new_study()
    study.add_trial(create_trial(value=2.0, params={"x": 0.5}, distributions={"x": _float01()}))
    study.add_trial(create_trial(state=FAIL))
    assert [(t.number, t.state, t.values, t.params) for t in study.trials] == [
        (0, COMPLETE, [2.0], {"x": 0.5}),
        (1, FAIL, None, {}),
    ]
    assert study.best_trial.number == 0
    # A stored trial of another study is copied as a new trial of this one.
    other = new_study()
    other.add_trial(study.trials[0])
    [copied] = other.trials
    assert (copied.study_id, copied.number, copied.values, copied.params) == (other._study_id, 0, [2.0], {"x": 0.5})


def _float01():
    from corvane import Distribution

    return Distribution.float(0, 1)


@pytest.mark.parametrize(
    "trial, error, message",
    [
        (
            lambda: create_trial(values=[1.0, 2.0]),
            ValueError,
            "The added trial has 2 values, which is different from the number of objectives 1 in the study.",
        ),
        (
            lambda: PersistedTrial(
                trial_id=0,
                study_id=0,
                number=0,
                state=COMPLETE,
                values=[1.0],
                params={"x": 2.0},
                distributions={"x": _float01()},
            ),
            StorageInternalError,
            "storage internal error: ",
        ),
    ],
    ids=["wrong_count", "value_outside_distribution"],
)
def test_add_trial_refusals_store_nothing(trial, error, message):
    study = new_study()
    with pytest.raises(error) as info:
        study.add_trial(trial())
    assert str(info.value).startswith(message)
    assert study.trials == []


def test_add_trial_needs_a_persisted_trial():
    with pytest.raises(TypeError) as info:
        new_study().add_trial({"value": 1.0})
    assert str(info.value) == "'dict' object is not an instance of 'PersistedTrial'"
    assert info.value.__notes__ == ["while processing 'trial'"]


# ---- trial lists ----


def test_trial_lists_and_state_filters():
    storage = InMemoryStorage(apply_discard=True)
    study = new_study(storage=storage)
    for state in [COMPLETE, PRUNED, COMPLETE, FAIL, COMPLETE]:
        study.tell(study.ask().number, 1.0 if state == COMPLETE else None, None if state == COMPLETE else state)
    running = study.ask()
    listed_while_running = study.trials[-1]
    testing.share_storage(storage).discard(study.trials[2]._trial_id)
    assert [t.number for t in study.trials] == [0, 1, 3, 4, 5]
    cases = [
        (None, [0, 1, 3, 4, 5]),
        ([COMPLETE], [0, 4]),
        ([COMPLETE, COMPLETE], [0, 4]),
        ((FAIL, PRUNED), [1, 3]),
        ([], []),
        ([WAITING], []),
    ]
    for states, want in cases:
        assert [t.number for t in study.get_trials(states=states)] == want, states
    study.tell(running.number, 1.0)
    assert listed_while_running.state == RUNNING  # the listed state is that of the moment
    assert study.trials[-1].state == COMPLETE


@pytest.mark.parametrize("states", [[1], "COMPLETE", COMPLETE], ids=["int_item", "text", "single_state"])
def test_get_trials_refuses_other_states(states):
    with pytest.raises(TypeError) as info:
        new_study().get_trials(states=states)
    assert info.value.__notes__ == ["while processing 'states'"]


# ---- best trials ----


def study_with_values(directions, rows, states=None):
    study = new_study(directions=directions)
    for row in rows:
        study.tell(study.ask().number, row)
    return study


@pytest.mark.parametrize(
    "direction, values, want",
    [
        ("minimize", [1.0, 0.5, 0.5], 1),
        ("maximize", [1.0, 3.0, 3.0, -math.inf], 1),
        ("minimize", [math.inf, -math.inf], 1),
    ],
    ids=["min_earliest_of_equals", "max", "infinite"],
)
def test_best_trial(direction, values, want):
    study = study_with_values([direction], values)
    study.tell(study.ask().number, state=FAIL)
    assert study.best_trial.number == want


@pytest.mark.parametrize(
    "directions, rows, want",
    [
        (["minimize", "minimize"], [(1, 2), (2, 1), (2, 2)], [0, 1]),
        (["minimize", "minimize"], [(1, 2), (1, 2), (3, 3)], [0, 1]),
        (["maximize", "minimize"], [(1, 2), (2, 1), (2, 2)], [1]),
        (["minimize"], [(3,), (1,), (1,)], [1, 2]),
    ],
    ids=["trade_off", "equal_both_kept", "mixed_directions", "one_objective"],
)
def test_best_trials(directions, rows, want):
    study = study_with_values(directions, rows)
    study.ask()  # running trials do not count
    assert [t.number for t in study.best_trials] == want


@pytest.mark.parametrize(
    "directions, rows, message",
    [
        (["minimize"], [], "Failed to get the best trial: NoCompletedTrial"),
        (
            ["minimize", "maximize"],
            [(1, 2)],
            "Failed to get the best trial: UnsupportedMultiObjective: The best trial is not defined for a "
            "multi-objective study; use best_trials instead.",
        ),
    ],
    ids=["no_complete_trial", "two_objectives"],
)
def test_best_trial_errors(directions, rows, message):
    study = study_with_values(directions, rows)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        study.best_trial


def test_best_trials_of_no_complete_trial_is_empty():
    study = study_with_values(["minimize", "minimize"], [])
    study.ask()
    assert study.best_trials == []


# ---- user attributes ----


def test_user_attrs():
    study = new_study()
    assert study.user_attrs == {}
    study.set_user_attr("a", "1")
    study.set_user_attrs({"b": "2", "a": "3"})
    study.ask().suggest_categorical("c", ["x"])  # stores system attributes (the choices), never shown
    assert study.user_attrs == {"a": "3", "b": "2"}


@pytest.mark.parametrize(
    "kwargs, want",
    [
        ({"key": "n"}, "42"),
        ({"key": "n", "decoder": int}, 42),
        ({"key": "n", "default": 5, "decoder": None}, "42"),
        ({"key": "missing"}, None),
        ({"key": "missing", "default": 5, "decoder": int}, 5),
        ({"key": "missing", "default": None}, None),
    ],
    ids=["text", "decoded", "none_decoder", "missing", "default_not_decoded", "none_default"],
)
def test_get_user_attr(kwargs, want):
    study = new_study()
    study.set_user_attr("n", "42")
    got = study.get_user_attr(**kwargs)
    assert got == want and type(got) is type(want)


def test_get_user_attr_decoder_errors_propagate():
    study = new_study()
    study.set_user_attr("n", "x")
    with pytest.raises(ValueError, match="invalid literal for int"):
        study.get_user_attr("n", decoder=int)


@pytest.mark.parametrize(
    "call, note",
    [
        (lambda s: s.set_user_attr("k", 1), "value"),
        (lambda s: s.set_user_attr(1, "v"), "key"),
        (lambda s: s.get_user_attr(1), "key"),
        (lambda s: s.set_user_attrs({"k": 1}), None),
        (lambda s: s.set_user_attrs([("k", "v")]), None),
    ],
    ids=["set_value_int", "set_key_int", "get_key_int", "attrs_value_int", "attrs_list"],
)
def test_user_attr_argument_errors(call, note):
    study = new_study()
    with pytest.raises((TypeError, AttributeError)) as info:
        call(study)
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert study.user_attrs == {}


def test_set_user_attrs_takes_any_mapping_with_items():
    study = new_study()
    study.set_user_attrs(study.user_attrs | {"a": "b"})
    trial = study.ask()
    trial.set_user_attr("t", "u")
    study.set_user_attrs(study.trials[0].user_attrs)  # an AttrsDictView has items() too
    assert study.user_attrs == {"a": "b", "t": "u"}


# ---- storage failures ----

POISONED = "Failed to acquire the storage guard"
POISONED_DEBUG = "Failed to acquire the storage guard: PoisonError { .. }"
ACCESSORS = [
    ("trials", lambda s: s.trials, POISONED),
    ("get_trials", lambda s: s.get_trials(), POISONED),
    ("best_trial", lambda s: s.best_trial, POISONED_DEBUG),
    ("best_trials", lambda s: s.best_trials, POISONED),
    ("user_attrs", lambda s: s.user_attrs, POISONED),
    ("get_user_attr", lambda s: s.get_user_attr("k"), POISONED_DEBUG),
    ("set_user_attr", lambda s: s.set_user_attr("k", "v"), POISONED_DEBUG),
    ("set_user_attrs", lambda s: s.set_user_attrs({"k": "v"}), POISONED_DEBUG),
]


@pytest.mark.parametrize("read, message", [c[1:] for c in ACCESSORS], ids=[c[0] for c in ACCESSORS])
def test_accessors_on_a_poisoned_storage(read, message):
    storage = InMemoryStorage()
    study = create_study(storage=storage, sampler=RandomSampler())
    study.tell(study.ask().number, 1.0)
    testing.share_storage(storage).poison()
    with pytest.raises(RuntimeError) as info:
        read(study)
    assert str(info.value) == message


def test_ask_tell_enqueue_and_add_on_a_poisoned_storage():
    storage = InMemoryStorage()
    study = create_study(storage=storage, sampler=RandomSampler())
    number = study.ask().number
    testing.share_storage(storage).poison()
    with pytest.raises(RuntimeError, match="Failed to acquire a storage guard: poisoned lock"):
        study.ask()
    with pytest.raises(RuntimeError, match="^Failed to tell: Unexpected: Failed to acquire a storage guard"):
        study.tell(number, 1.0)
    with pytest.raises(RuntimeError, match="poisoned lock"):
        study.enqueue_trial({"x": 1})
    with pytest.raises(RuntimeError, match="poisoned lock"):
        study.add_trial(create_trial(value=1.0))


def test_accessors_of_a_deleted_study():
    storage = InMemoryStorage()
    study = create_study(storage=storage, sampler=RandomSampler())
    testing.share_storage(storage).delete_study(study._study_id)
    for read, message in [
        (lambda: study.trials, "Failed to get trials: StudyNotFound"),
        (lambda: study.user_attrs, "Failed to get study: StudyNotFound"),
        (lambda: study.best_trial, "Failed to get the best trial: StudyNotFound"),
        (lambda: study.best_trials, "Failed to get the pareto front: StudyNotFound"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            read()
    for call in [lambda: study.set_user_attr("k", "v"), lambda: study.get_user_attr("k"), study.ask]:
        with pytest.raises(KeyError, match="Study not found"):
            call()


# ---- borrowing across threads ----


def test_set_user_attrs_fails_while_another_thread_is_in_ask():
    """A thread blocked inside ask (waiting for the storage lock this thread holds) keeps its shared
    borrow of the study: an exclusive use fails at once, shared uses go on."""
    storage = InMemoryStorage()
    study = create_study(storage=storage, sampler=RandomSampler())
    asked = []
    seen = {}

    def while_locked():
        worker = threading.Thread(target=lambda: asked.append(study.ask()))
        worker.start()
        while True:  # until the worker holds its borrow; it then waits for the lock
            try:
                study.set_user_attrs(None)  # refused after the borrow, before the storage is touched
            except AttributeError:
                continue
            except RuntimeError as e:
                seen["exclusive"] = str(e)
                break
        seen["shared"] = study.study_name
        return worker

    worker = testing.share_storage(storage).call_with_write_lock(while_locked)
    worker.join()
    assert seen == {"exclusive": "Already borrowed", "shared": "default"}
    assert [t.number for t in asked] == [0]
    study.set_user_attrs({"free": "again"})
