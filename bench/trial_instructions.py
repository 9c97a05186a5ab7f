"""Instructions per trial of whole Python processes under cachegrind, for staged builds side by side.

A trial is ask, 10 `suggest_float`, tell, with a seeded sampler: the random sampler in memory ("memory"),
NSGA-II with two objectives in memory ("nsga2"), or the random sampler on a journal file ("journal", under
--dir, /dev/shm by default). Each build runs each workload twice, with a few trials and with more, and the
difference over the extra trials is the cost of one trial, start-up left out. Instruction counts do not
depend on the machine's load, but they move by about 0.2% with the process's memory layout (a build's path,
say), so compare builds at a difference larger than that. Needs valgrind.

  python bench/trial_instructions.py --build old=/path/to/old/stage --build new=build/stage
"""

import argparse
import os
import subprocess
import sys
import tempfile

WORKLOADS = ("memory", "nsga2", "journal")


def run_trials(workload, n, directory):
    """The child's side: `n` trials of `workload`."""
    import corvane

    names = [f"x{i}" for i in range(10)]
    two = workload == "nsga2"
    if workload == "memory":
        study = corvane.create_study(sampler=corvane.RandomSampler(seed=0))
    elif two:
        study = corvane.create_study(sampler=corvane.NSGAIISampler(seed=0), directions=["minimize", "minimize"])
    else:
        storage = corvane.JournalFileStorage(os.path.join(directory, "journal.log"))
        study = corvane.create_study(storage=storage, sampler=corvane.RandomSampler(seed=0))
    for _ in range(n):
        trial = study.ask()
        total = 0.0
        for name in names:
            total += trial.suggest_float(name, 0.0, 1.0)
        study.tell(trial.number, [total, -total] if two else total)


def instructions(stage, workload, n, base):
    """The instructions of one process running `n` trials of `workload` with the build at `stage`."""
    with tempfile.TemporaryDirectory(dir=base) as directory:
        out = os.path.join(directory, "cachegrind.out")
        command = ["valgrind", "--tool=cachegrind", "--cache-sim=no", f"--cachegrind-out-file={out}"]
        command += [sys.executable, os.path.abspath(__file__), "--child", workload, str(n), directory]
        env = dict(os.environ, PYTHONPATH=os.path.abspath(stage), PYTHONHASHSEED="0")
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return next(int(line.split()[1]) for line in f if line.startswith("summary:"))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        run_trials(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="name=path of a staged package")
    parser.add_argument("--workloads", nargs="+", default=list(WORKLOADS), choices=WORKLOADS)
    parser.add_argument("--trials", type=int, nargs=2, default=[20, 220], help="the two runs' trials")
    parser.add_argument("--dir", default="/dev/shm", help="where the journal and the counts are written")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    low, high = args.trials
    print(f"{'workload':<8} " + " ".join(f"{name:>16}" for name, _ in builds))
    for workload in args.workloads:
        costs = []
        for _, stage in builds:
            extra = instructions(stage, workload, high, args.dir) - instructions(stage, workload, low, args.dir)
            costs.append(extra / (high - low))
        cells = [f"{costs[0]:>16,.0f}"] + [f"{c:>9,.0f} ({c / costs[0]:.4f})" for c in costs[1:]]
        print(f"{workload:<8} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
