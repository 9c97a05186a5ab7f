"""How many appenders share one journal on a slow disk, for several builds side by side.

Each run: `--workers` processes each run `--trials` trials of the random sampler (ask, 10 floats, tell) on one
new journal in `--dir`, all starting together, while every fsync and fdatasync of every process takes
`--delay-ms` longer (strace's fault injection, as a slow disk or a network file system would), nobody stopped.
Each worker times each call (ask, each suggest, tell) and notes the first error it met; the script prints how
many workers failed, the longest call and the wall time. Without strace on the machine the syncs are not
slowed, and a line says so. The builds run in turns within each round, the order turned every round.

    python bench/journal_slow_sync.py --build main=/work/base/.venv/bin/python --build new=.venv/bin/python
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

from together import run_together, timed_trials, with_slow_syncs

STUDY = "slow-sync"
DIMS = 10


def worker(path, seed, trials, ready, go, done):
    import corvane

    longest = 0.0
    study = corvane.load_study(
        study_name=STUDY, storage=corvane.JournalFileStorage(path), sampler=corvane.RandomSampler(seed=seed)
    )
    ready.put(None)
    go.wait()

    def timed(call, *args):
        nonlocal longest
        start = time.perf_counter()
        try:
            return call(*args)
        finally:
            longest = max(longest, time.perf_counter() - start)

    error = timed_trials(study, trials, DIMS, timed)
    done.put({"longest": longest, "error": error, "end": time.perf_counter()})


def measure(workers, trials, directory):
    import corvane

    path = os.path.join(directory, f"journal-{os.getpid()}-{time.monotonic_ns()}.log")
    corvane.create_study(study_name=STUDY, storage=corvane.JournalFileStorage(path))
    start, results = run_together(worker, [(path, s, trials) for s in range(workers)])
    for suffix in ("", ".lock"):
        if os.path.lexists(path + suffix):
            os.unlink(path + suffix)
    errors = [r["error"] for r in results if r["error"]]
    return {
        "failed": len(errors),
        "errors": errors,
        "longest": max(r["longest"] for r in results),
        "wall": max(r["end"] for r in results) - start,
    }


def run_once(python, workers, trials, directory, delay_ms):
    command = [python, os.path.abspath(__file__), "--measure", str(workers), str(trials), directory]
    out = subprocess.run(with_slow_syncs(command, delay_ms), check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        print(json.dumps(measure(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], help="NAME=PYTHON, an interpreter with corvane")
    parser.add_argument("--workers", type=int, default=64)
    parser.add_argument("--trials", type=int, default=12)
    parser.add_argument("--delay-ms", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--dir", default=None, help="where the journal goes (a temporary directory by default)")
    args = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("current", sys.executable)]
    if args.delay_ms > 0 and not shutil.which("strace"):
        print("no strace here: the syncs are not slowed")
    directory = tempfile.mkdtemp(dir=args.dir, prefix="journal-slow-sync-")
    results = {name: [] for name, _ in builds}
    try:
        for r in range(args.rounds):
            for name, python in builds[r % len(builds) :] + builds[: r % len(builds)]:
                results[name].append(run_once(python, args.workers, args.trials, directory, args.delay_ms))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(f"{args.workers} workers x {args.trials} trials, every sync {args.delay_ms} ms slower, {args.rounds} rounds")
    for name, _ in builds:
        rows = results[name]
        failed = ", ".join(str(x["failed"]) for x in rows)
        longest = ", ".join(f"{x['longest']:.1f}" for x in rows)
        wall = ", ".join(f"{x['wall']:.0f}" for x in rows)
        print(f"{name:>12}: failed {failed} of {args.workers}; longest call {longest} s; wall {wall} s")
        for error, count in Counter(e for x in rows for e in x["errors"]).most_common(3):
            print(f"{'':>14}{count} x {error[:160]}")


if __name__ == "__main__":
    main()
