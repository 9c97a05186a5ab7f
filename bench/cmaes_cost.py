"""Cost of a CMA-ES trial through corvane, against random sampling and the cmaes package driven alone.

Each case runs `study.optimize` in memory for n trials of a sphere over d floats in [-5, 5]:
- cmaes: the study with `CmaEsSampler(seed=1)`;
- random: the same study with `RandomSampler(seed=1)`, the cost of a trial without any optimizer;
- direct: a Python loop driving `cmaes.CMA` itself with the sampler's arguments: `ask`, `tolist`, the
  objective on the mapped point, and `tell` once per population.
The goal is cmaes <= random + 1.25 x direct per trial; `goal` prints cmaes / (random + 1.25 x direct), so a
figure of at most 1 meets it. `user` is a sampler written in Python that returns a constant, against random.
Every figure is the median of the repeats. Run it with `bash bench/cmaes_cost.sh`.
"""

import argparse
import os
import statistics
import time

# The package works on d x d matrices: BLAS threads only spin on them, and on a shared machine their
# spinning is noise in every figure. Set before numpy loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cmaes  # noqa: E402
import corvane  # noqa: E402
import numpy as np  # noqa: E402

LOW, HIGH = -5.0, 5.0


def sphere(xs):
    return sum(x * x for x in xs)


def study_seconds_per_trial(sampler, d, n):
    names = [f"x{i}" for i in range(d)]

    def objective(trial):
        return sphere([trial.suggest_float(name, LOW, HIGH) for name in names])

    study = corvane.create_study(sampler=sampler)
    start = time.perf_counter()
    study.optimize(objective, n)
    return (time.perf_counter() - start) / n


def direct_seconds_per_trial(d, n):
    start = time.perf_counter()
    optimizer = cmaes.CMA(
        mean=np.array([0.5] * d), sigma=1 / 6, bounds=np.array([[0.0, 1.0]] * d), n_max_resampling=10 * d, seed=1
    )
    solutions = []
    for _ in range(n):
        point = optimizer.ask().tolist()
        solutions.append((point, sphere([LOW + p * (HIGH - LOW) for p in point])))
        if len(solutions) == optimizer.population_size:
            optimizer.tell(solutions)
            solutions = []
    return (time.perf_counter() - start) / n


class ConstantSampler:
    """A sampler written in Python: every parameter gets the middle of its range."""

    support_joint_sampling = False

    def before_trial(self, ctx, storage):
        pass

    def sample_independent(self, ctx, storage, name, distribution):
        return 0.0

    def sample_joint(self, ctx, storage, search_space):
        return {}

    def after_trial(self, ctx, storage, state, values):
        pass


def median(repeats, run):
    return statistics.median(run() for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", type=int, nargs="+", default=[2, 10], help="float parameters per trial")
    parser.add_argument("--trials", type=int, default=1000, help="trials per run")
    parser.add_argument("--repeats", type=int, default=5, help="runs per figure; the median counts")
    args = parser.parse_args()
    n, repeats = args.trials, args.repeats

    print(f"{'d':>3} {'cmaes/random':>13} {'direct/random':>14} {'goal':>6} {'user/random':>12}")
    for d in args.dims:
        random = median(repeats, lambda: study_seconds_per_trial(corvane.RandomSampler(seed=1), d, n))
        direct = median(repeats, lambda: direct_seconds_per_trial(d, n))
        cma = median(repeats, lambda: study_seconds_per_trial(corvane.CmaEsSampler(seed=1), d, n))
        user = median(repeats, lambda: study_seconds_per_trial(ConstantSampler(), d, n))
        goal = cma / (random + 1.25 * direct)
        print(f"{d:>3} {cma / random:>13.2f} {direct / random:>14.2f} {goal:>6.2f} {user / random:>12.2f}", flush=True)


if __name__ == "__main__":
    main()
