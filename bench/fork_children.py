"""Children forked while a thread optimises: how many hang, fail at once, or run their trials.

A background thread optimises a study (TPE) while the main thread forks children `--interval` seconds
apart; each child runs `--child-trials` trials on the study it inherited. A child that has not ended
`--timeout` seconds after its fork is killed and counted as hung. A child that fails says why on its
standard error; one whose error is the forked-storage error counts as refused. Afterwards the parent's
trials are checked: every one the background thread ran must be complete. Prints one line per storage.
Run it against a staged build: `PYTHONPATH=build/stage python bench/fork_children.py`.
"""

import argparse
import ctypes
import os
import signal
import sys
import tempfile
import threading
import time

import corvane

# Part of the error a child gets when the storage was in use by another thread at its fork.
FORKED_TEXT = "when this process was forked"

# A child left hanging dies with the benchmark.
PR_SET_PDEATHSIG = 1
PRCTL = ctypes.CDLL(None, use_errno=True).prctl


def objective(trial):
    return sum((trial.suggest_float(f"x{i}", -5.0, 5.0) - i) ** 2 for i in range(3))


def make_storage(kind, directory):
    if kind == "sqlite":
        return corvane.SQLite3Storage(os.path.join(directory, "fork.db"))
    if kind == "journal":
        return corvane.JournalFileStorage(os.path.join(directory, "fork.jsonl"))
    return corvane.InMemoryStorage()


def child_body(study, trials, reopen):
    """Runs in the forked child; never returns. With `reopen`, the child opens the storage anew and
    loads the study, as the forked-storage error advises."""
    if PRCTL(PR_SET_PDEATHSIG, signal.SIGKILL) != 0:
        os._exit(125)
    code = 0
    try:
        if reopen:
            study = corvane.load_study(study_name=study.study_name, storage=reopen())
        study.optimize(objective, n_trials=trials)
    except BaseException as error:  # noqa: BLE001 - everything the child meets is reported
        code = 3 if FORKED_TEXT in str(error) else 4
        print(f"child {os.getpid()}: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
    os._exit(code)


def fork_children(study, n, interval, trials, reopen):
    """Forks `n` children `interval` seconds apart; their pids with their fork times."""
    children = []
    for _ in range(n):
        pid = os.fork()
        if pid == 0:
            child_body(study, trials, reopen)
        children.append((pid, time.monotonic()))
        time.sleep(interval)
    return children


def reap(children, timeout):
    """Counts of exit statuses by kind: done, refused, failed (other error or signal), hung (killed)."""
    counts = {"done": 0, "refused": 0, "failed": 0, "hung": 0}
    for pid, started in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() - started > timeout:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                status = None
                break
            time.sleep(0.02)
        if status is None:
            counts["hung"] += 1
        elif os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            counts["done"] += 1
        elif os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3:
            counts["refused"] += 1
        else:
            counts["failed"] += 1
    return counts


def run(kind, args):
    with tempfile.TemporaryDirectory() as directory:
        study = corvane.create_study(storage=make_storage(kind, directory), sampler=corvane.TPESampler(seed=1))
        stop = threading.Event()
        ran = []

        def optimise():
            while not stop.is_set():
                trial = study.ask()
                study.tell(trial.number, objective(trial))
                ran.append(trial.number)

        worker = threading.Thread(target=optimise)
        worker.start()
        while not ran:  # the thread is inside the storage before the first fork
            time.sleep(0.001)
        reopen = (lambda: make_storage(kind, directory)) if args.reopen else None
        children = fork_children(study, args.children, args.interval, args.child_trials, reopen)
        stop.set()
        worker.join()
        counts = reap(children, args.timeout)
        # The parent's own trials: each one the thread ran is stored complete.
        trials = study.trials
        intact = all(trials[number].state == corvane.TrialState.COMPLETE for number in ran)
        fields = " ".join(f"{name}={value}" for name, value in counts.items())
        how = "reopened" if args.reopen else "inherited"
        print(
            f"{kind:<8} {how:<9} children={args.children} {fields} parent_trials={len(ran)} intact={intact}", flush=True
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--storages", nargs="+", default=["sqlite", "journal", "memory"])
    parser.add_argument("--children", type=int, default=20)
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between forks")
    parser.add_argument("--child-trials", type=int, default=3)
    parser.add_argument("--reopen", action="store_true", help="children open the storage anew (not in memory)")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds before a child counts as hung")
    args = parser.parse_args()
    for kind in args.storages:
        run(kind, args)


if __name__ == "__main__":
    main()
