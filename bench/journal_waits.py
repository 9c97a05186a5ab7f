"""How long the callers of one journal wait for its lock, for several builds side by side.

- latency: `--processes` processes each run `--trials` trials of the random sampler (ask, 10 floats, tell)
  on one new journal in `--dir` (on disk by default), all starting together; every call is timed, and the
  script prints the median, the 99th percentile and the longest call over all of them, and the wall time.
- throughput: `--workers` processes run trials (ask, one float, tell: a fast objective) on one journal for
  `--seconds`, all starting together; the script prints the trials told in all.
- Both print the hand-offs: how many times a record follows one of another process in the journal, the times
  the lock went to another process. Each costs lock time that a holder keeping the lock does not spend (the
  lock sits free until the next holder's try, and on some machines a holder that was asleep syncs slower at
  first), so a rule that hands the lock round more often trades trials for shorter waits.

The builds run in turns within each round, the order turned every round, so that a machine that others load
weighs on each alike; the load average is printed. Each run is a fresh interpreter with the build's package
first on its path.

    python bench/journal_waits.py latency --build main=/work/old/f252049/stage --build new=build/stage \
        --processes 16 --trials 50 --rounds 3
    python bench/journal_waits.py throughput --workers 8 24 --seconds 10 --build ...
    python bench/journal_waits.py stopped --workers 24 --seconds 12 --build ...
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from together import run_together, timed_trials

STUDY = "waits"
DIMS = 10
# x86-64 and aarch64 numbers of the calls a waiter sleeps in: flock, nanosleep, clock_nanosleep.
WAITING_CALLS = {"x86_64": {73, 35, 230}, "aarch64": {32, 101, 115}}


# ---- one run, under the build the interpreter was given ----


def latency_worker(path, seed, trials, ready, go, done):
    import corvane

    study = corvane.load_study(
        study_name=STUDY, storage=corvane.JournalFileStorage(path), sampler=corvane.RandomSampler(seed=seed)
    )
    calls = []

    def timed(call, *args):
        start = time.perf_counter()
        try:
            return call(*args)
        finally:
            calls.append(time.perf_counter() - start)

    ready.put(None)
    go.wait()
    error = timed_trials(study, trials, DIMS, timed)
    done.put({"calls": calls, "error": error, "end": time.perf_counter()})


def fleet_worker(path, seed, seconds, ready, go, done):
    import corvane

    study = corvane.load_study(
        study_name=STUDY, storage=corvane.JournalFileStorage(path), sampler=corvane.RandomSampler(seed=seed)
    )
    ready.put(os.getpid())
    go.wait()
    end = time.perf_counter() + seconds
    stamps, error = [], None
    try:
        while time.perf_counter() < end:
            trial = study.ask()
            x = trial.suggest_float("x", 0.0, 1.0)
            study.tell(trial.number, (x - 0.3) ** 2)
            stamps.append(time.perf_counter())
    except Exception as e:  # noqa: BLE001 - every failure is reported
        error = f"{type(e).__name__}: {e}"
    done.put({"pid": os.getpid(), "stamps": stamps, "error": error})


def new_journal(directory):
    import corvane

    path = os.path.join(directory, f"journal-{os.getpid()}-{time.monotonic_ns()}.log")
    corvane.create_study(study_name=STUDY, storage=corvane.JournalFileStorage(path))
    return path


def hand_offs(path):
    """How often the lock went to another process: records one after another from different writers."""
    count, last = 0, None
    with open(path, "rb") as f:
        for line in f:
            writer = json.loads(line).get("worker_id")
            count += last is not None and writer != last
            last = writer
    return count


def remove_journal(path):
    for suffix in ("", ".lock"):
        if os.path.lexists(path + suffix):
            os.unlink(path + suffix)


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def measure_latency(processes, trials, directory):
    path = new_journal(directory)
    start, results = run_together(latency_worker, [(path, seed, trials) for seed in range(processes)])
    changes = hand_offs(path)
    remove_journal(path)
    calls = sorted(c for r in results for c in r["calls"])
    return {
        "p50": percentile(calls, 0.50),
        "p99": percentile(calls, 0.99),
        "max": calls[-1],
        "wall": max(r["end"] for r in results) - start,
        "failed": sum(1 for r in results if r["error"]),
        "hand_offs": changes,
    }


def waiting(pid):
    """Whether process `pid` sleeps in a call that a lock's waiter sleeps in."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return number.isdigit() and int(number) in WAITING_CALLS.get(os.uname().machine, set())


def measure_fleet(workers, seconds, directory, stop):
    import multiprocessing

    path = new_journal(directory)
    context = multiprocessing.get_context("spawn")
    ready, done, go = context.Queue(), context.Queue(), context.Event()
    processes = [
        context.Process(target=fleet_worker, args=(path, seed, seconds, ready, go, done)) for seed in range(workers)
    ]
    for p in processes:
        p.start()
    pids = [ready.get() for _ in processes]
    start = time.perf_counter()
    go.set()
    stopped = None
    if stop:
        time.sleep(seconds / 3)
        # The first worker seen waiting for the lock through 0.3 s of looks (where the build before this one shows
        # its sign to the others), looked for among all of them for up to 3 s (a tenth of the run at most); else
        # the one seen waiting longest.
        since = {}
        look_until = time.perf_counter() + min(3.0, seconds / 10)
        while stopped is None and time.perf_counter() < look_until:
            now = time.perf_counter()
            for pid in pids:
                if not waiting(pid):
                    since.pop(pid, None)
                elif now - since.setdefault(pid, now) >= 0.3:
                    stopped = pid
                    break
            time.sleep(0.005)
        stopped = stopped or min(since, key=since.get, default=pids[0])
        os.kill(stopped, signal.SIGSTOP)
        stop_at = time.perf_counter()
        time.sleep(seconds / 3)
        continue_at = time.perf_counter()
        os.kill(stopped, signal.SIGCONT)
    results = [done.get() for _ in processes]
    for p in processes:
        p.join()
    changes = hand_offs(path)
    remove_journal(path)
    out = {
        "trials": sum(len(r["stamps"]) for r in results),
        "failed": sum(1 for r in results if r["error"]),
        "hand_offs": changes,
    }
    if stop:
        others = [s for r in results if r["pid"] != stopped for s in r["stamps"]]
        before = sum(1 for s in others if start + 0.5 <= s < stop_at) / (stop_at - start - 0.5)
        during = sum(1 for s in others if stop_at <= s < continue_at) / (continue_at - stop_at)
        out["ratio"] = during / before if before > 0 else 0.0
    return out


# ---- the driver ----


def run_once(stage, args):
    env = dict(os.environ)
    if stage:
        env["PYTHONPATH"] = os.path.abspath(stage) + os.pathsep + os.path.dirname(os.path.abspath(__file__))
    command = [sys.executable, os.path.abspath(__file__), "--measure", json.dumps(args)]
    out = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def spread(values, digits=2):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if f"{low:.{digits}f}" == f"{high:.{digits}f}" else f"{low:.{digits}f}-{high:.{digits}f}"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        a = json.loads(sys.argv[2])
        if a["mode"] == "latency":
            print(json.dumps(measure_latency(a["n"], a["trials"], a["dir"])))
        else:
            print(json.dumps(measure_fleet(a["n"], a["seconds"], a["dir"], a["mode"] == "stopped")))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["latency", "throughput", "stopped"])
    parser.add_argument("--build", action="append", default=[], help="NAME=STAGE, a staged corvane package")
    parser.add_argument("--processes", type=int, nargs="+", default=[16, 32], help="latency: processes")
    parser.add_argument("--trials", type=int, nargs="+", default=[50, 25], help="latency: trials per process")
    parser.add_argument("--workers", type=int, nargs="+", default=None, help="throughput and stopped: workers")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the journals go (a temporary directory on disk by default)")
    args = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("current", "")]
    if args.mode == "latency":
        trials = args.trials + args.trials[-1:] * (len(args.processes) - len(args.trials))
        shapes = list(zip(args.processes, trials))
    else:
        shapes = [(w, None) for w in (args.workers or ([24] if args.mode == "stopped" else [8, 24]))]
    directory = tempfile.mkdtemp(dir=args.dir, prefix="journal-waits-")
    results = {(name, shape): [] for name, _ in builds for shape in shapes}
    loads = []
    try:
        for r in range(args.rounds):
            for shape in shapes:
                for name, stage in builds[r % len(builds) :] + builds[: r % len(builds)]:
                    loads.append(os.getloadavg()[0])
                    a = {"mode": args.mode, "n": shape[0], "trials": shape[1], "seconds": args.seconds}
                    results[(name, shape)].append(run_once(stage, {**a, "dir": directory}))
    finally:
        for entry in os.listdir(directory):
            os.unlink(os.path.join(directory, entry))
        os.rmdir(directory)
    print(f"{args.mode}, {args.rounds} rounds, in {args.dir or tempfile.gettempdir()}; load average {spread(loads, 1)}")
    for shape in shapes:
        n, trials = shape
        print(f"-- {n} processes" + (f" x {trials} trials" if trials else f", {args.seconds:g} s"))
        for name, _ in builds:
            rows = results[(name, shape)]
            failed = sum(x["failed"] for x in rows)
            tail = f"; {failed} failed" if failed else ""
            if args.mode == "latency":
                print(
                    f"{name:>12}: p50 {spread([1000 * x['p50'] for x in rows])} ms,"
                    f" p99 {spread([1000 * x['p99'] for x in rows])} ms,"
                    f" longest {spread([x['max'] for x in rows])} s, wall {spread([x['wall'] for x in rows], 1)} s,"
                    f" hand-offs {spread([x['hand_offs'] for x in rows], 0)}" + tail
                )
            elif args.mode == "throughput":
                print(
                    f"{name:>12}: trials {', '.join(str(x['trials']) for x in rows)};"
                    f" hand-offs {spread([x['hand_offs'] for x in rows], 0)}" + tail
                )
            else:
                print(
                    f"{name:>12}: the others' calls per second while one was stopped,"
                    f" {spread([x['ratio'] for x in rows])}x before; trials {', '.join(str(x['trials']) for x in rows)}"
                    + tail
                )


if __name__ == "__main__":
    main()
