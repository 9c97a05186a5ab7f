"""Trial-like objects that a user's storage hands back, read by attribute name."""

import datetime as dt
import math
import types

import corvane
import pytest
from conftest import testing
from corvane import Distribution, TrialState


def like(**overrides):
    fields = dict(
        id=5,
        number=2,
        state=TrialState.COMPLETE,
        values=[1.0],
        internal_params={"x": 0.5},
        distributions={"x": Distribution.float(0, 1)},
        user_attrs={"u": "1"},
        system_attrs={"s": "2"},
    )
    fields.update(overrides)
    return types.SimpleNamespace(**{k: v for k, v in fields.items() if v is not DROP})


DROP = object()


def test_reads_every_field():
    t, labels = testing.read_trial(like(intermediate_values={3: 0.25}), 7)
    assert (t.id, t.study_id, t.number, t.state, t.values) == (5, 7, 2, TrialState.COMPLETE, [1.0])
    assert t.internal_params == {"x": 0.5}
    assert t.intermediate_values == {3: 0.25}
    assert (t.user_attrs.to_dict(), t.system_attrs.to_dict()) == ({"u": "1"}, {"s": "2"})
    assert t.datetime_start is None and t.datetime_complete is None
    assert labels == {}


def test_id_falls_back_to_trial_id():
    assert testing.read_trial(like(id=DROP, _trial_id=9), 0)[0].id == 9
    assert testing.read_trial(like(_trial_id=9), 0)[0].id == 5
    with pytest.raises(AttributeError, match="_trial_id"):
        testing.read_trial(like(id=DROP), 0)
    with pytest.raises(TypeError):
        testing.read_trial(like(id=None, _trial_id=9), 0)


def test_category_labels_of_categorical_distributions():
    _, labels = testing.read_trial(
        like(
            internal_params={"c": 1.0, "x": 0.5},
            distributions={"c": Distribution.categorical(["a", "b", "c"]), "x": Distribution.float(0, 1)},
        ),
        0,
    )
    assert sorted(labels) == ["category_labels:c:0", "category_labels:c:1", "category_labels:c:2"]
    assert labels["category_labels:c:1"] == "s:b"


def test_the_systems_own_trial_round_trips(local_tz):
    local_tz("TEST-3")
    original = corvane.create_trial(
        value=2.0,
        params={"c": "b", "n": 4},
        distributions={"c": Distribution.categorical(["a", "b"]), "n": Distribution.int(0, 9)},
        user_attrs={"u": "1"},
        system_attrs={"s": "2"},
        intermediate_values={1: 0.5},
    )
    t, labels = testing.read_trial(original, 3)
    for name in (
        "id",
        "number",
        "state",
        "values",
        "internal_params",
        "intermediate_values",
        "params",
        "datetime_start",
        "datetime_complete",
    ):
        assert getattr(t, name) == getattr(original, name), name
    assert t.user_attrs == original.user_attrs and t.system_attrs == original.system_attrs
    assert {k: d.to_dict() for k, d in t.distributions.items()} == {
        k: d.to_dict() for k, d in original.distributions.items()
    }
    assert len(labels) == 2


STATES = [
    ("fail_drops_values", dict(state=TrialState.FAIL, values=[1.0]), None),
    ("complete_nan_unvalidated", dict(values=[math.nan]), "nan"),
    ("outside_distribution_unvalidated", dict(internal_params={"x": 5.0}), [1.0]),
]


@pytest.mark.parametrize("overrides, values", [c[1:] for c in STATES], ids=[c[0] for c in STATES])
def test_nothing_is_validated(overrides, values):
    t, _ = testing.read_trial(like(**overrides), 0)
    if values == "nan":
        assert math.isnan(t.values[0])
    else:
        assert t.values == values


def test_optional_attributes_may_be_missing_but_not_none():
    t, _ = testing.read_trial(like(), 0)
    assert t.intermediate_values == {}
    with pytest.raises(TypeError, match="'NoneType' object is not an instance of 'dict'"):
        testing.read_trial(like(intermediate_values=None), 0)


def test_datetimes_are_converted(local_tz):
    local_tz("UTC0")
    t, _ = testing.read_trial(like(datetime_start=dt.datetime(2024, 1, 1, 8), datetime_complete=None), 0)
    assert t.datetime_start == dt.datetime(2024, 1, 1, 8)
    assert t.datetime_complete is None


ERRORS = [
    ("complete_without_values", dict(values=None), ValueError, "values must be specified when state is COMPLETE"),
    ("values_text", dict(values="1"), TypeError, "Can't extract `str` to `Vec`"),
    ("state_int", dict(state=1), TypeError, "'int' object is not an instance of 'TrialState'"),
    ("number_too_large", dict(number=2**32), OverflowError, "number too large to fit in target type"),
    ("params_list", dict(internal_params=[]), RuntimeError, "internal_params must be a dict"),
    ("distributions_list", dict(distributions=[]), RuntimeError, "distributions must be a dict"),
    (
        "distribution_dict",
        dict(distributions={"x": {}}),
        TypeError,
        "'dict' object is not an instance of 'Distribution'",
    ),
    ("missing_user_attrs", dict(user_attrs=DROP), AttributeError, None),
]


@pytest.mark.parametrize("overrides, cls, text", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors(overrides, cls, text):
    with pytest.raises(cls) as info:
        testing.read_trial(like(**overrides), 0)
    if text is not None:
        assert str(info.value) == text
