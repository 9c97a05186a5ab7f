import math

import numpy as np
import pytest

from corvane import Distribution

FLOAT_CASES = [
    ("step_snaps_high", dict(low=0, high=1, step=0.3), 0.8999999999999999, 0.3),
    ("whole_steps_keep_high", dict(low=0, high=1, step=0.25), 1.0, 0.25),
    ("tolerance_keeps_high", dict(low=0, high=1, step=0.1), 1.0, 0.1),
    ("none_step", dict(low=0, high=1, step=None), 1.0, None),
    ("ints_accepted", dict(low=0, high=3), 3.0, None),
]


@pytest.mark.parametrize("kwargs, high, step", [c[1:] for c in FLOAT_CASES], ids=[c[0] for c in FLOAT_CASES])
def test_float(kwargs, high, step):
    d = Distribution.float(**kwargs).to_dict()
    assert d == {"type": "FloatDistribution", "low": float(kwargs["low"]), "high": high, "log": False, "step": step}
    assert type(d["low"]) is float


INT_CASES = [
    ("snaps_high", (0, 10, False, 3), 9),
    ("widest_range", (-2**53, 2**53 - 1, False, 2), 2**53 - 2),
]


@pytest.mark.parametrize("args, high", [c[1:] for c in INT_CASES], ids=[c[0] for c in INT_CASES])
def test_int(args, high):
    d = Distribution.int(*args).to_dict()
    assert d["type"] == "IntDistribution"
    assert d["high"] == high
    assert d["low"] == args[0]


ARG_ERRORS = [
    ("int_step_none", lambda: Distribution.int(0, 10, step=None), TypeError, "step"),
    ("int_float_low", lambda: Distribution.int(0.5, 10), TypeError, "low"),
    ("int_low_overflow", lambda: Distribution.int(2**63, 10), OverflowError, "low"),
    ("float_log_int", lambda: Distribution.float(0, 1, log=1), TypeError, "log"),
    ("float_log_none", lambda: Distribution.float(0, 1, log=None), TypeError, "log"),
    ("float_text_high", lambda: Distribution.float(0, "1"), TypeError, "high"),
    ("choices_text", lambda: Distribution.categorical("abc"), TypeError, "choices"),
    ("choices_not_sequence", lambda: Distribution.categorical(3), TypeError, "choices"),
]


@pytest.mark.parametrize("call, cls, name", [c[1:] for c in ARG_ERRORS], ids=[c[0] for c in ARG_ERRORS])
def test_argument_errors_name_the_argument(call, cls, name):
    with pytest.raises(cls) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_log_takes_numpy_bool():
    assert Distribution.float(1, 2, log=np.bool_(True)).to_dict()["log"] is True


def test_missing_and_unknown_arguments():
    with pytest.raises(TypeError, match="missing required argument: 'high'"):
        Distribution.float(0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'lo'"):
        Distribution.float(lo=0, high=1)
    with pytest.raises(TypeError, match="multiple values for argument 'low'"):
        Distribution.float(0, 1, low=0)
    with pytest.raises(TypeError, match="takes 4 positional arguments but 5 were given"):
        Distribution.float(0, 1, False, None, 1)


LABELS = [
    ("bool", True, True),
    ("int", 3, 3),
    ("float", 2.5, 2.5),
    ("text", "a", "a"),
    ("none", None, None),
    ("int_min", -2**63, -2**63),
    ("numpy_float", np.float64(1.5), 1.5),
    ("text_one", "1", "1"),
]


@pytest.mark.parametrize("choice, back", [c[1:] for c in LABELS], ids=[c[0] for c in LABELS])
def test_category_labels_round_trip_with_kind(choice, back):
    (result,) = Distribution.categorical([choice]).to_dict()["choices"]
    assert result == back
    assert type(result) is type(back)


def test_mixed_choices_keep_order_from_list_or_tuple():
    for choices in ([True, 3, 2.5, "a", None], (True, 3, 2.5, "a", None)):
        assert Distribution.categorical(choices).to_dict() == {
            "type": "CategoricalDistribution", "choices": [True, 3, 2.5, "a", None]}


def test_nan_choice_is_kept():
    (result,) = Distribution.categorical([math.nan]).to_dict()["choices"]
    assert math.isnan(result)


def test_bool_choice_is_the_singleton():
    assert Distribution.categorical([False]).to_dict()["choices"][0] is False


LABEL_ERRORS = [
    ("dict", [{}], "Unsupported type for categorical choice"),
    ("numpy_int", [np.int64(1)], "Unsupported type for categorical choice"),
    ("bytes", [b"a"], "Unsupported type for categorical choice"),
    ("tuple", [(1,)], "Unsupported type for categorical choice"),
    ("int_overflow", [2**63], "Failed to extract i64: "),
    ("lone_surrogate", ["\ud800"], "Failed to extract String: "),
]


@pytest.mark.parametrize("choices, text", [c[1:] for c in LABEL_ERRORS], ids=[c[0] for c in LABEL_ERRORS])
def test_unsupported_choices(choices, text):
    with pytest.raises(RuntimeError) as info:
        Distribution.categorical(choices)
    assert str(info.value).startswith(text)


def test_int_overflow_names_overflow_error():
    with pytest.raises(RuntimeError, match="OverflowError"):
        Distribution.categorical([2**63])


# What no value can be drawn from is refused, by the core's one check that suggest uses too.
REFUSED = [
    ("float_low_above_high", lambda: Distribution.float(1, 0, step=0.3),
     "Invalid range: expected low <= high, got low=1 and high=0."),
    ("float_zero_step", lambda: Distribution.float(0, 1, step=0), "Invalid step: expected a step above 0, got 0."),
    ("float_negative_step", lambda: Distribution.float(0, 1, step=-0.3),
     "Invalid step: expected a step above 0, got -0.3."),
    ("float_log_at_zero", lambda: Distribution.float(0, 1, log=True),
     "Invalid range: a log scale needs low > 0, got low=0."),
    ("int_low_above_high", lambda: Distribution.int(5, 3), "Invalid range: expected low <= high, got low=5 and high=3."),
    ("int_zero_step", lambda: Distribution.int(0, 10, False, 0), "Invalid step: expected a step above 0, got 0."),
    ("no_choices", lambda: Distribution.categorical([]), "Invalid choices: choices must not be empty."),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refuses_what_cannot_be_sampled(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_str_and_repr():
    d = Distribution.float(0, 1)
    text = "{'type': 'FloatDistribution', 'low': 0.0, 'high': 1.0, 'log': False, 'step': None}"
    assert str(d) == text
    i = Distribution.int(0, 10)
    assert repr(i) == 'Distribution("{\'type\': \'IntDistribution\', \'low\': 0, \'high\': 10, \'log\': False, ' \
                      '\'step\': 1}")'


def test_repr_escapes_double_quotes_of_the_dict_text():
    d = Distribution.categorical(["it's"])
    assert str(d) == "{'type': 'CategoricalDistribution', 'choices': [\"it's\"]}"
    assert repr(d) == 'Distribution("{\'type\': \'CategoricalDistribution\', \'choices\': [\\"it\'s\\"]}")'


def test_distributions_compare_by_identity():
    a, b = Distribution.float(0, 1), Distribution.float(0, 1)
    assert a != b
    assert a == a
