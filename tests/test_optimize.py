"""Study.optimize: what the objective's result or exception makes of each trial, and the loop itself."""

import collections
import math
import threading
import types
import warnings

import numpy as np
import pytest
from conftest import testing
from corvane import InMemoryStorage, RandomSampler, TPESampler, Trial, TrialState, create_study
from corvane.exceptions import TrialPruned

COMPLETE, PRUNED, FAIL, RUNNING = TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL, TrialState.RUNNING
BAD_CATCH = "The catch argument must be an exception class or an iterable of exception classes."
NOT_VALUES = "Objective function must return either int, float or tuple[int | float]. error="


def new_study(directions=("minimize",), storage=None, sampler=None):
    return create_study(
        storage=storage or InMemoryStorage(), directions=list(directions), sampler=sampler or RandomSampler(seed=1)
    )


def outcomes(study):
    return [(t.state, t.values) for t in study.trials]


RESULTS = [
    # (id, result, number of directions, state, values, warning)
    ("int", 3, 1, COMPLETE, [3.0], None),
    ("true", True, 1, COMPLETE, [1.0], None),
    ("float", 0.5, 1, COMPLETE, [0.5], None),
    ("numpy_float", np.float64(2.0), 1, COMPLETE, [2.0], None),
    ("infinite", -math.inf, 1, COMPLETE, [-math.inf], None),
    ("tuple", (1.0,), 1, COMPLETE, [1.0], None),
    ("list_of_two", [1, 2.5], 2, COMPLETE, [1.0, 2.5], None),
    ("numpy_array", np.array([0.5, 1.5]), 2, COMPLETE, [0.5, 1.5], None),
    ("generator", (v for v in [4.0]), 1, COMPLETE, [4.0], None),
    ("nan", math.nan, 1, FAIL, None, "The value NaN is not acceptable"),
    ("nan_in_tuple", (1.0, math.nan), 2, FAIL, None, "The value NaN is not acceptable"),
    ("too_many", (0.1, 0.2), 1, FAIL, None, "The number of the values 2 did not match the number of the objectives 1"),
    ("too_few", [1.0], 2, FAIL, None, "The number of the values 1 did not match the number of the objectives 2"),
    ("empty_tuple", (), 1, FAIL, None, "The number of the values 0 did not match the number of the objectives 1"),
    ("empty_text", "", 1, FAIL, None, "The number of the values 0 did not match the number of the objectives 1"),
]


@pytest.mark.parametrize(
    "result, n_directions, state, values, warning", [c[1:] for c in RESULTS], ids=[c[0] for c in RESULTS]
)
def test_objective_results(result, n_directions, state, values, warning):
    study = new_study(directions=["minimize"] * n_directions)
    calls = []

    def objective(trial):
        calls.append(trial)
        return result

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert study.optimize(objective, 1) is None
    assert [str(w.message) for w in caught] == ([warning] if warning else [])
    assert all(w.category is UserWarning for w in caught)
    assert outcomes(study) == [(state, values)]
    assert len(calls) == 1 and isinstance(calls[0], Trial)


class Pruned(TrialPruned):
    pass


def raising(exception):
    def objective(trial):
        trial.suggest_float("x", 0, 1)
        raise exception

    return objective


def returning(result):
    return lambda trial: result


EXCEPTIONS = [
    # (id, objective, catch, states of the trials made by optimize(n_trials=3), exception raised)
    ("pruned", raising(TrialPruned()), None, [PRUNED] * 3, None),
    ("pruned_subclass", raising(Pruned()), (), [PRUNED] * 3, None),
    ("pruned_even_if_caught", raising(TrialPruned()), Exception, [PRUNED] * 3, None),
    ("caught", raising(ValueError("x")), ValueError, [FAIL] * 3, None),
    ("caught_by_base", raising(KeyError("x")), LookupError, [FAIL] * 3, None),
    ("caught_in_list", raising(ValueError("x")), [TypeError, ValueError], [FAIL] * 3, None),
    ("caught_in_generator", raising(ValueError("x")), (c for c in [ValueError]), [FAIL] * 3, None),
    ("not_caught", raising(ValueError("x")), TypeError, [FAIL], ValueError),
    ("no_catch", raising(ValueError("x")), None, [FAIL], ValueError),
    ("keyboard_interrupt", raising(KeyboardInterrupt()), Exception, [FAIL], KeyboardInterrupt),
    ("returns_none", returning(None), None, [FAIL], RuntimeError),
    ("returns_none_caught", returning(None), RuntimeError, [FAIL] * 3, None),
    ("returns_text", returning("ab"), None, [FAIL], TypeError),
    ("returns_text_caught", returning("ab"), TypeError, [FAIL] * 3, None),
    ("returns_huge_int", returning(10**400), None, [FAIL], RuntimeError),
    ("returns_item_beyond_64_bits", returning([2**63]), None, [FAIL], OverflowError),
    ("returns_mapping", returning({5.5: "loss"}), None, [FAIL], RuntimeError),
    ("returns_mapping_caught", returning({5.5: "loss"}), RuntimeError, [FAIL] * 3, None),
]


@pytest.mark.parametrize(
    "objective, catch, states, raised", [c[1:] for c in EXCEPTIONS], ids=[c[0] for c in EXCEPTIONS]
)
def test_objective_exceptions(objective, catch, states, raised):
    study = new_study()
    if raised is None:
        study.optimize(objective, 3, catch=catch)
    else:
        with pytest.raises(raised):
            study.optimize(objective, 3, catch=catch)
    assert [state for state, _ in outcomes(study)] == states


def test_result_conversion_errors_name_the_cause():
    study = new_study()
    with pytest.raises(RuntimeError) as info:
        study.optimize(returning(None), 1)
    assert str(info.value).startswith(NOT_VALUES + "PyErr { type: <class 'TypeError'>, value: TypeError(")
    with pytest.raises(RuntimeError) as info:
        study.optimize(returning(10**400), 1)
    assert str(info.value).startswith("Failed to extract f64: PyErr { type: <class 'OverflowError'>")


class Scores(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __getitem__(self, key):
        return {5.5: 1.0}[key]

    def __iter__(self):
        return iter([5.5])

    def __len__(self):
        return 1


MAPPINGS = [
    ("dict", {5.5: "loss"}),
    ("dict_of_numbers", {0: 1.0}),
    ("empty_dict", {}),
    ("ordered_dict", collections.OrderedDict([(5.5, "loss")])),
    ("mapping_proxy", types.MappingProxyType({5.5: "loss"})),
    ("mapping_class", Scores()),
]


@pytest.mark.parametrize("result", [c[1] for c in MAPPINGS], ids=[c[0] for c in MAPPINGS])
def test_a_mapping_is_not_a_sequence_of_values(result):
    study = new_study()
    with pytest.raises(RuntimeError) as info:
        study.optimize(returning(result), 1)
    mapping = f"{type(result).__name__} is a mapping, not a number or a sequence of numbers"
    assert str(info.value).startswith(NOT_VALUES + f"PyErr {{ type: <class 'TypeError'>, value: TypeError('{mapping}')")
    assert outcomes(study) == [(FAIL, None)]
    # Study.tell reads its values the same way, and refuses them before anything is stored.
    number = study.ask().number
    with pytest.raises(RuntimeError) as info:
        study.tell(number, result)
    assert str(info.value).startswith(NOT_VALUES + f"PyErr {{ type: <class 'TypeError'>, value: TypeError('{mapping}')")
    assert outcomes(study) == [(FAIL, None), (RUNNING, None)]


@pytest.mark.parametrize(
    "catch, error, message",
    [
        (int, TypeError, "'type' object is not iterable"),
        (3, TypeError, "'int' object is not iterable"),
        (["ValueError"], TypeError, BAD_CATCH),
        ([ValueError, 3], TypeError, BAD_CATCH),
        ([ValueError, int], TypeError, BAD_CATCH),
    ],
    ids=["class_not_an_exception", "int", "text_item", "int_item", "class_item_not_an_exception"],
)
def test_bad_catch_is_refused_before_any_trial(catch, error, message):
    study = new_study()
    calls = []
    with pytest.raises(error, match=f"^{message}$"):
        study.optimize(calls.append, 2, catch=catch)
    assert calls == [] and study.trials == []


def test_n_trials():
    study = new_study()
    calls = []
    assert study.optimize(calls.append, 0) is None
    assert calls == [] and study.trials == []
    with pytest.raises(OverflowError) as info:
        study.optimize(calls.append, -1)
    assert info.value.__notes__ == ["while processing 'n_trials'"]
    with pytest.raises(TypeError):
        study.optimize(calls.append, 1.0)


def test_warning_turned_into_an_error_fails_the_trial_then_raises():
    study = new_study()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^The value NaN is not acceptable$"):
            study.optimize(returning(math.nan), 3)
    assert outcomes(study) == [(FAIL, None)]  # told, not left running; the loop ended


def test_objective_that_tells_its_own_trial():
    study = new_study()

    def objective(trial):
        study.tell(trial.number, 7.0)
        return 1.0

    with pytest.raises(RuntimeError, match="^Failed to tell: TrialAlreadyFinished"):
        study.optimize(objective, 3)
    assert outcomes(study) == [(COMPLETE, [7.0])]


def test_exclusive_study_members_fail_inside_the_objective():
    study = new_study()
    seen = []

    def objective(trial):
        study.set_user_attr("shared", "ok")
        try:
            study.set_user_attrs({"exclusive": "no"})
        except RuntimeError as e:
            seen.append(str(e))
        return 1.0

    study.optimize(objective, 1)
    assert seen == ["Already borrowed"]
    assert study.user_attrs == {"shared": "ok"}


def test_a_failing_ask_ends_the_loop_before_the_objective():
    storage = InMemoryStorage()
    study = new_study(storage=storage)
    testing.share_storage(storage).poison()
    calls = []
    with pytest.raises(RuntimeError, match="Failed to acquire a storage guard: poisoned lock"):
        study.optimize(calls.append, 2)
    assert calls == []


def test_enqueued_trials_run_first_with_their_values():
    study = new_study()
    study.enqueue_trial({"x": 0.25, "n": 3})
    study.enqueue_trial({"x": 7.0})  # outside the range: sampled instead
    seen = []
    study.optimize(lambda t: seen.append((t.number, t.suggest_float("x", 0, 1), t.suggest_int("n", 0, 5))) or 0.0, 3)
    assert seen[0] == (0, 0.25, 3)
    assert seen[1][0] == 1 and 0 <= seen[1][1] <= 1
    assert [t.number for t in study.trials] == [0, 1, 2]


@pytest.mark.parametrize(
    "sampler", [lambda: RandomSampler(seed=5), lambda: TPESampler(seed=5, n_startup_trials=5)], ids=["random", "tpe"]
)
def test_threads_optimising_one_study_lose_and_duplicate_nothing(sampler):
    n_threads, per_thread, n_enqueued = 4, 25, 8
    study = new_study(sampler=sampler())
    for i in range(n_enqueued):
        study.enqueue_trial({"x": i / 10})
    numbers, errors = [], []
    start = threading.Barrier(n_threads)

    def objective(trial):
        numbers.append(trial.number)
        return trial.suggest_float("x", 0, 1) ** 2 + trial.suggest_int("n", 0, 3)

    def worker():
        try:
            start.wait()
            study.optimize(objective, per_thread)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    total = n_threads * per_thread
    assert sorted(numbers) == list(range(total))
    trials = study.trials
    assert [t.number for t in trials] == list(range(total))
    assert all(t.state == COMPLETE for t in trials)
    assert sorted(t.params["x"] for t in trials[:n_enqueued]) == [i / 10 for i in range(n_enqueued)]
