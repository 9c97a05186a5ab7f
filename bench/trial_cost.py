"""Cost of one trial through corvane from Python, as a ratio to the cost of the Python calls alone.

A trial is `study.ask()`, `trial.suggest_float(name, 0.0, 1.0)` for each of d parameters, and
`study.tell(trial.number, value)`, in memory, with the random or the TPE sampler. The baseline, measured
in the same run, makes the same calls with the same arguments on the classes of `_corvane_bench`, which
only parse them with corvane's binding layer. A ratio of 2 means that a trial costs twice what Python
and argument parsing cost. A second table puts the trial on each kind of storage (trial_cost_storages.py).
Run it with `bash bench/trial_cost.sh`.
"""

import argparse

import _corvane_bench
import corvane
import trial_cost_storages
from trial_cost_storages import seconds_per_trial

SAMPLERS = {
    "random": lambda: corvane.RandomSampler(seed=0),
    "tpe": lambda: corvane.TPESampler(seed=0),
}


def best_of(repeats, make_study, n, names):
    """The fastest of `repeats` runs, each on a new study, so that every run starts from no trials."""
    return min(seconds_per_trial(make_study(), n, names) for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 5000], help="trials per study")
    parser.add_argument("--dims", type=int, nargs="+", default=[1, 10], help="float parameters per trial")
    parser.add_argument("--samplers", nargs="+", default=list(SAMPLERS), choices=list(SAMPLERS))
    parser.add_argument("--repeats", type=int, default=3, help="runs per case; the fastest counts")
    parser.add_argument(
        "--tables",
        nargs="+",
        default=["binding", "storages"],
        choices=["binding", "storages"],
        help="binding: against the calls alone; storages: on each kind of storage",
    )
    storages = [kind for kind in trial_cost_storages.KINDS if kind != "in_memory"]
    parser.add_argument("--storages", nargs="+", default=storages, choices=storages)
    parser.add_argument("--storage-trials", type=int, default=1000, help="trials per study of the storages table")
    parser.add_argument("--storage-dims", type=int, default=10, help="float parameters per trial there")
    parser.add_argument(
        "--tpe-sizes", type=int, nargs="+", default=[100, 1000], help="trials per study of TPE on a user's storage"
    )
    args = parser.parse_args()

    if "binding" in args.tables:
        print(f"{'sampler':<8} {'d':>3} {'n':>6} {'ratio':>8}")
        for sampler in args.samplers:
            for d in args.dims:
                names = [f"x{i}" for i in range(d)]
                for n in args.sizes:
                    baseline = best_of(args.repeats, _corvane_bench.Study, n, names)
                    cost = best_of(args.repeats, lambda: corvane.create_study(sampler=SAMPLERS[sampler]()), n, names)
                    print(f"{sampler:<8} {d:>3} {n:>6} {cost / baseline:>8.2f}", flush=True)
    if "storages" in args.tables:
        print()
        trial_cost_storages.main(args.storages, args.storage_trials, args.storage_dims, args.repeats, args.tpe_sizes)


if __name__ == "__main__":
    main()
