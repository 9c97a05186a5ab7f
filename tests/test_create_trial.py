import math

import corvane
import pytest
from corvane import Distribution, TrialState
from corvane.exceptions import StorageInternalError


def test_single_value_gives_complete_trial_with_equal_timestamps():
    t = corvane.create_trial(value=1.0)
    assert t.state is TrialState.COMPLETE
    assert t.values == [1.0]
    assert t.params == {}
    assert (t.id, t.study_id, t.number) == (0, 0, 0)
    assert t.datetime_start is not None
    assert t.datetime_start == t.datetime_complete


TIMESTAMPS = [
    ("waiting", TrialState.WAITING, False, False),
    ("running", TrialState.RUNNING, True, False),
    ("pruned", TrialState.PRUNED, True, True),
    ("fail", TrialState.FAIL, True, True),
]


@pytest.mark.parametrize("state, start, complete", [c[1:] for c in TIMESTAMPS], ids=[c[0] for c in TIMESTAMPS])
def test_timestamps_by_state(state, start, complete):
    t = corvane.create_trial(state=state, value=3.0)
    assert (t.datetime_start is not None, t.datetime_complete is not None) == (start, complete)
    assert t.values is None  # the value is dropped


ERRORS = [
    ("nothing", {}, ValueError, "value or values must be specified when state is COMPLETE"),
    (
        "value_and_values",
        dict(value=1.0, values=[1.0]),
        ValueError,
        "value and values must not be specified at the same time",
    ),
    (
        "value_and_values_pruned",
        dict(state=TrialState.PRUNED, value=1.0, values=[1.0]),
        ValueError,
        "value and values must not be specified at the same time",
    ),
    (
        "param_without_distributions",
        dict(value=1.0, params={"x": 0.5}),
        ValueError,
        "Parameter 'x' is not found in distributions.",
    ),
    (
        "int_given_float",
        dict(value=1.0, params={"n": 5.5}, distributions={"n": Distribution.int(0, 10)}),
        ValueError,
        "Failed to convert parameter value: TypeError: 'float' object cannot be interpreted as an integer",
    ),
    (
        "float_given_text",
        dict(value=1.0, params={"x": "a"}, distributions={"x": Distribution.float(0, 1)}),
        ValueError,
        "Failed to convert parameter value: TypeError: must be real number, not str",
    ),
    (
        "true_is_not_1",
        dict(value=1.0, params={"c": True}, distributions={"c": Distribution.categorical([1, 2])}),
        ValueError,
        "Failed to convert parameter value: ValueError: parameter value is not contained in the "
        "categorical distribution",
    ),
    (
        "int_is_not_float",
        dict(value=1.0, params={"c": 1}, distributions={"c": Distribution.categorical([1.0])}),
        ValueError,
        "Failed to convert parameter value: ValueError: parameter value is not contained in the "
        "categorical distribution",
    ),
    (
        "unsupported_choice",
        dict(value=1.0, params={"c": [1]}, distributions={"c": Distribution.categorical([1])}),
        RuntimeError,
        "Unsupported type for categorical choice",
    ),
    (
        "distribution_without_param",
        dict(value=1.0, distributions={"x": Distribution.float(0, 1)}),
        StorageInternalError,
        "storage internal error: The number of parameters 0 and distributions 1 don't match.",
    ),
    (
        "above_high",
        dict(value=1.0, params={"x": 1.5}, distributions={"x": Distribution.float(0, 1)}),
        StorageInternalError,
        "storage internal error: The value 1.5 of parameter 'x' isn't contained in the "
        "distribution Float { low: 0.0, high: 1.0, step: None, log: false }.",
    ),
    (
        "nan_value",
        dict(values=[math.nan]),
        StorageInternalError,
        "storage internal error: values should not contain NaN.",
    ),
]


@pytest.mark.parametrize("kwargs, cls, text", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors(kwargs, cls, text):
    with pytest.raises(cls) as info:
        corvane.create_trial(**kwargs)
    assert str(info.value) == text


ARG_ERRORS = [
    ("state_none", dict(state=None), TypeError, "state", "'NoneType' object is not an instance of 'TrialState'"),
    ("values_text", dict(values="1"), TypeError, "values", "Can't extract `str` to `Vec`"),
    ("params_list", dict(params=[1]), TypeError, "params", "'list' object is not an instance of 'dict'"),
    (
        "user_attrs_view",
        dict(user_attrs=corvane.create_trial(value=1.0).user_attrs),
        TypeError,
        "user_attrs",
        "'AttrsDictView' object is not an instance of 'dict'",
    ),
    ("user_attr_int", dict(user_attrs={"a": 1}), TypeError, "user_attrs", "'int' object is not an instance of 'str'"),
    (
        "step_negative",
        dict(intermediate_values={-1: 0.0}),
        OverflowError,
        "intermediate_values",
        "number too small to fit in target type",
    ),
    (
        "step_too_large",
        dict(intermediate_values={2**32: 0.0}),
        OverflowError,
        "intermediate_values",
        "number too large to fit in target type",
    ),
    (
        "distribution_not_class",
        dict(distributions={"x": {}}),
        TypeError,
        "distributions",
        "'dict' object is not an instance of 'Distribution'",
    ),
]


@pytest.mark.parametrize("kwargs, cls, name, text", [c[1:] for c in ARG_ERRORS], ids=[c[0] for c in ARG_ERRORS])
def test_argument_errors(kwargs, cls, name, text):
    with pytest.raises(cls) as info:
        corvane.create_trial(value=1.0, **kwargs)
    assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        corvane.create_trial(TrialState.COMPLETE)


PARAMS = [
    ("int", Distribution.int(0, 10), 5, 5.0, 5),
    ("float_from_int", Distribution.float(0, 10), 3, 3.0, 3.0),
    ("categorical_index", Distribution.categorical([1, 2]), 2, 1.0, 2),
    ("duplicate_choices_first", Distribution.categorical(["a", "b", "a"]), "a", 0.0, "a"),
    ("none_choice", Distribution.categorical(["a", None]), None, 1.0, None),
    ("float_choice_zero", Distribution.categorical([0.0]), -0.0, 0.0, 0.0),
    ("value_at_high", Distribution.float(0, 1), 1.0, 1.0, 1.0),
]


@pytest.mark.parametrize("dist, value, internal, external", [c[1:] for c in PARAMS], ids=[c[0] for c in PARAMS])
def test_parameters(dist, value, internal, external):
    t = corvane.create_trial(value=1.0, params={"p": value}, distributions={"p": dist})
    assert t.internal_params == {"p": internal}
    assert t.params == {"p": external}
    assert type(t.params["p"]) is type(external)


def test_distributions_carry_their_choices():
    labelled = corvane.create_trial(
        value=1.0, params={"c": "b"}, distributions={"c": Distribution.categorical(["a", "b", "c"])}
    )
    bare = labelled.distributions["c"]  # carries its choices again
    assert bare.to_dict()["choices"] == ["a", "b", "c"]


def test_empty_values_list_is_a_complete_trial_without_values():
    t = corvane.create_trial(values=[])
    assert t.values == []
    assert t.value is None


def test_attributes_and_intermediate_values():
    t = corvane.create_trial(
        value=1.0, user_attrs={"a": "1"}, system_attrs={"a": "2"}, intermediate_values={0: 0.5, 3: 0.25}
    )
    assert t.user_attrs.to_dict() == {"a": "1"}
    assert t.system_attrs.to_dict() == {"a": "2"}
    assert t.intermediate_values == {0: 0.5, 3: 0.25}
    assert all(type(k) is int for k in t.intermediate_values)
