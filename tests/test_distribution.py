import math
import sys

import numpy as np
import pytest
from corvane import CmaEsSampler, Distribution, NSGAIISampler, RandomSampler, TPESampler, create_study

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
    ("widest_range", (-(2**53), 2**53 - 1, False, 2), 2**53 - 2),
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
    ("int_min", -(2**63), -(2**63)),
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
            "type": "CategoricalDistribution",
            "choices": [True, 3, 2.5, "a", None],
        }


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
    (
        "float_low_above_high",
        lambda: Distribution.float(1, 0, step=0.3),
        "Invalid range: expected low <= high, got low=1 and high=0.",
    ),
    ("float_zero_step", lambda: Distribution.float(0, 1, step=0), "Invalid step: expected a step above 0, got 0."),
    (
        "float_negative_step",
        lambda: Distribution.float(0, 1, step=-0.3),
        "Invalid step: expected a step above 0, got -0.3.",
    ),
    (
        "float_log_at_zero",
        lambda: Distribution.float(0, 1, log=True),
        "Invalid range: a log scale needs low > 0, got low=0.",
    ),
    (
        "int_low_above_high",
        lambda: Distribution.int(5, 3),
        "Invalid range: expected low <= high, got low=5 and high=3.",
    ),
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
    assert repr(i) == "Distribution(\"{'type': 'IntDistribution', 'low': 0, 'high': 10, 'log': False, 'step': 1}\")"


def test_repr_escapes_double_quotes_of_the_dict_text():
    d = Distribution.categorical(["it's"])
    assert str(d) == "{'type': 'CategoricalDistribution', 'choices': [\"it's\"]}"
    assert repr(d) == "Distribution(\"{'type': 'CategoricalDistribution', 'choices': [\\\"it's\\\"]}\")"


def test_distributions_compare_by_identity():
    a, b = Distribution.float(0, 1), Distribution.float(0, 1)
    assert a != b
    assert a == a


# ---- Samplers and the distributions the module accepts ----

MAX_FLOAT = sys.float_info.max

UNDRAWABLE = [
    # (id, kind, args, kwargs, what is invalid, how)
    (
        "int_near_2_63",
        "int",
        (2**63 - 3, 2**63 - 1),
        {},
        "range",
        "expected bounds within -2**53 and 2**53, got low=9223372036854775805 and high=9223372036854775807",
    ),
    (
        "int_stepped_beyond_2_53",
        "int",
        (2**60 + 1, 2**60 + 3),
        {"step": 2},
        "range",
        "expected bounds within -2**53 and 2**53, got low=1152921504606846977 and high=1152921504606846979",
    ),
    (
        "int_low_beyond_2_53",
        "int",
        (-(2**53) - 1, 0),
        {},
        "range",
        "expected bounds within -2**53 and 2**53, got low=-9007199254740993 and high=0",
    ),
    ("float_infinite_high", "float", (0, math.inf), {}, "range", "expected finite bounds, got low=0 and high=inf"),
    (
        "float_log_infinite_high",
        "float",
        (1, math.inf),
        {"log": True},
        "range",
        "expected finite bounds, got low=1 and high=inf",
    ),
    (
        "float_width_beyond_doubles",
        "float",
        (-1.7e308, 1.7e308),
        {},
        "range",
        "expected a finite high - low, got low=-1.7e308 and high=1.7e308",
    ),
    ("float_step_infinite", "float", (0, 1), {"step": math.inf}, "step", "expected a finite step, got inf"),
    (
        "float_step_beyond_doubles",
        "float",
        (-MAX_FLOAT / 2, MAX_FLOAT / 2),
        {"step": MAX_FLOAT / 4},
        "step",
        "expected a finite high - low + step, got low=-8.988465674311579e307 and high=8.988465674311579e307 and "
        "step=4.4942328371557893e307",
    ),
]


@pytest.mark.parametrize(
    "kind, args, kwargs, subject, how", [c[1:] for c in UNDRAWABLE], ids=[c[0] for c in UNDRAWABLE]
)
def test_what_no_sampler_can_draw_is_refused_at_the_call(kind, args, kwargs, subject, how):
    study = create_study(sampler=TPESampler(seed=1))
    trial = study.ask()
    with pytest.raises(ValueError) as info:
        getattr(trial, f"suggest_{kind}")("p", *args, **kwargs)
    assert str(info.value) == f"Invalid {subject} for parameter 'p': {how}."
    assert study.trials[0].params == {}
    with pytest.raises(ValueError) as info:
        getattr(Distribution, kind)(*args, **kwargs)
    assert str(info.value) == f"Invalid {subject}: {how}."


BEYOND_64_BITS = [
    # (id, args, kwargs, the argument refused): integers the argument conversion cannot hold at all, refused
    # before the range checks above see them
    ("high", (0, 2**63), {}, "high"),
    ("low", (-(2**63) - 1, 0), {}, "low"),
    ("step", (0, 10), {"step": 2**64}, "step"),
]


@pytest.mark.parametrize("args, kwargs, name", [c[1:] for c in BEYOND_64_BITS], ids=[c[0] for c in BEYOND_64_BITS])
def test_an_integer_beyond_64_bits_is_refused_as_an_overflow_naming_the_argument(args, kwargs, name):
    study = create_study(sampler=TPESampler(seed=1))
    trial = study.ask()
    with pytest.raises(OverflowError) as info:
        trial.suggest_int("p", *args, **kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]
    assert study.trials[0].params == {}
    with pytest.raises(OverflowError) as info:
        Distribution.int(*args, **kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


EDGES = [
    # (id, kind, args, kwargs): the widest, narrowest and most finely stepped ranges still accepted
    ("int_widest", "int", (-(2**53), 2**53), {}),
    ("int_top_step_2", "int", (2**53 - 5, 2**53 - 1), {"step": 2}),
    ("int_log_logs_coincide", "int", (2**53 - 2, 2**53), {"log": True}),
    ("int_log_half_step_below_zero", "int", (1, 100), {"log": True, "step": 2}),
    ("float_widest", "float", (-MAX_FLOAT / 2, MAX_FLOAT / 2), {}),
    ("float_log_widest", "float", (5e-324, MAX_FLOAT), {"log": True}),
    ("float_log_logs_coincide", "float", (1e300, 1e300 * (1 + 4.4e-16)), {"log": True}),
    ("float_more_steps_than_doubles_count", "float", (0, 1e300), {"step": 1e-300}),
]
SAMPLERS = {
    "random": lambda: RandomSampler(seed=1),
    "tpe": lambda: TPESampler(seed=1, n_startup_trials=3),
    "tpe_multivariate": lambda: TPESampler(seed=1, n_startup_trials=3, multivariate=True),
    "nsga2": lambda: NSGAIISampler(seed=1, population_size=4),
    "cmaes": lambda: CmaEsSampler(seed=1),
}


@pytest.mark.parametrize("sampler", list(SAMPLERS))
@pytest.mark.parametrize("kind, args, kwargs", [c[1:] for c in EDGES], ids=[c[0] for c in EDGES])
def test_every_accepted_range_samples(kind, args, kwargs, sampler):
    study = create_study(sampler=SAMPLERS[sampler]())
    drawn = []

    def objective(trial):
        drawn.append(getattr(trial, f"suggest_{kind}")("p", *args, **kwargs))
        return trial.suggest_float("q", 0, 1)

    study.optimize(objective, 12)
    low, high = args
    step = kwargs.get("step", 1) if kind == "int" else None
    for v in drawn:
        assert type(v) is (int if kind == "int" else float)
        assert low <= v <= high, v
        if step is not None:
            assert (v - low) % step == 0, v
