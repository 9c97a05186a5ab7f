"""Parameter importance: `get_param_importances(study, normalize=False)` against a NumPy implementation of
the same evaluator (importance_numpy.py), measured in the same run.

Each study holds n complete trials added with `add_trial`, with 10 parameters (six floats, a log float, a
stepped float, a log integer and a categorical) and 1, 2 or 3 objectives of random values, or 3 objectives
with every trial on one front (x + y + z = 1). corvane's time is the median of first calls, each on a
fresh thread (the hypervolume subset selection remembers its last result per thread); the cached repeat,
a second call on the same thread, is reported apart. NumPy gets its arrays (objective rows, parameter
values) prepared before timing; each case first checks that both give the same importances (1e-9
relative). With several objectives the time of the ranking and of the subset selection inside the choice
of the best trials is measured on its own (on a fresh thread, through _corvane_importance_bench); the rest
(copying the trials, the estimators) is what the cached repeat, which skips only the subset selection,
spends beyond the ranking, as a share of the first call. Run it with `bash bench/importance.sh`.
"""

import argparse
import statistics
import threading
import time

import _corvane_importance_bench
import corvane
import importance_numpy as baseline
import numpy as np
from corvane import Distribution, create_trial
from corvane.importance import get_param_importances

CHOICES = ["a", "b", "c", "d", "e"]
# name: (corvane distribution, baseline distribution, internal values of n trials, value as given to create_trial)
PARAMS = {
    **{
        f"x{i}": (Distribution.float(0, 1), baseline.Param("float", 0.0, 1.0), lambda rng, n: rng.random(n), float)
        for i in range(6)
    },
    "lr": (
        Distribution.float(1e-3, 1, log=True),
        baseline.Param("float", 1e-3, 1.0, log=True),
        lambda rng, n: np.exp(rng.uniform(np.log(1e-3), 0.0, n)),
        float,
    ),
    "drop": (
        Distribution.float(0, 1, step=0.1),
        baseline.Param("float", 0.0, 1.0, step=0.1),
        lambda rng, n: rng.integers(0, 11, n) / 10,
        float,
    ),
    "units": (
        Distribution.int(1, 1024, log=True),
        baseline.Param("int", 1, 1024, step=1, log=True),
        lambda rng, n: rng.integers(1, 1025, n).astype(float),
        int,
    ),
    "kind": (
        Distribution.categorical(CHOICES),
        baseline.Param("categorical", cardinality=len(CHOICES)),
        lambda rng, n: rng.integers(0, len(CHOICES), n).astype(float),
        lambda i: CHOICES[int(i)],
    ),
}

CASES = [
    ("1 objective", 1, False, [1000, 10000]),
    ("2 objectives", 2, False, [1000, 10000]),
    ("3 objectives", 3, False, [1000, 10000]),
    ("3 objectives, one front", 3, True, [1000, 3000]),
]


def make_case(n, n_objectives, one_front, seed):
    """The study and the baseline's arrays of the same trials."""
    rng = np.random.default_rng(seed)
    rows = rng.dirichlet(np.ones(3), n) if one_front else rng.random((n, n_objectives))
    values = {name: make(rng, n) for name, (_, _, make, _) in PARAMS.items()}
    study = corvane.create_study(directions=["minimize"] * n_objectives, sampler=corvane.RandomSampler(seed=0))
    distributions = {name: d for name, (d, _, _, _) in PARAMS.items()}
    for i in range(n):
        params = {name: given(values[name][i]) for name, (_, _, _, given) in PARAMS.items()}
        study.add_trial(create_trial(values=rows[i].tolist(), params=params, distributions=distributions))
    arrays = {name: (p, values[name]) for name, (_, p, _, _) in PARAMS.items()}
    return study, rows, arrays


def on_fresh_thread(f):
    result = []
    thread = threading.Thread(target=lambda: result.append(f()))
    thread.start()
    thread.join()
    return result[0]


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def first_and_cached(study):
    def both():
        return (
            timed(lambda: get_param_importances(study, normalize=False)),
            timed(lambda: get_param_importances(study, normalize=False)),
        )

    return on_fresh_thread(both)


def check_same(ours, theirs, label):
    assert ours.keys() == theirs.keys(), label
    for name, value in ours.items():
        if abs(value - theirs[name]) > 1e-9 * max(abs(value), abs(theirs[name])):
            raise AssertionError(f"{label}: {name} is {value} in corvane, {theirs[name]} in NumPy")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="first calls per case; the median counts")
    parser.add_argument("--baseline-repeats", type=int, default=3, help="NumPy runs per case; the median counts")
    parser.add_argument("--cases", nargs="+", type=int, help="case numbers to run (1-based, in table order)")
    parser.add_argument("--sizes", nargs="+", type=int, help="trials per study, in place of each kind's own sizes")
    args = parser.parse_args()

    print(
        f"{'case':<24} {'n':>6} {'corvane ms':>11} {'cached ms':>10} {'numpy ms':>10} {'numpy/corvane':>14}"
        f" {'rank ms':>8} {'select ms':>10} {'rest':>6}"
    )
    number = 0
    for label, n_objectives, one_front, sizes in CASES:
        for n in args.sizes or sizes:
            number += 1
            if args.cases and number not in args.cases:
                continue
            study, rows, arrays = make_case(n, n_objectives, one_front, seed=number)
            ours = on_fresh_thread(lambda: get_param_importances(study, normalize=False))
            check_same(ours, baseline.evaluate(rows, arrays), f"{label}, n={n}")

            calls = [first_and_cached(study) for _ in range(args.repeats)]
            first = statistics.median(c[0] for c in calls)
            cached = statistics.median(c[1] for c in calls)
            theirs = statistics.median(
                timed(lambda: baseline.evaluate(rows, arrays)) for _ in range(args.baseline_repeats)
            )
            line = (
                f"{label:<24} {n:>6} {first * 1e3:>11.1f} {cached * 1e3:>10.1f} {theirs * 1e3:>10.1f} "
                f"{theirs / first:>14.2f}"
            )
            if n_objectives > 1:
                flat = rows.ravel().tolist()
                splits = [
                    on_fresh_thread(lambda: _corvane_importance_bench.time_top_trials(flat, n_objectives, 0.1))
                    for _ in range(args.repeats)
                ]
                rank = statistics.median(s[0] for s in splits)
                select = statistics.median(s[1] - s[0] for s in splits)
                # The cached repeat skips only the subset selection: what it spends beyond the ranking is the rest.
                line += f" {rank * 1e3:>8.1f} {select * 1e3:>10.1f} {max(cached - rank, 0.0) / first:>6.1%}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
