"""Pace of SQLite workers while trials of the study are left running.

A trial whose worker was killed or stopped, whose tell failed, or that simply runs long among short ones,
stays RUNNING in the file while the other workers go on. This measures what such trials cost the others:
`--workers` processes on one SQLite file (on tmpfs by default), each running trials of the random sampler
with 3 floats from Python (ask, suggest each, tell) for `--seconds`, from a common start, after a process
of its own asked `held` trials and exited without telling them. It prints the trials per second of all
workers together in each window of `--window` seconds, for each count of trials left running, and the two
ratios that matter: the whole run against the same run with none left running, and the last window against
the first (a cost that grows with the study shows as a falling pace).

Builds are compared side by side, each given as NAME=DIR with DIR put first on PYTHONPATH (an installed or
staged corvane package); the runs of the sides are taken in turns, round after round, so that the load of
a shared machine falls on all of them alike. Without --side the corvane this interpreter imports is used.

    python bench/running_trials.py --side base=build/base-stage --side new=build/stage --rounds 3
    python bench/running_trials.py --tiny     # a few seconds: checks that the script works
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

STUDY = "running"
NAMES = ("x", "y", "z")


# ---- run in processes of their own, each importing the corvane of its side ----


def leave_running(path, held):
    """Creates the study and asks `held` trials that nobody tells: this process exits with them running."""
    import corvane

    study = corvane.create_study(study_name=STUDY, storage=corvane.SQLite3Storage(path))
    for _ in range(held):
        trial = study.ask()
        for name in NAMES:
            trial.suggest_float(name, -5.0, 5.0)


def work(path, seed, start_at, seconds, window):
    """Runs trials from start_at for `seconds`; prints how many ended in each window, as JSON."""
    import corvane

    study = corvane.load_study(
        study_name=STUDY, storage=corvane.SQLite3Storage(path), sampler=corvane.RandomSampler(seed=seed)
    )
    counts = [0] * int(round(seconds / window))
    time.sleep(max(0.0, start_at - time.time()))
    end = start_at + seconds
    while True:
        trial = study.ask()
        value = sum(trial.suggest_float(name, -5.0, 5.0) ** 2 for name in NAMES)
        study.tell(trial.number, value)
        now = time.time()
        if now >= end:
            break
        counts[int((now - start_at) / window)] += 1
    print(json.dumps(counts))


# ---- the driver ----


def run_case(side_path, directory, held, workers, seconds, window, warmup):
    """Trials per second of all workers together, per window."""
    env = dict(os.environ)
    if side_path is not None:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (side_path, env.get("PYTHONPATH")) if p)
    path = os.path.join(directory, f"running-{time.monotonic_ns()}.db")
    me = os.path.abspath(__file__)
    subprocess.run([sys.executable, me, "--leave-running", path, str(held)], env=env, check=True)
    start_at = time.time() + warmup
    procs = [
        subprocess.Popen(
            [sys.executable, me, "--work", path, str(seed), repr(start_at), repr(seconds), repr(window)],
            env=env,
            stdout=subprocess.PIPE,
            text=True,
        )
        for seed in range(workers)
    ]
    totals = [0] * int(round(seconds / window))
    failed = None
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            failed = failed or f"a worker exited with {p.returncode}"
            continue
        for i, n in enumerate(json.loads(out)):
            totals[i] += n
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    if failed:
        raise RuntimeError(failed)
    return [n / window for n in totals]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", action="append", default=[], help="NAME=DIR: a corvane to measure")
    parser.add_argument("--workers", type=int, nargs="+", default=[6])
    parser.add_argument("--held", type=int, nargs="+", default=[0, 1, 5], help="trials left running")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--window", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--warmup", type=float, default=2.0, help="seconds the workers get to load the study")
    parser.add_argument("--dir", default=os.environ.get("CORVANE_BENCH_DIR") or "/dev/shm")
    parser.add_argument("--tiny", action="store_true", help="2 workers, 2 s in 1 s windows, 0 and 1 left")
    parser.add_argument("--leave-running", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--work", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.leave_running:
        leave_running(args.leave_running[0], int(args.leave_running[1]))
        return
    if args.work:
        path, seed, start_at, seconds, window = args.work
        work(path, int(seed), float(start_at), float(seconds), float(window))
        return
    if args.tiny:
        args.workers, args.held, args.seconds, args.window, args.rounds, args.warmup = [2], [0, 1], 2.0, 1.0, 1, 1.0

    sides = [tuple(s.split("=", 1)) for s in args.side] or [("corvane", None)]
    sides = [(name, os.path.abspath(path) if path else None) for name, path in sides]
    if not os.path.isdir(args.dir):
        args.dir = tempfile.gettempdir()
    n_windows = int(round(args.seconds / args.window))
    print(
        f"SQLite file in {args.dir}; random sampler, {len(NAMES)} floats; {args.seconds:g} s per run from a "
        f"common start; trials/s of all workers per {args.window:g} s window"
    )
    header = (
        f"{'round':>5} {'workers':>7} {'held':>4} {'side':>8} | "
        + " ".join(f"{f'w{i + 1}':>7}" for i in range(n_windows))
        + f" | {'whole':>7} {'vs 0':>5} {'last/1st':>8}"
    )
    print(header)
    for round_ in range(1, args.rounds + 1):
        for workers in args.workers:
            none_held = {}
            for held in sorted(args.held):
                for name, path in sides:
                    rates = run_case(path, args.dir, held, workers, args.seconds, args.window, args.warmup)
                    whole = sum(rates) / len(rates)
                    if held == 0:
                        none_held[name] = whole
                    base = none_held.get(name)
                    versus = f"{whole / base:5.2f}" if base else f"{'-':>5}"
                    last_first = rates[-1] / rates[0] if rates[0] else float("nan")
                    print(
                        f"{round_:>5} {workers:>7} {held:>4} {name:>8} | "
                        + " ".join(f"{r:7.0f}" for r in rates)
                        + f" | {whole:7.0f} {versus} {last_first:8.2f}",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
