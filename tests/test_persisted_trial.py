import math
import re

import pytest
from corvane import Distribution, PersistedTrial, TrialState
from corvane.exceptions import StorageInternalError, TrialDiscarded

IDS = dict(trial_id=0, study_id=0, number=0)


def make(**kwargs):
    return PersistedTrial(**{**IDS, **kwargs})


CONSTRUCTOR_ERRORS = [
    (
        "complete_without_values",
        dict(state=TrialState.COMPLETE),
        ValueError,
        "value or values must be specified when state is COMPLETE",
    ),
    (
        "value_and_values",
        dict(state=TrialState.COMPLETE, value=1.0, values=[1.0]),
        ValueError,
        "value and values must not be specified at the same time",
    ),
    (
        "param_empty_distributions",
        dict(state=TrialState.FAIL, params={"x": 0.5}, distributions={}),
        ValueError,
        "Parameter 'x' is not found in distributions.",
    ),
    (
        "param_no_distributions",
        dict(state=TrialState.FAIL, params={"x": 0.5}),
        ValueError,
        "Parameter 'x' is not found in distributions.",
    ),
    (
        "nan_complete",
        dict(state=TrialState.COMPLETE, values=[math.nan]),
        StorageInternalError,
        "storage internal error: values should not contain NaN.",
    ),
]


@pytest.mark.parametrize(
    "kwargs, cls, text", [c[1:] for c in CONSTRUCTOR_ERRORS], ids=[c[0] for c in CONSTRUCTOR_ERRORS]
)
def test_constructor_errors(kwargs, cls, text):
    with pytest.raises(cls) as info:
        make(**kwargs)
    assert str(info.value) == text


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="missing required keyword-only argument: 'state'"):
        PersistedTrial(trial_id=0, study_id=0, number=0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        make(state=TrialState.FAIL, x=1)
    with pytest.raises(TypeError) as info:
        make(state=1)
    assert info.value.__notes__ == ["while processing 'state'"]
    with pytest.raises(OverflowError) as info:
        PersistedTrial(trial_id=-1, study_id=0, number=0, state=TrialState.FAIL)
    assert info.value.__notes__ == ["while processing 'trial_id'"]


def test_fail_with_values_keeps_none_and_nan_is_dropped():
    assert make(state=TrialState.FAIL, values=[1.0]).values is None
    assert make(state=TrialState.FAIL, values=[math.nan]).values is None


VALUES = [
    ("complete_two", dict(state=TrialState.COMPLETE, values=[1.0, 2.0]), [1.0, 2.0], 1.0),
    ("pruned", dict(state=TrialState.PRUNED), None, None),
    ("complete_empty", dict(state=TrialState.COMPLETE, values=[]), [], None),
    ("complete_single_value", dict(state=TrialState.COMPLETE, value=3), [3.0], 3.0),
]


@pytest.mark.parametrize("kwargs, values, value", [c[1:] for c in VALUES], ids=[c[0] for c in VALUES])
def test_values_and_value(kwargs, values, value):
    t = make(**kwargs)
    assert t.values == values
    assert t.value == value


def test_owned_categorical_parameter():
    t = make(
        state=TrialState.COMPLETE,
        value=1.0,
        params={"c": "b"},
        distributions={"c": Distribution.categorical(["a", "b"])},
    )
    assert t.params == {"c": "b"}
    assert t.internal_params == {"c": 1.0}
    assert t.distributions["c"].to_dict()["choices"] == ["a", "b"]


def test_ids_and_subclass_repr():
    class Mine(PersistedTrial):
        pass

    t = Mine(trial_id=7, study_id=3, number=2, state=TrialState.WAITING)
    assert (t.id, t._trial_id, t.study_id, t.number, t.state) == (7, 7, 3, 2, TrialState.WAITING)
    assert repr(t).startswith("Mine(number=2 state=WAITING values=None params={} ")


def test_text_forms():
    t = make(state=TrialState.COMPLETE, value=1.0, params={"x": 0.5}, distributions={"x": Distribution.float(0, 1)})
    text = str(t)
    assert text == (
        "number=0 state=COMPLETE values=Some([1.0]) params={'x': 0.5} distributions={\"x\": "
        "PyDistribution { distribution: Float { low: 0.0, high: 1.0, step: None, log: false }, "
        "category_labels: None }} user_attrs={} system_attrs={}"
    )
    assert repr(t) == f"PersistedTrial({text})"


GET_USER_ATTR = [
    ("absent_default_not_decoded", dict(key="missing", default=5, decoder=lambda s: 1 / 0), 5),
    ("absent_no_default", dict(key="missing"), None),
    ("decoded", dict(key="n", decoder=int), 12),
    ("plain", dict(key="n"), "12"),
    ("system_never_returned", dict(key="s"), None),
    ("none_decoder_counts_as_absent", dict(key="n", decoder=None), "12"),
]


@pytest.mark.parametrize("kwargs, result", [c[1:] for c in GET_USER_ATTR], ids=[c[0] for c in GET_USER_ATTR])
def test_get_user_attr(kwargs, result):
    t = make(state=TrialState.FAIL, user_attrs={"n": "12"}, system_attrs={"s": "x"})
    key = kwargs.pop("key")
    assert t.get_user_attr(key, **kwargs) == result


def test_get_user_attr_key_must_be_text():
    t = make(state=TrialState.FAIL)
    with pytest.raises(TypeError) as info:
        t.get_user_attr(1)
    assert info.value.__notes__ == ["while processing 'key'"]


def test_decoder_exception_propagates():
    t = make(state=TrialState.FAIL, user_attrs={"n": "x"})
    with pytest.raises(ValueError):
        t.get_user_attr("n", decoder=int)


def test_constraints():
    t = make(state=TrialState.FAIL, system_attrs={"constraints:c1": "0.5", "constraints:c2": "-1", "other": "z"})
    assert t.constraints == {"c1": 0.5, "c2": -1.0}
    bad = make(state=TrialState.FAIL, number=3, system_attrs={"constraints:c": "x"})
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "Unexpected: Failed to parse constraint as f64 : invalid float "
            "literal (constraint 'c' of trial 3 holds \"x\")"
        ),
    ):
        bad.constraints


def test_no_setters():
    t = make(state=TrialState.FAIL)
    with pytest.raises(AttributeError):
        t.number = 3


# ---- storage handles ----


def float_param(storage, trial_id, name="x", value=0.5):
    storage.set_param(trial_id, name, Distribution.float(0, 1), value)


def test_handle_reads_the_storage_on_every_access(storage, trial_id):
    handle = storage.trial(trial_id)
    assert handle.state is TrialState.RUNNING
    assert handle.values is None
    float_param(storage, trial_id)
    storage.tell(trial_id, [2.0])
    assert handle.params == {"x": 0.5}
    assert handle.values == [2.0]
    assert handle.datetime_complete is not None
    # The state is the one of the moment the handle was made.
    assert handle.state is TrialState.RUNNING
    assert "state=RUNNING values=Some([2.0])" in str(handle)
    assert storage.trial(trial_id).state is TrialState.COMPLETE


def test_handle_categorical_with_and_without_study_labels(storage, study_id, trial_id):
    storage.set_param(trial_id, "c", Distribution.categorical(["a", "b"]), 1)
    handle = storage.trial(trial_id)
    assert handle.params == {"c": "b"}
    assert handle.distributions["c"].to_dict()["choices"] == ["a", "b"]
    other = storage.create_study("other")
    t2 = storage.create_trial(other)
    # A categorical distribution recorded without choices: the index shows as an int.
    storage.set_param(t2, "c", Distribution.categorical(["a", "b"]).__class__.categorical([None, None]), 1)
    assert storage.trial(t2).params == {"c": None}


DISCARDED = [
    "values",
    "value",
    "params",
    "distributions",
    "internal_params",
    "datetime_start",
    "datetime_complete",
    "intermediate_values",
    "constraints",
]


@pytest.mark.parametrize("prop", DISCARDED, ids=str)
def test_handle_of_discarded_trial(storage, trial_id, prop):
    handle = storage.trial(trial_id)
    storage.discard(trial_id)
    assert (handle.id, handle.number, handle.study_id, handle.state) == (trial_id, 0, 0, TrialState.RUNNING)
    with pytest.raises(TrialDiscarded) as info:
        getattr(handle, prop)
    assert info.value.args == ("Trial discarded",)


def test_handle_of_deleted_study(storage, study_id, trial_id):
    handle = storage.trial(trial_id)
    storage.delete_study(study_id)
    # The in-memory storage forgets the trials of a deleted study with the study.
    with pytest.raises(KeyError) as info:
        handle.values
    assert info.value.args in [("Study not found",), ("Trial not found",)]
    with pytest.raises(KeyError):
        str(handle)


POISONED = [
    ("values", "Failed to acquire the storage guard"),
    ("params", "Failed to acquire the storage guard"),
    ("datetime_start", "Failed to acquire the storage guard"),
    ("constraints", "Failed to acquire the storage guard: PoisonError { .. }"),
]


@pytest.mark.parametrize("prop, text", POISONED, ids=[c[0] for c in POISONED])
def test_handle_on_poisoned_storage(storage, trial_id, prop, text):
    handle = storage.trial(trial_id)
    storage.poison()
    with pytest.raises(RuntimeError) as info:
        getattr(handle, prop)
    assert str(info.value) == text
    assert handle.number == 0  # answered without the storage
    with pytest.raises(RuntimeError, match="PoisonError"):
        handle.get_user_attr("k")


def test_poisoned_category_label_lookup(storage, trial_id):
    storage.set_param(trial_id, "c", Distribution.categorical(["a"]), 0)
    handle = storage.trial(trial_id)
    storage.poison()
    with pytest.raises(RuntimeError, match="^Failed to acquire the storage guard$"):
        handle.params


UNSHOWABLE = [
    # (id, internal value, distribution, the error)
    (
        "index_beyond_the_choices",
        3.0,
        Distribution.categorical(["a", "b"]),
        "categorical value is out of range: parameter 'c' of trial 4 holds 3, which is no index of its 2 choices",
    ),
    (
        "nan_choice",
        math.nan,
        Distribution.categorical(["a", "b"]),
        "categorical value is out of range: parameter 'c' of trial 4 holds NaN, which is no index of its 2 choices",
    ),
    (
        "nan_integer",
        math.nan,
        Distribution.int(0, 3),
        "integer value is not a number: parameter 'c' of trial 4 holds NaN",
    ),
]


@pytest.mark.parametrize("value, distribution, error", [c[1:] for c in UNSHOWABLE], ids=[c[0] for c in UNSHOWABLE])
def test_internal_value_that_no_choice_or_integer_stands_for(value, distribution, error):
    # Only another program writing into a shared file leaves such a value (SQLite's NULL reads as NaN); the
    # record is read back by attribute name, unvalidated.
    from conftest import testing

    class Like:
        id, number, state, values = 0, 4, TrialState.COMPLETE, [1.0]
        internal_params = {"c": value}
        distributions = {"c": distribution}
        user_attrs, system_attrs = {}, {}

    t, _ = testing.read_trial(Like(), 0)
    for read in (lambda: t.params, lambda: str(t)):
        # The value cannot be shown: the error says which trial and parameter hold it, rather than showing 0
        # or the first choice in its place.
        with pytest.raises(ValueError, match=f"^{re.escape('Internal representation of ' + error)}$"):
            read()
