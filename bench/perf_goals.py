"""corvane's performance goals side by side, each figure a ratio of two timings taken in this run.

Run it with `bash bench/perf_goals.sh`, which builds what it needs and keeps the peers (hyperopt, moocore) in
the benchmark's own environment. Every timing is the fastest of a few tries; a ratio below 1 means that corvane
takes less time than what it is compared with.

Goal 1, TPE (10 float parameters on [0, 1], a bowl objective): milliseconds per trial over the 100 trials
ending at n, from Python (ask, suggest each parameter, tell):
  - corvane's default TPE on its own study, against the 1 ms target at n = 5,000;
  - corvane against hyperopt's TPE, both on the same study of n - 100 random trials followed by 100 trials of
    each sampler (running hyperopt for 5,000 trials would take most of an hour);
  - `multivariate=False` against the default, on the same study;
  - a start-up trial (n_startup_trials above n) at n = 5,000 against one at n = 100.
Goal 2, hypervolume in three objectives: corvane (through bench/hypervolume_points, on the point files moocore
is given) against moocore called from Python, on mutually non-dominated points and on random points; the
values must agree within 1e-12 relative.
Goal 3, trial records' size: 20,000 trials of 10 float parameters with the random sampler, in memory, each
run in a fresh process: the peak resident size minus the size before the trials, per stored value, against
the 64-byte target and against the same values kept by Python as a list of dicts.
Goal 4, a Python trial with the random sampler (ask, d `suggest_float`, tell; in memory) at d = 1 and 10:
corvane against the same calls into `_corvane_bench`, which only parses them (bench/trial_cost_baseline.cc),
with the 2.5 target, and against a plain Python class doing the same bookkeeping in a list of dicts.
Goal 5, the storages (bench/storage_goals.py): many processes on one SQLite file against plain Python sqlite3
writing the same rows; the journal, one and 16 processes, against the same lines appended under the journal's
lock link alone, and under flock(2) on the file and the link as corvane locks it; a trial added to a
100,000-trial SQLite study against one added to a fresh study; TPE on SQLite against in memory.
Each goal is a function appending rows to the table. `--tiny` runs every goal at a few trials and points in
seconds, to check that the script works, not to measure: a peer that is not installed is then left out, with
a row that says so.
"""

import argparse
import math
import os
import random
import subprocess
import sys
import tempfile
import time

import corvane
import numpy as np
from storage_goals import goal_storages
from trial_cost_storages import seconds_per_trial

DIMS = 10


def bowl(x):
    return sum((v - 0.3) ** 2 for v in x)


def fastest(repeats, run):
    return min(run() for _ in range(repeats))


def peer_missing(args, rows, goal, module):
    """In a tiny run, whether the peer `module` is not installed, with a row saying that its side is left out;
    outside one, a missing peer fails the run."""
    if not args.tiny:
        return False
    try:
        __import__(module)
        return False
    except ImportError:
        rows.append((goal, f"{module} is not installed: its side is left out", "", "", ""))
        return True


# ---- goal 1: TPE ----


def corvane_ms_per_trial(sampler, n, prefix=None, timed=100):
    """Milliseconds per trial over the last `timed` of n trials; with `prefix` (parameter dicts), those trials
    are added first as finished ones and only the timed ones run."""
    study = corvane.create_study(sampler=sampler)
    names = [f"x{i}" for i in range(DIMS)]
    if prefix is not None:
        distributions = {name: corvane.Distribution.float(0.0, 1.0) for name in names}
        for params in prefix:
            study.add_trial(
                corvane.create_trial(value=bowl(params.values()), params=params, distributions=distributions)
            )
    start_at = n - timed
    start = None
    for i in range(len(prefix) if prefix is not None else 0, n):
        if i == start_at:
            start = time.perf_counter()
        trial = study.ask()
        x = [trial.suggest_float(name, 0.0, 1.0) for name in names]
        study.tell(trial.number, bowl(x))
    return (time.perf_counter() - start) / timed * 1e3


def random_prefix(count, seed):
    rng = np.random.default_rng(seed)
    return [{f"x{i}": float(v) for i, v in enumerate(row)} for row in rng.random((count, DIMS))]


def hyperopt_ms_per_trial(n, prefix, timed=100):
    import hyperopt
    from hyperopt.fmin import generate_trials_to_calculate

    space = {f"x{i}": hyperopt.hp.uniform(f"x{i}", 0.0, 1.0) for i in range(DIMS)}

    def objective(params):
        return bowl(params[f"x{i}"] for i in range(DIMS))

    trials = generate_trials_to_calculate(prefix)
    rstate = np.random.default_rng(0)
    quiet = dict(algo=hyperopt.tpe.suggest, trials=trials, rstate=rstate, show_progressbar=False)
    # The prefix is evaluated with one trial of the sampler (fmin refuses a run without one, and counts the
    # prefix only once it is evaluated); the rest is timed.
    hyperopt.fmin(objective, space, max_evals=1, **quiet)
    start = time.perf_counter()
    hyperopt.fmin(objective, space, max_evals=n, **quiet)
    return (time.perf_counter() - start) / (timed - 1) * 1e3


def goal_tpe(args, rows):
    sizes = args.sizes
    default = {}
    for n in sizes:
        default[n] = fastest(args.repeats, lambda: corvane_ms_per_trial(corvane.TPESampler(seed=0), n))
        rows.append(("1 TPE", f"default, own study, n={n}", f"{default[n]:.3f} ms", "", ""))
    if 5000 in default:
        rows.append(("1 TPE", "default at n=5000 / 1 ms target", "", "", f"{default[5000] / 1.0:.2f}"))

    for n in sizes:
        prefix = random_prefix(n - 100, seed=n)
        ours = fastest(args.repeats, lambda: corvane_ms_per_trial(corvane.TPESampler(seed=0), n, prefix))
        independent = fastest(
            args.repeats, lambda: corvane_ms_per_trial(corvane.TPESampler(seed=0, multivariate=False), n, prefix)
        )
        rows.append(
            (
                "1 TPE",
                f"multivariate=False / default, n={n}",
                f"{independent:.3f} ms",
                f"{ours:.3f} ms",
                f"{independent / ours:.2f}",
            )
        )
        if n <= args.hyperopt_max and not peer_missing(args, rows, "1 TPE", "hyperopt"):
            theirs = hyperopt_ms_per_trial(n, prefix)
            rows.append(
                ("1 TPE", f"corvane / hyperopt, n={n}", f"{ours:.3f} ms", f"{theirs:.3f} ms", f"{ours / theirs:.3f}")
            )

    startup = {}
    for n in (100, max(sizes)):
        startup[n] = fastest(
            args.repeats, lambda: corvane_ms_per_trial(corvane.TPESampler(seed=0, n_startup_trials=10**9), n)
        )
    big = max(sizes)
    rows.append(
        (
            "1 TPE",
            f"start-up trial, n={big} / n=100",
            f"{startup[big] * 1e3:.2f} us",
            f"{startup[100] * 1e3:.2f} us",
            f"{startup[big] / startup[100]:.2f}",
        )
    )


# ---- goal 2: hypervolume ----


def front(rng, n):
    """n mutually non-dominated points: the positive part of the unit sphere, turned into minimisation."""
    x = np.abs(rng.standard_normal((n, 3)))
    return 1.0 - x / np.linalg.norm(x, axis=1, keepdims=True)


def moocore_seconds(points, reference):
    import moocore

    value = moocore.hypervolume(points, ref=reference)
    best = math.inf
    for _ in range(5):
        calls, start = 0, time.perf_counter()
        while True:
            moocore.hypervolume(points, ref=reference)
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.05:
                break
        best = min(best, elapsed / calls)
    return float(value), best


def goal_hypervolume(args, rows):
    rng = np.random.default_rng(1)
    sizes = (50, 200) if args.tiny else (1000, 10000)
    cases = [(f"front {n}", front(rng, n)) for n in sizes]
    cases += [(f"random {n}", rng.random((n, 3))) for n in sizes]
    reference = np.array([1.1, 1.1, 1.1])
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for i, (_name, points) in enumerate(cases):
            path = os.path.join(folder, f"points{i}.txt")
            with open(path, "w") as f:
                f.write(f"{len(points)} 3\n")
                for p in points:
                    f.write(" ".join(repr(float(v)) for v in p) + "\n")
                f.write(" ".join(repr(float(v)) for v in reference) + "\n")
            files.append(path)
        out = subprocess.run([args.hypervolume_driver, *files], check=True, capture_output=True, text=True).stdout
    ours = {line.split()[0]: (float(line.split()[1]), float(line.split()[2])) for line in out.splitlines()}
    without_peer = peer_missing(args, rows, "2 hypervolume", "moocore")
    for (name, points), path in zip(cases, files):
        value, seconds = ours[path]
        if without_peer:
            rows.append(("2 hypervolume", f"corvane alone, {name}", f"{seconds * 1e6:.1f} us", "", ""))
            continue
        their_value, their_seconds = moocore_seconds(points, reference)
        difference = abs(value - their_value) / abs(their_value)
        rows.append(
            (
                "2 hypervolume",
                f"corvane / moocore, {name}",
                f"{seconds * 1e6:.1f} us",
                f"{their_seconds * 1e6:.1f} us",
                f"{seconds / their_seconds:.3f}",
            )
        )
        rows.append(("2 hypervolume", f"  |value - moocore's| / value, {name}", "", "", f"{difference:.1e}"))


# ---- goal 3: bytes per stored value ----

# Run in a fresh process: prints the peak resident size minus the size before the trials, over n * d.
RECORDS_SCRIPT = """
import gc, sys
def resident(field):  # kB in /proc/self/status; the peak is this process image's own, unlike ru_maxrss
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
n, d, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
names = [f"x{i}" for i in range(d)]
if kind == "corvane":
    import corvane
    study = corvane.create_study(sampler=corvane.RandomSampler(seed=0))
    def run(count):
        for _ in range(count):
            trial = study.ask()
            study.tell(trial.number, sum(trial.suggest_float(name, 0.0, 1.0) for name in names))
else:
    import random
    trials = []
    def run(count):
        for _ in range(count):
            trials.append({name: random.random() for name in names})
run(1)  # what the first trial sets up once (the study's caches, the names) is not a trial's cost
gc.collect()
before = resident("VmRSS")
run(n - 1)
peak = resident("VmHWM")
print((peak - before) / ((n - 1) * d))
"""


def bytes_per_value(kind, n, d=DIMS):
    out = subprocess.run(
        [sys.executable, "-c", RECORDS_SCRIPT, str(n), str(d), kind], check=True, capture_output=True, text=True
    ).stdout
    return float(out)


def goal_records(args, rows):
    n = 500 if args.tiny else 20000
    ours = min(bytes_per_value("corvane", n) for _ in range(args.repeats))
    dicts = min(bytes_per_value("dicts", n) for _ in range(args.repeats))
    rows.append(
        ("3 records", f"bytes per value, {n} x {DIMS} / 64 target", f"{ours:.1f} B", "64 B", f"{ours / 64:.2f}")
    )
    rows.append(
        (
            "3 records",
            "bytes per value / Python list of dicts",
            f"{ours:.1f} B",
            f"{dicts:.1f} B",
            f"{ours / dicts:.2f}",
        )
    )


# ---- goal 4: a Python trial ----


class PlainStudy:
    """The bookkeeping of a random-sampler study in plain Python: a list of dicts, one per trial."""

    def __init__(self, seed=0):
        self.trials = []
        self.rng = random.Random(seed)

    def ask(self):
        record = {
            "number": len(self.trials),
            "state": "RUNNING",
            "params": {},
            "distributions": {},
            "values": None,
            "datetime_start": time.time(),
            "datetime_complete": None,
        }
        self.trials.append(record)
        return PlainTrial(self, record)

    def tell(self, number, values=None, state=None):
        record = self.trials[number]
        if record["state"] != "RUNNING":
            raise RuntimeError(f"trial {number} is already finished")
        record["values"] = [float(values)]
        record["state"] = "COMPLETE" if state is None else state
        record["datetime_complete"] = time.time()
        return record


class PlainTrial:
    __slots__ = ("study", "record", "number")

    def __init__(self, study, record):
        self.study = study
        self.record = record
        self.number = record["number"]

    def suggest_float(self, name, low, high, step=None, log=False):
        distribution = ("float", low, high, step, log)
        known = self.record["distributions"].get(name)
        if known is not None and known != distribution:
            raise ValueError(f"{name} has another distribution")
        value = self.study.rng.uniform(low, high)
        self.record["params"][name] = value
        self.record["distributions"][name] = distribution
        return value


def goal_python_trial(args, rows):
    import _corvane_bench

    makers = {
        "corvane": lambda: corvane.create_study(sampler=corvane.RandomSampler(seed=0)),
        "baseline": _corvane_bench.Study,
        "plain": PlainStudy,
    }
    n = 50 if args.tiny else 1000
    for d in (1, 10):
        names = [f"x{i}" for i in range(d)]
        best = dict.fromkeys(makers, math.inf)
        # Taken in turns, each on a new study, so that a slower spell of the machine falls on all three.
        for _ in range(args.repeats if args.tiny else max(5, args.repeats)):
            for kind, make in makers.items():
                best[kind] = min(best[kind], seconds_per_trial(make(), n, names))
        ours, base, plain = (best[k] * 1e6 for k in ("corvane", "baseline", "plain"))
        rows.append(
            (
                "4 Python trial",
                f"corvane / parse-only baseline, d={d}",
                f"{ours:.2f} us",
                f"{base:.2f} us",
                f"{ours / base:.2f}",
            )
        )
        rows.append(("4 Python trial", f"  / 2.5 target, d={d}", "", "", f"{ours / base / 2.5:.2f}"))
        rows.append(
            (
                "4 Python trial",
                f"corvane / plain Python class, d={d}",
                f"{ours:.2f} us",
                f"{plain:.2f} us",
                f"{ours / plain:.2f}",
            )
        )


class Table:
    """Prints each row as it comes, so that a long run shows its progress."""

    WIDTHS = (14, 46, 12, 14, 8)

    def __init__(self):
        self.append(("goal", "case", "corvane", "compared with", "ratio"))

    def append(self, row):
        print("  ".join(cell.ljust(width) for cell, width in zip(row, self.WIDTHS)).rstrip(), flush=True)


GOALS = {
    "tpe": goal_tpe,
    "hypervolume": goal_hypervolume,
    "records": goal_records,
    "trial": goal_python_trial,
    "storages": goal_storages,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--goals", nargs="+", default=list(GOALS), choices=list(GOALS))
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 5000], help="TPE study sizes")
    parser.add_argument("--hyperopt-max", type=int, default=5000, help="largest n to run hyperopt at")
    parser.add_argument("--repeats", type=int, default=2, help="tries per corvane timing; the fastest counts")
    parser.add_argument("--hypervolume-driver", required=True, help="path of bench/hypervolume_points")
    parser.add_argument("--storage-trials", type=int, default=1600, help="trials of each multi-process storage run")
    parser.add_argument(
        "--disk-trials",
        type=int,
        default=400,
        help="trials of each multi-process SQLite run on disk, where each commit waits for the disk",
    )
    parser.add_argument(
        "--disk-dir",
        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-db"),
        help="where the on-disk storage runs go",
    )
    parser.add_argument(
        "--tiny",
        action="store_true",
        help="every goal at a few trials, once, in seconds: checks the script, measures nothing",
    )
    args = parser.parse_args()
    if args.tiny:
        args.sizes, args.repeats, args.storage_trials, args.disk_trials = [110], 1, 16, 8

    rows = Table()
    for goal in args.goals:
        GOALS[goal](args, rows)


if __name__ == "__main__":
    main()
