"""CmaEsSampler: the trials it proposes are the cmaes package's own points, fed back one population at a
time; each study has its own optimizer; proposals that can never be told are discarded with the told ones."""

import sys

import cmaes
import numpy as np
import pytest
from conftest import testing
from corvane import (
    CmaEsSampler,
    Distribution,
    InMemoryStorage,
    RandomSampler,
    SamplerContext,
    StudyDirection,
    TPESampler,
    TrialState,
    create_study,
)

# ---- a driver of the package with the sampler's constants, as the tests' reference ----


class Direct:
    """cmaes.CMA over the unit box of `bounds` (name -> (low, high), plain floats), built as the sampler
    builds it; points map to parameters and back as the sampler's transform does."""

    def __init__(self, bounds, seed, popsize=None):
        self.names = sorted(bounds)
        self.bounds = bounds
        n = len(self.names)
        kwargs = dict(
            mean=np.array([0.5] * n), sigma=1 / 6, bounds=np.array([[0.0, 1.0]] * n), n_max_resampling=10 * n, seed=seed
        )
        if popsize is not None:
            kwargs["population_size"] = popsize
        self.cma = cmaes.CMA(**kwargs)

    def ask(self):
        point = self.cma.ask().tolist()
        return {
            name: self.bounds[name][0] + p * (self.bounds[name][1] - self.bounds[name][0])
            for name, p in zip(self.names, point)
        }

    def tell(self, trials, maximize=False):
        """Tells the trials' parameters and values (objects with `params` and `value`), mapped back into the
        box as the sampler maps the stored parameters."""
        solutions = []
        for t in trials:
            point = [(t.params[n] - self.bounds[n][0]) / (self.bounds[n][1] - self.bounds[n][0]) for n in self.names]
            solutions.append((point, -t.value if maximize else t.value))
        self.cma.tell(solutions)


def assert_params(trial, expected):
    assert trial.params == pytest.approx(expected, rel=0, abs=1e-9)


class Proposal:
    """A trial asked by hand with one parameter x in [-5, 5], and the value it is told."""

    def __init__(self, study):
        trial = study.ask()
        self.number, self.trial_id = trial.number, trial._trial_id
        self.params = {"x": trial.suggest_float("x", -5, 5)}
        self.value = (self.params["x"] - 1) ** 2


ask_x = Proposal


def tell(study, proposal, state=None):
    if state is None:
        study.tell(proposal.number, proposal.value)
    else:
        study.tell(proposal.number, state=state)


def numbers(study):
    return [t.number for t in study.trials]


X_ONLY = {"x": (-5.0, 5.0)}


# ---- the proposals are the package's points ----

SEQUENCES = [
    ("d1_popsize4", {"x": (-5.0, 5.0)}, 4, "minimize", 14),
    ("d3_default_popsize", {"c": (0.0, 1.0), "a": (-2.0, 3.0), "b": (10.0, 20.0)}, None, "minimize", 23),
    ("d1_maximize", {"x": (-5.0, 5.0)}, 4, "maximize", 14),
]


@pytest.mark.parametrize(
    "bounds, popsize, direction, n_trials", [c[1:] for c in SEQUENCES], ids=[c[0] for c in SEQUENCES]
)
def test_trials_after_the_first_are_the_package_points(bounds, popsize, direction, n_trials):
    study = create_study(sampler=CmaEsSampler(seed=3, popsize=popsize), direction=direction)

    def objective(trial):
        # Suggested out of name order: the optimizer's coordinates follow the sorted names.
        xs = {name: trial.suggest_float(name, *bounds[name]) for name in reversed(list(bounds))}
        return sum((v - 0.3 * i) ** 2 for i, (_, v) in enumerate(sorted(xs.items())))

    study.optimize(objective, n_trials)
    trials = study.trials
    direct = Direct(bounds, seed=3, popsize=popsize)
    told = []
    for trial in trials[1:]:  # the first trial has no joint search space yet: drawn at random
        assert_params(trial, direct.ask())
        told.append(trial)
        if len(told) == direct.cma.population_size:
            direct.tell(told, maximize=direction == "maximize")
            told = []
    assert len(trials) - 1 > 2 * direct.cma.population_size  # more than two tells were compared


@pytest.mark.parametrize("shared_storage", [False, True], ids=["two_storages", "one_storage"])
def test_one_sampler_in_two_studies_gives_each_its_solo_sequence(shared_storage):
    sampler = CmaEsSampler(seed=7, popsize=4)
    storage = InMemoryStorage()
    a = create_study(study_name="a", storage=storage, sampler=sampler)
    b = create_study(study_name="b", storage=storage if shared_storage else InMemoryStorage(), sampler=sampler)
    objective = lambda t: (t.suggest_float("x", -5, 5) - 1) ** 2  # noqa: E731
    for _ in range(10):
        a.optimize(objective, 1)
        b.optimize(objective, 1)
    solo = create_study(sampler=CmaEsSampler(seed=7, popsize=4))
    solo.optimize(objective, 10)
    expected = [t.params["x"] for t in solo.trials[1:]]
    for study in (a, b):
        assert [t.params["x"] for t in study.trials[1:]] == pytest.approx(expected, rel=0, abs=1e-9)


# ---- telling and discarding, by hand ----


def test_a_full_population_is_told_and_discarded_at_the_next_joint_sample():
    study = create_study(storage=InMemoryStorage(apply_discard=True), sampler=CmaEsSampler(seed=1, popsize=4))
    for _ in range(5):
        tell(study, ask_x(study))
    ask_x(study)
    assert numbers(study) == [0, 5]  # trials 1 to 4 were told when trial 5 was asked, then discarded
    # Without discarding, the told trials stay.
    kept = create_study(sampler=CmaEsSampler(seed=1, popsize=4))
    for _ in range(6):
        tell(kept, ask_x(kept))
    assert numbers(kept) == list(range(6))


def test_a_trial_running_at_tell_time_is_told_later():
    study = create_study(storage=InMemoryStorage(apply_discard=True), sampler=CmaEsSampler(seed=2, popsize=4))
    tell(study, ask_x(study))
    proposed = [ask_x(study) for _ in range(5)]  # trials 1 to 5, all asked before any is finished
    for trial in proposed[:3]:
        tell(study, trial)
    sixth = ask_x(study)  # three complete trials: nothing is told
    assert numbers(study) == list(range(7))
    for trial in proposed[3:] + [sixth]:
        tell(study, trial)  # trial 4, still pending, is neither discarded nor lost
    seventh = ask_x(study)  # tells trials 1 to 4, exactly one population; 5 and 6 wait
    assert numbers(study) == [0, 5, 6, 7]

    direct = Direct(X_ONLY, seed=2, popsize=4)
    points = [direct.ask() for _ in range(6)]
    for trial, point in zip(proposed + [sixth], points):
        assert_params(trial, point)
    direct.tell(proposed[:4])
    assert_params(seventh, direct.ask())
    tell(study, seventh)
    eighth = ask_x(study)
    tell(study, eighth)
    ask_x(study)  # tells trials 5 to 8
    assert numbers(study) == [0, 9]
    direct.tell([proposed[4], sixth, seventh, eighth])


@pytest.mark.parametrize("state", [TrialState.PRUNED, TrialState.FAIL], ids=["pruned", "failed"])
def test_a_proposal_that_can_never_be_told_is_discarded_with_the_next_population(state):
    study = create_study(storage=InMemoryStorage(apply_discard=True), sampler=CmaEsSampler(seed=4, popsize=4))
    tell(study, ask_x(study))
    lost = ask_x(study)
    tell(study, lost, state)
    told = []
    for _ in range(4):
        told.append(ask_x(study))
        tell(study, told[-1])
    after = ask_x(study)
    assert numbers(study) == [0, 6]

    direct = Direct(X_ONLY, seed=4, popsize=4)
    direct.ask()  # the pruned or failed proposal's point is never told
    for trial in told:
        assert_params(trial, direct.ask())
    direct.tell(told)
    assert_params(after, direct.ask())


def test_a_proposal_missing_from_the_storage_is_dropped():
    """A proposal that the storage no longer knows (discarded by someone else) cannot stop the others."""
    storage = InMemoryStorage(apply_discard=True)
    study = create_study(storage=storage, sampler=CmaEsSampler(seed=5, popsize=4))
    tell(study, ask_x(study))
    gone = ask_x(study)
    told = [ask_x(study) for _ in range(4)]
    testing.share_storage(storage).discard(gone.trial_id)
    for trial in told:
        tell(study, trial)
    ask_x(study)
    assert numbers(study) == [0, 6]


# ---- what the sampler leaves alone ----


def test_a_changed_numeric_space_is_sampled_independently_from_then_on():
    seed = 5
    study = create_study(sampler=CmaEsSampler(seed=seed))
    y_high = [1, 1, 1, 2, 2, 2]

    def objective(trial):
        x = trial.suggest_float("x", 0, 1)
        y = trial.suggest_float("y", 0, y_high[trial.number])
        return x + y

    study.optimize(objective, len(y_high))
    # Trial 3 still got a joint sample for the old y; from trial 4 the space is {x}, which differs from the
    # {x, y} the optimizer was built for, so both parameters come from the embedded random sampler.
    random = RandomSampler(seed=seed)
    storage = InMemoryStorage()
    ctx = SamplerContext(study_id=0, trial_number=0, trial_id=0, directions=[StudyDirection.MINIMIZE])
    draw = lambda name, high: random.sample_independent(ctx, storage, name, Distribution.float(0, high))  # noqa: E731
    expected = [(draw("x", 1), draw("y", 1))]
    expected_y3 = draw("y", 2)
    expected += [(draw("x", 1), draw("y", 2)) for _ in range(2)]
    trials = study.trials
    assert (trials[0].params["x"], trials[0].params["y"]) == expected[0]
    assert trials[3].params["y"] == expected_y3
    assert [(t.params["x"], t.params["y"]) for t in trials[4:]] == expected[1:]


def test_only_categorical_parameters_never_import_the_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "cmaes", None)
    study = create_study(sampler=CmaEsSampler(seed=1))
    study.optimize(lambda t: len(t.suggest_categorical("c", ["a", "bb", "ccc"])), 5)
    assert len(study.trials) == 5


def test_a_missing_package_fails_the_joint_sample_until_it_is_there(monkeypatch):
    study = create_study(sampler=CmaEsSampler(seed=1))
    objective = lambda t: t.suggest_float("x", 0, 1)  # noqa: E731
    monkeypatch.setitem(sys.modules, "cmaes", None)
    study.optimize(objective, 1)  # the first trial has no joint search space
    with pytest.raises(ImportError, match="cmaes"):
        study.optimize(objective, 1)
    monkeypatch.undo()
    study.optimize(objective, 3)
    assert [t.state for t in study.trials[-3:]] == [TrialState.COMPLETE] * 3


def test_a_multi_objective_study_is_refused_once_a_numeric_space_exists():
    study = create_study(directions=["minimize", "minimize"], sampler=CmaEsSampler())
    objective = lambda t: (t.suggest_float("x", 0, 1), 1.0)  # noqa: E731
    study.optimize(objective, 1)
    with pytest.raises(RuntimeError, match="^Multi-objective study is not supported$"):
        study.optimize(objective, 1)


def test_sample_joint_called_from_python():
    storage = InMemoryStorage()
    two = SamplerContext(
        study_id=0, trial_number=0, trial_id=0, directions=[StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE]
    )
    sampler = CmaEsSampler()
    assert sampler.sample_joint(two, storage, {"c": Distribution.categorical(["a", "b"])}) == {}
    with pytest.raises(RuntimeError, match="^Multi-objective study is not supported$"):
        sampler.sample_joint(two, storage, {"x": Distribution.float(0, 1)})


def test_documentation():
    doc = CmaEsSampler.__doc__
    assert doc.startswith("Sampler using CMA-ES (Covariance Matrix Adaptation Evolution Strategy) algorithm.\n\n")
    assert doc.endswith("    popsize: CMA-ES population size. If `None`, the backend default is used.")


# ---- quality, generously: CMA-ES beats TPE and random search on smooth continuous problems ----


def sphere(xs):
    return sum((x - 0.6) ** 2 for x in xs)


def rosenbrock(xs):
    return sum(100 * (b - a * a) ** 2 + (1 - a) ** 2 for a, b in zip(xs, xs[1:]))


@pytest.mark.parametrize("function", [sphere, rosenbrock], ids=["shifted_sphere", "rosenbrock"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_cmaes_beats_tpe_and_random_search(function, seed):
    def objective(trial):
        return function([trial.suggest_float(f"x{i}", -2, 2) for i in range(10)])

    best = {}
    for name, sampler in [
        ("cmaes", CmaEsSampler(seed=seed)),
        ("tpe", TPESampler(seed=seed)),
        ("random", RandomSampler(seed=seed)),
    ]:
        study = create_study(sampler=sampler)
        study.optimize(objective, 500)
        best[name] = study.best_trial.values[0]
    assert best["cmaes"] < best["tpe"] and best["cmaes"] < best["random"], best
