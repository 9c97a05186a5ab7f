"""What an appender that holds the journal's lock for long costs the others, measured by hand.

- stopped: 16 workers run trials on one journal, half through its path and half through a symbolic link
  to it. One of them is stopped (SIGSTOP, as Ctrl-Z or a debugger would) at a moment it holds the lock,
  kept stopped for --stop seconds and continued, --cycles times.
- read-lock: 8 workers over the two names while another program holds a POSIX read lock on the whole
  journal (fcntl.lockf(f, LOCK_SH), as a backup or a reader might) for --hold seconds.

Each worker notes every trial it was told of (its number, value and a user attribute) and any error it
met; afterwards a fresh storage reads the journal, and the script prints how many workers failed, how many
told trials are not COMPLETE with their value and attribute, the longest pause between two tells of the
running workers, and the trials per second.

    PYTHONPATH=build/stage python bench/journal_holders.py stopped --dir /dev/shm
    PYTHONPATH=build/stage python bench/journal_holders.py read-lock --dir /dev/shm
"""

import argparse
import fcntl
import json
import multiprocessing
import os
import random
import signal
import sys
import tempfile
import time

import corvane

STUDY = "holders"


def worker(path, out_path, stop_path, seed):
    told = []
    error = None
    try:
        study = corvane.load_study(study_name=STUDY, storage=corvane.JournalFileStorage(path))
        rng = random.Random(seed)
        while not os.path.exists(stop_path):
            trial = study.ask()
            value = sum(trial.suggest_float(f"x{i}", 0.0, 1.0) for i in range(3)) + rng.random()
            mark = f"{seed}-{trial.number}"
            trial.set_user_attr("mark", mark)
            study.tell(trial.number, value)
            told.append((trial.number, value, mark, time.monotonic()))
    except BaseException as e:  # noqa: BLE001 - every failure is reported
        error = f"{type(e).__name__}: {e}"
    with open(out_path, "w") as f:
        json.dump({"told": told, "error": error}, f)


def flock_holders(path):
    """The processes holding a flock(2) lock on the file at `path`, from /proc/locks."""
    st = os.stat(path)
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        return {int(p[4]) for p in (line.split() for line in f) if p[1] == "FLOCK" and p[5] == device}


def holds_lock(path, lock_path, pid):
    """Whether the stopped process `pid` holds the journal's lock: the lock on the file, where appenders take
    one; else the lock link, which stays there for a second."""
    holders = flock_holders(path)
    if holders:
        return pid in holders and os.path.islink(lock_path)
    for _ in range(5):
        time.sleep(0.2)
        if not os.path.islink(lock_path):
            return False
    return True


def run(args):
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="corvane-holders-") as d:
        path = os.path.join(d, "journal.log")
        linked = os.path.join(d, "linked.log")
        corvane.create_study(study_name=STUDY, storage=corvane.JournalFileStorage(path))
        os.symlink(path, linked)
        stop_path = os.path.join(d, "stop")
        workers = args.workers or (16 if args.scenario == "stopped" else 8)
        context = multiprocessing.get_context("spawn")
        processes = []
        for k in range(workers):
            name = linked if k % 2 == 0 else path
            p = context.Process(target=worker, args=(name, os.path.join(d, f"out-{k}.json"), stop_path, k))
            p.start()
            processes.append(p)
        time.sleep(3)  # all running
        start = time.monotonic()
        pauses = []
        if args.scenario == "stopped":
            victim = processes[0]  # through the symbolic link
            for _ in range(args.cycles):
                while True:
                    os.kill(victim.pid, signal.SIGSTOP)
                    if holds_lock(path, linked + ".lock", victim.pid):
                        break
                    os.kill(victim.pid, signal.SIGCONT)
                    time.sleep(random.random() * 0.02)
                stopped_at = time.monotonic()
                time.sleep(args.stop)
                os.kill(victim.pid, signal.SIGCONT)
                pauses.append((stopped_at, time.monotonic()))
                time.sleep(3)
        else:
            time.sleep(2)
            with open(path, "rb") as f:
                fcntl.lockf(f, fcntl.LOCK_SH)
                time.sleep(args.hold)
                fcntl.lockf(f, fcntl.LOCK_UN)
            time.sleep(3)
        open(stop_path, "w").close()
        for p in processes:
            p.join()
        elapsed = time.monotonic() - start

        results = []
        for k in range(workers):
            with open(os.path.join(d, f"out-{k}.json")) as f:
                results.append(json.load(f))
        failed = [r["error"] for r in results if r["error"]]
        study = corvane.load_study(study_name=STUDY, storage=corvane.JournalFileStorage(path))
        stored = {t.number: t for t in study.get_trials()}
        told = [t for r in results for t in r["told"]]
        wrong = [
            n
            for n, value, mark, _ in told
            if n not in stored
            or stored[n].state != corvane.TrialState.COMPLETE
            or stored[n].value != value
            or stored[n].user_attrs.get("mark") != mark
        ]
        running = sum(t.state == corvane.TrialState.RUNNING for t in stored.values())
        # The longest stretch without a tell among the workers that were not stopped.
        others = sorted(t[3] for r in results[1:] for t in r["told"] if t[3] >= start)
        gap = max((b - a for a, b in zip(others, others[1:])), default=0.0)
        print(
            f"{args.scenario}: {workers} workers, {len(failed)} failed, {len(told)} told, {len(wrong)} told trials "
            f"not COMPLETE with their value and attribute, {running} stored RUNNING, longest pause without a "
            f"tell {gap:.1f} s, {len(others) / elapsed:.0f} trials/s over {elapsed:.0f} s"
        )
        for e in sorted(set(failed))[:5]:
            print("  failure:", e[:300])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["stopped", "read-lock"])
    parser.add_argument("--dir", default="/dev/shm", help="where the journal lives")
    parser.add_argument("--workers", type=int, default=0, help="16 stopped, 8 read-lock by default")
    parser.add_argument("--stop", type=float, default=36.0, help="seconds the holder stays stopped")
    parser.add_argument("--cycles", type=int, default=2)
    parser.add_argument("--hold", type=float, default=8.0, help="seconds the read lock is held")
    run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
