"""Parameter importance from Python: PedAnovaImportanceEvaluator and get_param_importances."""

import math
import warnings
import weakref

import corvane
import numpy as np
import pytest
from conftest import testing
from corvane import Distribution, InMemoryStorage, RandomSampler, create_study, create_trial
from corvane.importance import PedAnovaImportanceEvaluator, get_param_importances
from test_locking import hang_guard, while_a_holder_needs_python  # noqa: F401

CONDITION = "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied"
NO_EFFECT = "If `evaluate_on_local` is False, `region_quantile` has no effect."
UNIT = Distribution.float(0, 1)


def new_study(directions=("minimize",), storage=None):
    return create_study(
        storage=storage or InMemoryStorage(), directions=list(directions), sampler=RandomSampler(seed=0)
    )


def study_of(rows, directions=("minimize",)):
    """A study with one complete trial per (values, params) row; every parameter is a float in [0, 1]."""
    study = new_study(directions)
    for values, params in rows:
        study.add_trial(create_trial(values=list(values), params=params, distributions={name: UNIT for name in params}))
    return study


def ordered_study(n=20):
    """x follows the objective, y alternates."""
    return study_of([([i], {"x": i / n, "y": (i % 2) * 0.5}) for i in range(n)])


# ---- the evaluator class ----


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(target_quantile=1.0),
        dict(target_quantile=0.0),
        dict(target_quantile=0.3, region_quantile=0.3),
        dict(region_quantile=1.5),
        dict(target_quantile=math.nan),
    ],
    ids=["target_one", "target_zero", "equal", "region_above_one", "nan"],
)
def test_quantiles_outside_the_condition(kwargs):
    with pytest.raises(ValueError, match="^" + CONDITION.replace("(", r"\(") + "$"):
        PedAnovaImportanceEvaluator(**kwargs)


ARGUMENT_ERRORS = [
    ("local_as_int", dict(evaluate_on_local=1), "evaluate_on_local"),
    ("quantile_as_text", dict(target_quantile="0.1"), "target_quantile"),
    ("region_none", dict(region_quantile=None), "region_quantile"),
]


@pytest.mark.parametrize("kwargs, name", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_constructor_argument_types(kwargs, name):
    with pytest.raises(TypeError) as info:
        PedAnovaImportanceEvaluator(**kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_quantiles_accept_what_float_accepts():
    class Quantile:
        def __float__(self):
            return 0.25

    PedAnovaImportanceEvaluator(target_quantile=Quantile(), region_quantile=np.float32(0.5))
    PedAnovaImportanceEvaluator(region_quantile=1)
    with pytest.raises(TypeError):
        PedAnovaImportanceEvaluator(0.1)  # keyword-only


def test_warning_only_when_region_quantile_is_set_without_local_evaluation():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        PedAnovaImportanceEvaluator(region_quantile=0.5, evaluate_on_local=False)
        PedAnovaImportanceEvaluator(evaluate_on_local=False)
        PedAnovaImportanceEvaluator(region_quantile=0.5)
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, NO_EFFECT)]
    assert caught[0].filename == __file__


def test_warning_turned_into_an_error_makes_no_object():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=NO_EFFECT):
            PedAnovaImportanceEvaluator(region_quantile=0.5, evaluate_on_local=False)


def test_class_is_final_without_dict_or_weak_references():
    cls = PedAnovaImportanceEvaluator
    assert cls.__module__ == "corvane.importance"
    assert cls.__qualname__ == "PedAnovaImportanceEvaluator"
    assert cls.__text_signature__ == "(*, target_quantile=0.1, region_quantile=1.0, evaluate_on_local=True)"
    assert cls.evaluate.__text_signature__ == "($self, study, params=None, *, target=None)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    e = cls()
    assert not hasattr(e, "__dict__")
    with pytest.raises(AttributeError):
        e.target_quantile = 0.2
    with pytest.raises(TypeError):
        weakref.ref(e)


def test_function_is_bound_to_the_module_and_exported():
    assert get_param_importances.__self__ is corvane._corvane
    assert get_param_importances.__text_signature__ == (
        "(study, *, evaluator=None, params=None, target=None, normalize=True)"
    )
    assert corvane.importance.__all__ == ["PedAnovaImportanceEvaluator", "get_param_importances"]
    assert corvane.get_param_importances is get_param_importances
    assert corvane.PedAnovaImportanceEvaluator is PedAnovaImportanceEvaluator


# ---- evaluate and get_param_importances ----

CALL_ERRORS = [
    ("study_not_a_study", lambda s: get_param_importances(object()), "study", "is not an instance of 'Study'"),
    (
        "evaluate_study_not_a_study",
        lambda s: PedAnovaImportanceEvaluator().evaluate(None),
        "study",
        "is not an instance of 'Study'",
    ),
    (
        "evaluator_of_another_type",
        lambda s: get_param_importances(s, evaluator=object()),
        "evaluator",
        "is not an instance of 'PedAnovaImportanceEvaluator'",
    ),
    ("params_as_str", lambda s: get_param_importances(s, params="x"), "params", "Can't extract `str` to `Vec`"),
    (
        "evaluate_params_as_str",
        lambda s: PedAnovaImportanceEvaluator().evaluate(s, "x"),
        "params",
        "Can't extract `str` to `Vec`",
    ),
    ("params_not_str", lambda s: get_param_importances(s, params=[1]), "params", None),
    ("normalize_as_int", lambda s: get_param_importances(s, normalize=1), "normalize", None),
]


@pytest.mark.parametrize("call, name, text", [c[1:] for c in CALL_ERRORS], ids=[c[0] for c in CALL_ERRORS])
def test_argument_errors(call, name, text):
    with pytest.raises(TypeError, match=text) as info:
        call(ordered_study())
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_arguments_are_taken_in_order_before_the_target_runs():
    calls = []
    with pytest.raises(TypeError) as info:
        get_param_importances(ordered_study(), evaluator=1, params="x", target=calls.append, normalize=1)
    assert info.value.__notes__ == ["while processing 'evaluator'"]
    with pytest.raises(TypeError) as info:
        get_param_importances(ordered_study(), params="x", target=calls.append, normalize=1)
    assert info.value.__notes__ == ["while processing 'params'"]
    assert calls == []


def test_missing_parameters():
    message = (
        'Study must contain at least one completed trial for each specified parameter. Missing parameters: ["w", "v"].'
    )
    with pytest.raises(ValueError) as info:
        get_param_importances(ordered_study(), params=["w", "x", "v"])
    assert str(info.value) == message


def test_study_without_complete_trials():
    study = new_study()
    study.ask()
    assert get_param_importances(study) == {}
    assert get_param_importances(study, target="not callable") == {}
    assert PedAnovaImportanceEvaluator().evaluate(study, target=lambda t: pytest.fail("called")) == {}


def test_raw_and_normalised_importances():
    study = ordered_study()
    raw = get_param_importances(study, normalize=False)
    assert raw == PedAnovaImportanceEvaluator().evaluate(study)
    assert set(raw) == {"x", "y"} and raw["x"] > raw["y"] > 0
    normalised = get_param_importances(study)
    assert normalised == pytest.approx({name: v / sum(raw.values()) for name, v in raw.items()})
    assert get_param_importances(study, params=["y"], normalize=False) == {"y": raw["y"]}
    custom = PedAnovaImportanceEvaluator(target_quantile=0.3)
    assert get_param_importances(study, evaluator=custom, normalize=False) == custom.evaluate(study)


def test_normalising_zero_importances_shares_equally():
    # Every group of each parameter holds a single trial, so nothing is added for either.
    study = new_study()
    for i in range(4):
        d = Distribution.float(0, 1 + i)
        study.add_trial(create_trial(value=i, params={"a": 0.5, "b": 0.5}, distributions={"a": d, "b": d}))
    raw = get_param_importances(study, normalize=False)
    assert raw == {"a": 0.0, "b": 0.0} and all(math.copysign(1, v) == -1 for v in raw.values())
    assert get_param_importances(study) == {"a": 0.5, "b": 0.5}


# ---- the target ----


def test_target_is_called_once_per_complete_trial_in_storage_order():
    study = new_study(["minimize", "maximize"])
    for values in ([1, 1], None, [math.inf, 2], [3, 3]):
        trial = study.ask()
        trial.suggest_float("x", 0, 1)
        study.tell(trial.number, values, corvane.TrialState.FAIL if values is None else None)
    seen = []

    def target(trial):
        # The storage lock is not held: the trial's properties can be read.
        seen.append((type(trial).__name__, trial.number, trial.state, set(trial.params)))
        return trial.number

    get_param_importances(study, target=target)
    complete = corvane.TrialState.COMPLETE
    assert seen == [("PersistedTrial", n, complete, {"x"}) for n in (0, 2, 3)]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("convert", [float, int, Index, np.float64], ids=["float", "int", "index", "numpy"])
def test_target_results_go_through_float_conversion(convert):
    study = ordered_study()
    by_number = get_param_importances(study, target=lambda t: t.number)
    assert get_param_importances(study, target=lambda t: convert(t.number)) == by_number


def test_target_failures_stop_at_once():
    study = ordered_study(5)
    calls = []

    def returns_none(trial):
        calls.append(trial.number)

    with pytest.raises(TypeError):
        get_param_importances(study, target=returns_none)
    assert calls == [0]

    def raises_on_second(trial):
        calls.append(trial.number)
        if trial.number == 1:
            raise KeyError("mine")
        return trial.number

    calls.clear()
    with pytest.raises(KeyError, match="mine"):
        PedAnovaImportanceEvaluator().evaluate(study, target=raises_on_second)
    assert calls == [0, 1]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_target_values_that_are_not_finite_leave_the_trial_out(bad):
    rows = [([i], {"x": i / 20, "y": (i * 7 % 20) / 20}) for i in range(20)]
    study = study_of(rows)
    without = study_of(rows[:3] + rows[4:])
    target = lambda t: bad if t.number == 3 else t.params["y"]  # noqa: E731
    assert get_param_importances(study, target=target) == get_param_importances(without, target=lambda t: t.params["y"])


def test_target_is_minimised_whatever_the_directions():
    study = study_of([([i, -i], {"x": i / 20, "y": (i % 2) * 0.5}) for i in range(20)], ["maximize", "minimize"])
    by_x = get_param_importances(study, target=lambda t: t.params["x"])
    assert by_x["x"] > by_x["y"]
    # Without a target the best trials are those with the largest first value: also ordered by x.
    by_values = get_param_importances(study)
    assert by_values["x"] > by_values["y"]


# ---- faults of the evaluator ----


def test_integer_over_the_widest_range_is_evaluated():
    study = new_study()

    def objective(trial):
        w = trial.suggest_int("w", -(2**53), 2**53)
        return w / 2**53 + 0.01 * trial.suggest_float("y", 0, 1)

    for _ in range(100):
        trial = study.ask()
        study.tell(trial.number, objective(trial))
    importances = get_param_importances(study)
    assert importances["w"] > 0.5


SHORT_ROWS = [("one", ["minimize"], [[]]), ("two", ["minimize", "maximize"], [[], [1.0]])]


@pytest.mark.parametrize("directions, short_rows", [c[1:] for c in SHORT_ROWS], ids=[c[0] for c in SHORT_ROWS])
def test_complete_trials_with_too_few_values_are_left_out(directions, short_rows):
    storage = InMemoryStorage()
    study = new_study(directions, storage)
    for i in range(10):
        trial = study.ask()
        trial.suggest_float("x", 0, 1)
        study.tell(trial.number, [float(i), float(i * 3 % 10)][: len(directions)])
    before = get_param_importances(study, normalize=False)
    # A storage may hold complete trials without values, or with fewer values than directions.
    view = testing.share_storage(storage)
    for values in short_rows:
        trial_id = view.create_trial(study._study_id)
        view.set_param(trial_id, "x", UNIT, 0.5)
        view.tell(trial_id, values)
    assert get_param_importances(study, normalize=False) == before


# ---- quality ----


def quadratic_study(seed, transform):
    rng = np.random.default_rng(seed)
    study = new_study()
    for x, y, z in rng.random((300, 3)):
        value = transform(100 * (x - 0.3) ** 2 + 0.1 * y)
        study.add_trial(
            create_trial(value=value, params={"x": x, "y": y, "z": z}, distributions={"x": UNIT, "y": UNIT, "z": UNIT})
        )
    return study


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_the_parameter_that_matters_takes_most_of_the_importance(seed):
    importances = get_param_importances(quadratic_study(seed, lambda v: v))
    assert importances["x"] > 0.9
    assert importances["x"] > 10 * max(importances["y"], importances["z"])


@pytest.mark.parametrize("transform", [math.exp, lambda v: v**3], ids=["exp", "cube"])
def test_increasing_transforms_of_the_objective_change_nothing(transform):
    for seed in (0, 1):
        assert get_param_importances(quadratic_study(seed, transform)) == get_param_importances(
            quadratic_study(seed, lambda v: v)
        )


# ---- storage lock ----


def test_poisoned_storage():
    storage = InMemoryStorage()
    study = new_study(storage=storage)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=3)
    testing.share_storage(storage).poison()
    with pytest.raises(
        RuntimeError, match="^Unexpected: Failed to acquire storage guard: poisoned lock: another task failed inside"
    ):
        get_param_importances(study)
    with pytest.raises(RuntimeError, match="^Failed to acquire the storage guard$"):
        get_param_importances(study, target=lambda t: 0.0)


@pytest.mark.parametrize("target", [None, lambda t: t.number], ids=["objective", "target"])
def test_storage_waits_release_the_interpreter(target, hang_guard):  # noqa: F811
    storage = InMemoryStorage()
    study = new_study(storage=storage)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), n_trials=5)
    expected = get_param_importances(study, target=target)
    view = testing.share_storage(storage)
    assert while_a_holder_needs_python(view, lambda: get_param_importances(study, target=target)) == expected
