"""Ctrl-C to a fleet of workers on one study file, for several builds side by side.

Each run: `--workers` processes in one process group run `optimize` on one new journal or SQLite file in
`--dir` (on disk by default), each with the random sampler and an objective of `--objective-ms`; once every
worker has started its tenth trial, one SIGINT goes to the group, as Ctrl-C in their terminal sends it. Counted per
run: the trials left RUNNING, the workers whose KeyboardInterrupt says a value "was not stored", the workers
that did not end with KeyboardInterrupt, and the time from the SIGINT to the last worker's end. The builds run
in turns, one after another in each round with the order turned every round.

    python bench/ctrl_c_fleet.py --build main=/work/old/f252049/stage --build new=build/stage \
        --workers 8 16 --rounds 8
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

from together import with_slow_syncs

WORKER = """
import signal, sys, time
import corvane

# Python ignores SIGINT when started with it ignored (a job in the background of a shell without job
# control): Ctrl-C is what is measured here.
signal.signal(signal.SIGINT, signal.default_int_handler)

kind, path, seed, objective_ms = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
study = corvane.load_study(study_name="s", storage=storage, sampler=corvane.RandomSampler(seed=int(seed)))
calls = 0


def objective(trial):
    global calls
    x = trial.suggest_float("x", 0, 1)
    calls += 1
    if calls == 10:
        print("started", flush=True)
    time.sleep(float(objective_ms) / 1000)
    return x


try:
    study.optimize(objective, n_trials=1_000_000)
    print("done", flush=True)
except KeyboardInterrupt as interrupt:
    print("KeyboardInterrupt", *getattr(interrupt, "__notes__", []), sep="\\n", flush=True)
"""

SETUP = """
import sys
import corvane

kind, path = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
corvane.create_study(study_name="s", storage=storage)
"""

COUNT = """
import collections, sys
import corvane

kind, path = sys.argv[1:]
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
trials = corvane.load_study(study_name="s", storage=storage).trials
states = collections.Counter(trial.state.name for trial in trials)
wrong = sum(1 for t in trials if t.state.name == "COMPLETE" and t.values != [t.params["x"]])
print(states["RUNNING"], states["COMPLETE"], states["FAIL"], wrong)
"""


def die_with_parent():
    """In a worker before it runs: a worker whose benchmark is ended ends too (it would run for ever)."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run(stage, kind, workers, objective_ms, directory, sync_delay_ms):
    env = dict(os.environ, PYTHONPATH=stage)
    path = os.path.join(
        directory, f"fleet-{os.getpid()}-{time.monotonic_ns()}" + (".db" if kind == "sqlite3" else ".log")
    )
    subprocess.run([sys.executable, "-c", SETUP, kind, path], env=env, check=True)
    children = []
    try:
        for seed in range(workers):
            children.append(
                subprocess.Popen(
                    with_slow_syncs(
                        [sys.executable, "-c", WORKER, kind, path, str(seed), str(objective_ms)], sync_delay_ms
                    ),
                    env=env,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    process_group=children[0].pid if children else 0,
                    preexec_fn=die_with_parent,
                )
            )
        for child in children:
            said = child.stdout.readline().decode().strip()
            if said != "started":
                raise RuntimeError(f"a worker said {said!r}: {child.stderr.read().decode()}")
        interrupted = time.monotonic()
        os.killpg(children[0].pid, signal.SIGINT)
        outputs, hung = [], 0
        for child in children:
            try:
                outputs.append(child.communicate(timeout=max(1.0, interrupted + 30 - time.monotonic()))[0])
            except subprocess.TimeoutExpired:
                # A worker that goes on 30 s after the SIGINT lost it: its stacks, for the report.
                hung += 1
                stacks = subprocess.run(
                    ["gdb", "-p", str(child.pid), "-batch", "-ex", "thread apply all bt"],
                    capture_output=True,
                    text=True,
                ).stdout
                with open(f"{path}.hung-{child.pid}.txt", "w") as out:
                    out.write(stacks)
                print(f"a worker went on 30 s after the SIGINT: stacks in {path}.hung-{child.pid}.txt", flush=True)
                child.kill()
                outputs.append(child.communicate()[0])
        outputs = [output.decode().splitlines() for output in outputs]
        took = time.monotonic() - interrupted
    finally:
        for child in children:
            child.kill()
            child.wait()
    counted = subprocess.run([sys.executable, "-c", COUNT, kind, path], env=env, check=True, capture_output=True)
    running, complete, failed, wrong = map(int, counted.stdout.split())
    for suffix in ("", ".lock", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return {
        "running": running,
        "complete": complete,
        "fail": failed,
        "wrong": wrong,
        "unstored": sum(any("not stored" in note for note in lines[1:]) for lines in outputs),
        "gave_up": sum(any("given up" in note for note in lines[1:]) for lines in outputs),
        "no_interrupt": sum(lines[:1] != ["KeyboardInterrupt"] for lines in outputs),
        "hung": hung,
        "took": took,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, help="name=path of a build's Python package")
    parser.add_argument("--workers", type=int, nargs="+", default=[8, 16])
    parser.add_argument("--storages", nargs="+", default=["journal", "sqlite3"])
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--objective-ms", type=float, default=5.0)
    parser.add_argument(
        "--sync-delay-ms",
        type=float,
        default=0.0,
        help="every fsync of the workers returns this much later (strace's fault injection), as on a slow disk",
    )
    parser.add_argument(
        "--dir",
        default=None,
        help="where the files go (default: a new directory in the temporary directory, on disk here)",
    )
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    results = {}
    loads = []
    directory = tempfile.mkdtemp(dir=args.dir, prefix="ctrl-c-fleet-")
    print(f"files in {directory}; a hung worker's stacks stay there", flush=True)
    for round_ in range(args.rounds):
        order = builds[round_ % len(builds) :] + builds[: round_ % len(builds)]
        loads.append(os.getloadavg()[0])
        for kind in args.storages:
            for workers in args.workers:
                for name, stage in order:
                    r = run(stage, kind, workers, args.objective_ms, directory, args.sync_delay_ms)
                    results.setdefault((kind, workers, name), []).append(r)
                    print(f"round {round_} {kind} {workers} {name}: {r}", flush=True)
    print(f"\nload average (1 min) at each round's start: {min(loads):.1f}-{max(loads):.1f}")
    print(
        "| storage | workers | build | RUNNING per round | rounds bad | unstored notes | waits given up | hung "
        "| longest SIGINT->end |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for (kind, workers, name), rs in results.items():
        bad = sum(any(r[key] > 0 for key in ("running", "unstored", "wrong", "no_interrupt", "hung")) for r in rs)
        hung = sum(r["hung"] for r in rs)
        print(
            f"| {kind} | {workers} | {name} | {' '.join(str(r['running']) for r in rs)} | {bad} of {len(rs)} | "
            f"{sum(r['unstored'] for r in rs)} | {sum(r['gave_up'] for r in rs)} | {hung} | "
            f"{max(r['took'] for r in rs):.2f} s |"
        )


if __name__ == "__main__":
    main()
