"""Trials added whole from elsewhere (Study.add_trial): one that contradicts the study's distributions is
refused, and one that is taken reads back as the study's own and holds later suggestions to itself."""

import pytest
from corvane import (
    Distribution,
    TPESampler,
    TrialState,
    create_study,
    create_trial,
)
from foreign_files import states

FAIL = TrialState.FAIL


def tpe_study():
    study = create_study(sampler=TPESampler(seed=1, n_startup_trials=2))
    study.optimize(
        lambda t: {"a": 0.0, "b": 1.0}[t.suggest_categorical("x", ["a", "b"])] + t.suggest_float("y", 0, 1), 3
    )
    return study


def trial_of_another_study():
    """A stored trial whose study has the choices of x in the other order."""
    other = create_study()
    other.optimize(lambda t: 0.0 if t.suggest_categorical("x", ["b", "a"]) == "a" else 1.0, 1)
    return other.trials[0]


def complete(params, distributions):
    return create_trial(params=params, distributions=distributions, values=[1.0])


FOREIGN = [
    (
        "int_for_categorical",
        lambda: complete({"x": 7}, {"x": Distribution.int(0, 10)}),
        "Parameter 'x' is stored as Categorical { cardinality: 2 }; "
        "the added trial has Int { low: 0, high: 10, step: 1, log: false }.",
    ),
    (
        "more_choices",
        lambda: complete({"x": "c"}, {"x": Distribution.categorical(["a", "b", "c"])}),
        "Parameter 'x' is stored as Categorical { cardinality: 2 }; "
        "the added trial has Categorical { cardinality: 3 }.",
    ),
    (
        "choices_in_other_order",
        lambda: complete({"x": "b"}, {"x": Distribution.categorical(["b", "a"])}),
        "The choices of parameter 'x' differ from the study's.",
    ),
    (
        "stored_trial_with_other_choices",
        trial_of_another_study,
        "The choices of parameter 'x' differ from the study's.",
    ),
    (
        "log_for_linear",
        lambda: complete({"y": 0.5}, {"y": Distribution.float(0.1, 1, log=True)}),
        "Parameter 'y' is stored as Float { low: 0.0, high: 1.0, step: None, log: false }; the added trial has Float { "
        "low: 0.1, high: 1.0, step: None, log: true }.",
    ),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in FOREIGN], ids=[c[0] for c in FOREIGN])
def test_trial_that_contradicts_the_study_is_refused(make, message):
    study = tpe_study()
    with pytest.raises(ValueError) as info:
        study.add_trial(make())
    assert str(info.value) == "Incompatible distribution for the parameter: " + message
    assert len(study.trials) == 3
    study.optimize(lambda t: float(t.suggest_categorical("x", ["a", "b"]) == "b") + t.suggest_float("y", 0, 1), 3)
    assert states(study) == [TrialState.COMPLETE] * 6


def test_added_trial_reads_back_and_holds_later_suggestions_to_itself():
    study = create_study(sampler=TPESampler(seed=1, n_startup_trials=2))
    study.add_trial(
        complete({"x": 7, "c": "q"}, {"x": Distribution.int(0, 10), "c": Distribution.categorical(["p", "q"])})
    )
    assert study.trials[0].params == {"x": 7, "c": "q"}
    trial = study.ask()
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("x", ["a", "b"])
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("c", ["q", "p"])
    study.tell(trial.number, state=FAIL)
    study.optimize(lambda t: t.suggest_int("x", 0, 10) + (t.suggest_categorical("c", ["p", "q"]) == "q"), 4)
    assert states(study)[2:] == [TrialState.COMPLETE] * 4
