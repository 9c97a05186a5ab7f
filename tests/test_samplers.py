"""The built-in sampler classes and SamplerContext, driven directly from Python."""

import math

import pytest
from conftest import testing
from corvane import (
    CmaEsSampler,
    Distribution,
    InMemoryStorage,
    InMemoryTrialQueue,
    NSGAIISampler,
    RandomSampler,
    SamplerContext,
    StudyDirection,
    TPESampler,
    TrialState,
    create_study,
)

MIN = StudyDirection.MINIMIZE
INVALID_STORAGE = (
    "Invalid storage type. Use corvane.Storage for built-in storages or corvane.PyObjectStorage for Python "
    "StorageProtocol implementations."
)
X = Distribution.float(0, 1)


def context(study_id=0, trial_number=0, trial_id=0, directions=(MIN,)):
    return SamplerContext(study_id=study_id, trial_number=trial_number, trial_id=trial_id, directions=list(directions))


@pytest.fixture
def study():
    """An InMemoryStorage holding one minimised study, and a view of its core storage to fill it with."""
    storage = InMemoryStorage()
    view = testing.share_storage(storage)
    return storage, view, view.create_study("s")


def complete_trials(view, study_id, values):
    """One complete trial per value, each with x = that value; returns the next trial's context."""
    for v in values:
        trial_id = view.create_trial(study_id)
        view.set_param(trial_id, "x", X, v)
        view.tell(trial_id, [v])
    trial_id = view.create_trial(study_id)
    return context(study_id=study_id, trial_number=len(values), trial_id=trial_id)


SAMPLERS = [("tpe", TPESampler), ("nsgaii", NSGAIISampler), ("random", RandomSampler), ("cmaes", CmaEsSampler)]
SAMPLER_IDS = [s[0] for s in SAMPLERS]
SAMPLER_CLASSES = [s[1] for s in SAMPLERS]


# ---- constructors ----


def chosen_params(sampler):
    """The parameters a study of 60 trials over two floats takes from `sampler`: past NSGA-II's first
    generation and several CMA-ES populations."""
    study = create_study(sampler=sampler)
    study.optimize(lambda t: (t.suggest_float("x", 0, 1) - 0.3) ** 2 + t.suggest_float("y", -1, 1) ** 2, 60)
    return [t.params for t in study.trials]


# Each accepted call, whether two samplers made by it choose alike, the calls that mean the same, and the
# calls that differ in one setting: the setting must change what the sampler chooses, so that a value read
# wrongly (a seed cut to 32 bits or saturated, an integer probability taken for another) shows.
ACCEPTED = [
    (
        "tpe_defaults",
        lambda: TPESampler(),
        True,
        [lambda: TPESampler(seed=None, n_startup_trials=10, multivariate=True)],
        [lambda: TPESampler(seed=1), lambda: TPESampler(n_startup_trials=5), lambda: TPESampler(multivariate=False)],
    ),
    (
        "tpe_all_options",
        lambda: TPESampler(seed=2**64 - 1, n_startup_trials=0, multivariate=False),
        True,
        [],
        [
            lambda: TPESampler(seed=2**64 - 2, n_startup_trials=0, multivariate=False),
            lambda: TPESampler(seed=2**32 - 1, n_startup_trials=0, multivariate=False),
            lambda: TPESampler(seed=2**64 - 1, n_startup_trials=10, multivariate=False),
            lambda: TPESampler(seed=2**64 - 1, n_startup_trials=0, multivariate=True),
        ],
    ),
    ("tpe_seed_none", lambda: TPESampler(seed=None), True, [lambda: TPESampler()], [lambda: TPESampler(seed=0)]),
    (
        "nsgaii_mutation_none",
        lambda: NSGAIISampler(mutation_prob=None),
        True,
        [lambda: NSGAIISampler()],
        [lambda: NSGAIISampler(mutation_prob=0.9)],
    ),
    (
        "nsgaii_integer_probabilities",
        lambda: NSGAIISampler(mutation_prob=0, crossover_prob=1, swapping_prob=0),
        True,
        [lambda: NSGAIISampler(mutation_prob=0.0, crossover_prob=1.0, swapping_prob=0.0)],
        [lambda: NSGAIISampler()],
    ),
    (
        "nsgaii_max_seed",
        lambda: NSGAIISampler(seed=2**64 - 1, population_size=2),
        True,
        [],
        [
            lambda: NSGAIISampler(seed=2**64 - 2, population_size=2),
            lambda: NSGAIISampler(seed=2**32 - 1, population_size=2),
            lambda: NSGAIISampler(seed=2**64 - 1, population_size=3),
        ],
    ),
    (
        "random_max_seed",
        lambda: RandomSampler(seed=2**64 - 1),
        True,
        [],
        [lambda: RandomSampler(seed=2**64 - 2), lambda: RandomSampler(seed=2**32 - 1), lambda: RandomSampler()],
    ),
    # Without a seed the cmaes package draws its own: two such samplers choose apart.
    ("cmaes_defaults", lambda: CmaEsSampler(), False, [], []),
    (
        "cmaes_largest_seed_smallest_population",
        lambda: CmaEsSampler(seed=2**32 - 1, popsize=2),
        True,
        [],
        [lambda: CmaEsSampler(seed=2**32 - 2, popsize=2), lambda: CmaEsSampler(seed=2**32 - 1, popsize=3)],
    ),
]


# The cmaes package divides by zero while weighting a population of two, and runs on with what it gets.
@pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning")
@pytest.mark.parametrize("make, repeats, same, different", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_constructor_accepts_and_each_setting_counts(make, repeats, same, different):
    chosen = chosen_params(make())
    assert (chosen_params(make()) == chosen) is repeats
    for other in same:
        assert chosen_params(other()) == chosen
    for other in different:
        assert chosen_params(other()) != chosen


ARGUMENT_ERRORS = [
    ("tpe_startup_none", lambda: TPESampler(n_startup_trials=None), TypeError, "n_startup_trials"),
    ("tpe_negative_seed", lambda: TPESampler(seed=-1), OverflowError, "seed"),
    ("tpe_seed_too_large", lambda: TPESampler(seed=2**64), OverflowError, "seed"),
    ("tpe_multivariate_int", lambda: TPESampler(multivariate=1), TypeError, "multivariate"),
    ("nsgaii_negative_seed", lambda: NSGAIISampler(seed=-1), OverflowError, "seed"),
    ("nsgaii_population_none", lambda: NSGAIISampler(population_size=None), TypeError, "population_size"),
    ("nsgaii_crossover_none", lambda: NSGAIISampler(crossover_prob=None), TypeError, "crossover_prob"),
    ("nsgaii_swapping_none", lambda: NSGAIISampler(swapping_prob=None), TypeError, "swapping_prob"),
    ("random_negative_seed", lambda: RandomSampler(seed=-1), OverflowError, "seed"),
    # The cmaes package takes 32-bit seeds and needs two solutions per population; it would refuse both at
    # the first tell.
    ("cmaes_negative_seed", lambda: CmaEsSampler(seed=-1), OverflowError, "seed"),
    ("cmaes_seed_beyond_32_bits", lambda: CmaEsSampler(seed=2**32), OverflowError, "seed"),
    ("cmaes_popsize_zero", lambda: CmaEsSampler(popsize=0), ValueError, "popsize"),
    ("cmaes_popsize_one", lambda: CmaEsSampler(popsize=1), ValueError, "popsize"),
    ("cmaes_negative_popsize", lambda: CmaEsSampler(popsize=-1), OverflowError, "popsize"),
    ("context_directions_text", lambda: context(directions="minimize"), TypeError, "directions"),
    ("context_direction_as_text", lambda: context(directions=["minimize"]), TypeError, "directions"),
    ("context_trial_id_too_large", lambda: context(trial_id=2**32), OverflowError, "trial_id"),
    ("context_negative_study_id", lambda: context(study_id=-1), OverflowError, "study_id"),
]


@pytest.mark.parametrize("call, cls, name", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_constructor_argument_errors_name_the_argument(call, cls, name):
    with pytest.raises(cls) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: TPESampler(1),
        lambda: NSGAIISampler(1),
        lambda: RandomSampler(1),
        lambda: CmaEsSampler(1),
        lambda: SamplerContext(0, 0, 0, []),
        lambda: SamplerContext(study_id=0, trial_number=0, trial_id=0),
        lambda: RandomSampler(sed=1),
    ],
    ids=[
        "tpe_positional",
        "nsgaii_positional",
        "random_positional",
        "cmaes_positional",
        "context_positional",
        "context_missing",
        "unknown_keyword",
    ],
)
def test_malformed_constructor_calls(call):
    with pytest.raises(TypeError):
        call()


# Settings the core sampler cannot run with are refused when the sampler is made, not on first use.
REFUSED_SETTINGS = [
    ("population_zero", dict(population_size=0), "population_size"),
    ("population_one", dict(population_size=1), "population_size"),
    ("crossover_above_one", dict(crossover_prob=1.5), "crossover_prob"),
    ("mutation_negative", dict(mutation_prob=-0.1), "mutation_prob"),
    ("swapping_nan", dict(swapping_prob=math.nan), "swapping_prob"),
]


@pytest.mark.parametrize("kwargs, name", [c[1:] for c in REFUSED_SETTINGS], ids=[c[0] for c in REFUSED_SETTINGS])
def test_nsgaii_refuses_settings_it_cannot_run_with(kwargs, name):
    with pytest.raises(ValueError, match=name):
        NSGAIISampler(**kwargs)


@pytest.mark.parametrize(
    "cls, signature",
    [
        (TPESampler, "(*, seed=None, n_startup_trials=10, multivariate=None)"),
        (
            NSGAIISampler,
            "(*, seed=None, population_size=50, mutation_prob=None, crossover_prob=0.9, swapping_prob=0.5)",
        ),
        (RandomSampler, "(*, seed=None)"),
        (CmaEsSampler, "(*, seed=None, popsize=None)"),
        (SamplerContext, "(*, study_id, trial_number, trial_id, directions)"),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else None,
)
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("cls", SAMPLER_CLASSES, ids=SAMPLER_IDS)
def test_method_text_signatures(cls):
    assert cls.before_trial.__text_signature__ == "($self, ctx, storage)"
    assert cls.sample_independent.__text_signature__ == "($self, ctx, storage, name, distribution)"
    assert cls.sample_joint.__text_signature__ == "($self, ctx, storage, search_space)"
    assert cls.after_trial.__text_signature__ == "($self, ctx, storage, state, values=None)"


# ---- support_joint_sampling ----

JOINT = [
    ("tpe_default", TPESampler(), True),
    ("tpe_multivariate", TPESampler(multivariate=True), True),
    ("tpe_independent", TPESampler(multivariate=False), False),
    ("nsgaii", NSGAIISampler(), True),
    ("random", RandomSampler(), False),
    ("cmaes", CmaEsSampler(), True),
]


@pytest.mark.parametrize("sampler, expected", [c[1:] for c in JOINT], ids=[c[0] for c in JOINT])
def test_support_joint_sampling(sampler, expected):
    assert sampler.support_joint_sampling is expected
    with pytest.raises(AttributeError):
        sampler.support_joint_sampling = not expected


# ---- SamplerContext ----


def test_context_reads_back_its_fields():
    ctx = context(study_id=2**32 - 1, trial_number=3, trial_id=4, directions=[MIN, StudyDirection.MAXIMIZE])
    assert (ctx.study_id, ctx.trial_number, ctx.trial_id) == (2**32 - 1, 3, 4)
    assert ctx.directions == [MIN, StudyDirection.MAXIMIZE]
    ctx.directions.append(MIN)  # a new list on each read
    assert len(ctx.directions) == 2
    assert context(directions=[]).directions == []
    with pytest.raises(AttributeError):
        ctx.trial_id = 5


# ---- seeds and reproducibility ----


def draws(sampler, storage, ctx, n=5):
    return [sampler.sample_independent(ctx, storage, "x", X) for _ in range(n)]


@pytest.mark.parametrize("cls", SAMPLER_CLASSES, ids=SAMPLER_IDS)
def test_equal_seeds_draw_equal_sequences_and_different_seeds_differ(cls, study):
    storage, _, study_id = study
    ctx = context(study_id=study_id)
    assert draws(cls(), storage, ctx) == draws(cls(), storage, ctx)
    assert draws(cls(seed=7), storage, ctx) == draws(cls(seed=7), storage, ctx)
    assert draws(cls(seed=1), storage, ctx) != draws(cls(seed=2), storage, ctx)


def test_tpe_after_start_up_is_reproducible_and_follows_the_good_trials(study):
    storage, view, study_id = study
    ctx = complete_trials(view, study_id, [0.05 * i for i in range(20)])
    first = draws(TPESampler(seed=3, n_startup_trials=5), storage, ctx, n=10)
    assert first == draws(TPESampler(seed=3, n_startup_trials=5), storage, ctx, n=10)
    # The best trials lie near 0: the estimator of the good group draws there far more often than uniformly.
    assert sum(v < 0.3 for v in first) >= 7


def test_one_sampler_object_shares_its_generator_between_studies(study):
    storage, view, study_id = study
    other = view.create_study("other")
    shared, fresh = RandomSampler(seed=5), RandomSampler(seed=5)
    shared.sample_independent(context(study_id=other), storage, "x", X)
    assert draws(shared, storage, context(study_id=study_id), 1) == draws(fresh, storage, context(), 2)[1:]


@pytest.mark.parametrize("cls", SAMPLER_CLASSES, ids=SAMPLER_IDS)
def test_studies_given_one_sampler_object_draw_from_one_generator(cls):
    shared = cls(seed=5)
    a, b = create_study(sampler=shared), create_study(sampler=shared)
    alone = create_study(sampler=cls(seed=5))
    a.ask().suggest_float("x", 0, 1)
    expected = [alone.ask().suggest_float("x", 0, 1) for _ in range(2)]
    assert b.ask().suggest_float("x", 0, 1) == expected[1]


def test_a_subclass_object_gives_a_study_its_core_sampler(study):
    storage, _, study_id = study

    class Mine(RandomSampler):
        pass

    expected = draws(RandomSampler(seed=4), storage, context(study_id=study_id), 1)
    assert [create_study(sampler=Mine(seed=4)).ask().suggest_float("x", 0, 1)] == expected


# ---- the methods ----


@pytest.mark.parametrize("cls", SAMPLER_CLASSES, ids=SAMPLER_IDS)
def test_categorical_sample_is_the_choice_index(cls, study):
    storage, _, study_id = study
    choices = Distribution.categorical(["a", "b", "c"])
    values = {cls(seed=s).sample_independent(context(study_id=study_id), storage, "c", choices) for s in range(20)}
    assert values <= {0.0, 1.0, 2.0} and len(values) > 1
    assert all(type(v) is float for v in values)


STORAGE_IGNORED = [
    ("nsgaii_before_trial", lambda: NSGAIISampler().before_trial(context(), None), None),
    ("random_before_trial", lambda: RandomSampler().before_trial(context(), None), None),
    ("random_sample_joint", lambda: RandomSampler().sample_joint(context(), None, {"x": X}), {}),
    ("cmaes_before_trial", lambda: CmaEsSampler().before_trial(context(), None), None),
    (
        "random_after_trial_complete_without_values",
        lambda: RandomSampler().after_trial(context(), None, TrialState.COMPLETE),
        None,
    ),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in STORAGE_IGNORED], ids=[c[0] for c in STORAGE_IGNORED])
def test_hooks_that_do_not_reach_the_core_ignore_the_storage(call, expected):
    assert call() == expected


class NotAStorage:
    pass


# Made when the test runs: the test storage needs the test hooks.
INVALID_STORAGES = [
    ("none", lambda: None),
    ("plain_object", NotAStorage),
    ("trial_queue", InMemoryTrialQueue),
    ("test_storage", lambda: testing.TestStorage()),
]


@pytest.mark.parametrize("cls", SAMPLER_CLASSES, ids=SAMPLER_IDS)
@pytest.mark.parametrize("make_storage", [c[1] for c in INVALID_STORAGES], ids=[c[0] for c in INVALID_STORAGES])
def test_sample_independent_refuses_other_storages(cls, make_storage):
    storage = make_storage()
    with pytest.raises(RuntimeError) as info:
        cls().sample_independent(context(), storage, "x", X)
    assert str(info.value) == INVALID_STORAGE


REFUSED_BY_STORAGE = [
    ("tpe_before_trial", lambda s: TPESampler().before_trial(context(), s)),
    ("tpe_sample_joint", lambda s: TPESampler().sample_joint(context(), s, {"x": X})),
    ("tpe_after_trial", lambda s: TPESampler().after_trial(context(), s, TrialState.FAIL)),
    ("nsgaii_sample_joint", lambda s: NSGAIISampler().sample_joint(context(), s, {"x": X})),
    ("nsgaii_after_trial", lambda s: NSGAIISampler().after_trial(context(), s, TrialState.FAIL)),
    ("cmaes_sample_joint", lambda s: CmaEsSampler().sample_joint(context(), s, {"x": X})),
    ("cmaes_after_trial", lambda s: CmaEsSampler().after_trial(context(), s, TrialState.FAIL)),
]


@pytest.mark.parametrize("call", [c[1] for c in REFUSED_BY_STORAGE], ids=[c[0] for c in REFUSED_BY_STORAGE])
def test_full_calls_refuse_a_missing_storage(call):
    with pytest.raises(RuntimeError, match="^Invalid storage type"):
        call(None)


METHOD_ARGUMENT_ERRORS = [
    # Every other argument is converted before the storage is looked at.
    ("state_int", lambda: TPESampler().after_trial(context(), None, 1), "state"),
    ("values_text", lambda: NSGAIISampler().after_trial(context(), None, TrialState.COMPLETE, "12"), "values"),
    ("random_state_int", lambda: RandomSampler().after_trial(context(), None, 1), "state"),
    ("ctx_not_context", lambda: RandomSampler().before_trial(object(), None), "ctx"),
    ("name_not_str", lambda: TPESampler().sample_independent(context(), None, 1, X), "name"),
    (
        "distribution_not_distribution",
        lambda: TPESampler().sample_independent(context(), None, "x", 1.0),
        "distribution",
    ),
    ("search_space_value", lambda: RandomSampler().sample_joint(context(), None, {"x": 1.0}), "search_space"),
    ("search_space_key", lambda: NSGAIISampler().sample_joint(context(), None, {1: X}), "search_space"),
    ("search_space_not_dict", lambda: TPESampler().sample_joint(context(), None, [("x", X)]), "search_space"),
]


@pytest.mark.parametrize(
    "call, name", [c[1:] for c in METHOD_ARGUMENT_ERRORS], ids=[c[0] for c in METHOD_ARGUMENT_ERRORS]
)
def test_method_argument_errors_come_first_and_name_the_argument(call, name):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("cls", [TPESampler, NSGAIISampler, CmaEsSampler], ids=["tpe", "nsgaii", "cmaes"])
def test_complete_without_values_is_refused_after_the_storage(cls, study):
    storage, _, study_id = study
    with pytest.raises(RuntimeError) as info:
        cls().after_trial(context(study_id=study_id), storage, TrialState.COMPLETE)
    assert str(info.value) == "values must be specified when state is COMPLETE"
    with pytest.raises(RuntimeError, match="^Invalid storage type"):
        cls().after_trial(context(study_id=study_id), None, TrialState.COMPLETE)


@pytest.mark.parametrize("cls", [TPESampler, NSGAIISampler], ids=["tpe", "nsgaii"])
@pytest.mark.parametrize(
    "state, values",
    [(TrialState.COMPLETE, [1.0, 2.0]), (TrialState.PRUNED, [1.0, 2.0]), (TrialState.FAIL, None)],
    ids=["complete_two_values_one_direction", "pruned_drops_values", "fail"],
)
def test_after_trial_passes_any_value_count(cls, state, values, study):
    storage, view, study_id = study
    ctx = complete_trials(view, study_id, [])
    sampler = cls()
    sampler.before_trial(ctx, storage)
    assert sampler.after_trial(ctx, storage, state, values) is None


CORE_ERRORS = [
    (
        "tpe_before_trial",
        lambda s: TPESampler().before_trial(context(study_id=9), s),
        "Failed to call before_trial: StudyNotFound",
    ),
    (
        "tpe_sample_independent",
        lambda s: TPESampler().sample_independent(context(study_id=9), s, "x", X),
        "Failed to sample independent: StudyNotFound",
    ),
    (
        "nsgaii_sample_joint",
        lambda s: NSGAIISampler().sample_joint(context(study_id=9), s, {"x": X}),
        "Failed to sample joint: StudyNotFound",
    ),
]


@pytest.mark.parametrize("call, prefix", [c[1:] for c in CORE_ERRORS], ids=[c[0] for c in CORE_ERRORS])
def test_core_errors_carry_the_method_prefix_and_the_error_display(call, prefix):
    with pytest.raises(RuntimeError) as info:
        call(InMemoryStorage())
    assert str(info.value).startswith(prefix + " (at ")


def test_joint_samples_come_back_as_a_dict(study):
    storage, view, study_id = study
    ctx = complete_trials(view, study_id, [0.1 * i for i in range(10)])
    sampler = TPESampler(seed=1, n_startup_trials=5)
    space = {"x": X, "n": Distribution.int(0, 5)}
    sampler.before_trial(ctx, storage)
    values = sampler.sample_joint(ctx, storage, space)
    assert set(values) == {"x", "n"} and 0 <= values["x"] <= 1 and values["n"] in range(6)
    assert sampler.sample_joint(ctx, storage, {}) == {}
    assert TPESampler(multivariate=False).sample_joint(ctx, storage, space) == {}


def test_nsgaii_joint_sample_writes_the_trial_generation_through_the_given_storage(study):
    storage, view, study_id = study
    ctx = complete_trials(view, study_id, [])
    assert NSGAIISampler(seed=1).sample_joint(ctx, storage, {"x": X}) == {}
    assert view.trial(ctx.trial_id).system_attrs == {"generation": "0"}


def test_a_poisoned_storage_lock_reaches_python_with_the_prefix(study):
    storage, view, study_id = study
    view.poison()
    with pytest.raises(RuntimeError, match="^Failed to call before_trial: "):
        TPESampler().before_trial(context(study_id=study_id), storage)
