"""What waiting for the journal's lock costs the processes that share one journal, for several builds side by side.

Each run: `--trials` trials of the random sampler (10 floats, from Python: ask, suggest each, tell) split over
`--processes` processes on one new journal in `--dir` (tmpfs by default). Every process opens the journal and
loads the study first, then all start together; each measures its own CPU time (user + system) and voluntary
context switches (getrusage) over its trials alone, and the wall time runs from the common start to the last
process's end. The builds run in turns, one after another in each round with the order turned every round, so
that a machine that others load weighs on each alike; ratios are taken against the first build within a round.
With `--strace`, the system calls per trial too: strace -f -c over a run of `--strace-trials` trials, less a run
of a tenth as many, so that the start-up's calls drop out.

    python bench/journal_lock_cost.py --build old=/work/ref/029ecb1/stage --build new=build/stage \
        --processes 16 1 --rounds 5 --strace
"""

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

from together import run_together

DIMS = 10
NAMES = [f"x{i}" for i in range(DIMS)]
STUDY = "lock-cost"


# ---- one run, under the build the interpreter was given ----


def worker(path, seed, n, ready, go, done):
    import corvane
    from trial_cost_storages import seconds_per_trial

    study = corvane.load_study(
        study_name=STUDY, storage=corvane.JournalFileStorage(path), sampler=corvane.RandomSampler(seed=seed)
    )
    ready.put(None)
    go.wait()
    before = resource.getrusage(resource.RUSAGE_SELF)
    seconds_per_trial(study, n, NAMES)
    after = resource.getrusage(resource.RUSAGE_SELF)
    done.put(
        (
            time.perf_counter(),
            after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
            after.ru_nvcsw - before.ru_nvcsw,
        )
    )


def measure(processes, trials, directory):
    import corvane

    path = os.path.join(directory, f"journal-{os.getpid()}-{time.monotonic_ns()}.log")
    corvane.create_study(study_name=STUDY, storage=corvane.JournalFileStorage(path))
    shares = [trials // processes + (i < trials % processes) for i in range(processes)]
    start, ends = run_together(worker, [(path, seed, n) for seed, n in enumerate(shares)])
    for suffix in ("", ".lock"):
        if os.path.lexists(path + suffix):
            os.unlink(path + suffix)
    return {
        "wall": max(end for end, _, _ in ends) - start,
        "cpu": sum(cpu for _, cpu, _ in ends) / trials,
        "nvcsw": sum(switches for _, _, switches in ends) / trials,
    }


# ---- the driver ----


def run_once(stage, processes, trials, directory, strace_to=None):
    env = dict(os.environ)
    if stage:
        env["PYTHONPATH"] = os.path.abspath(stage)
    command = [sys.executable, os.path.abspath(__file__), "--measure", str(processes), str(trials), directory]
    if strace_to:
        command = ["strace", "-f", "-c", "-o", strace_to, *command]
    out = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def strace_calls(path):
    """{syscall: calls} from strace -c's table."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    return calls


def syscalls_per_trial(stage, processes, trials, directory):
    counts = []
    for n in (max(processes, trials // 10), trials):
        with tempfile.NamedTemporaryFile(suffix=".strace") as out:
            run_once(stage, processes, n, directory, strace_to=out.name)
            counts.append((n, strace_calls(out.name)))
    (n0, small), (n1, large) = counts
    names = set(small) | set(large)
    return {name: (large.get(name, 0) - small.get(name, 0)) / (n1 - n0) for name in names}


def spread(values, digits=2):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if f"{low:.{digits}f}" == f"{high:.{digits}f}" else f"{low:.{digits}f}-{high:.{digits}f}"


def ratio(values, bases):
    pairs = [(v, b) for v, b in zip(values, bases) if b > 0]
    return f"{spread([v / b for v, b in pairs])}x" if pairs else "-"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        print(json.dumps(measure(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], help="NAME=STAGE, a staged corvane package")
    parser.add_argument("--processes", type=int, nargs="+", default=[16, 1])
    parser.add_argument("--trials", type=int, default=1600)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--strace", action="store_true", help="count system calls per trial too")
    parser.add_argument("--strace-trials", type=int, default=320)
    args = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("current", "")]
    directory = tempfile.mkdtemp(dir=args.dir, prefix="journal-lock-cost-")
    results = {(name, p): [] for name, _ in builds for p in args.processes}
    loads = []
    try:
        for r in range(args.rounds):
            for p in args.processes:
                order = builds[r % len(builds) :] + builds[: r % len(builds)]
                for name, stage in order:
                    loads.append(os.getloadavg()[0])
                    results[(name, p)].append(run_once(stage, p, args.trials, directory))
        base = builds[0][0]
        print(f"{args.trials} trials, {args.rounds} rounds, in {directory}; load average {spread(loads, 1)}")
        for p in args.processes:
            print(f"-- {p} process(es)")
            for name, _ in builds:
                rows, base_rows = results[(name, p)], results[(base, p)]
                print(
                    f"{name:>12}: CPU {spread([1000 * x['cpu'] for x in rows])} ms/trial"
                    f" ({spread([x['cpu'] / b['cpu'] for x, b in zip(rows, base_rows)])}x {base}),"
                    f" voluntary switches {spread([x['nvcsw'] for x in rows])}/trial"
                    f" ({ratio([x['nvcsw'] for x in rows], [b['nvcsw'] for b in base_rows])}),"
                    f" wall {spread([x['wall'] for x in rows])} s"
                    f" ({spread([x['wall'] / b['wall'] for x, b in zip(rows, base_rows)])}x)"
                )
        if args.strace:
            for p in args.processes:
                print(f"-- system calls per trial, {p} process(es), strace -f -c, {args.strace_trials} trials")
                for name, stage in builds:
                    calls = syscalls_per_trial(stage, p, args.strace_trials, directory)
                    top = sorted(calls.items(), key=lambda item: -item[1])[:6]
                    print(
                        f"{name:>12}: {sum(calls.values()):.0f} in all; "
                        + ", ".join(f"{call} {count:.1f}" for call, count in top)
                    )
    finally:
        for entry in os.listdir(directory):
            os.unlink(os.path.join(directory, entry))
        os.rmdir(directory)


if __name__ == "__main__":
    main()
