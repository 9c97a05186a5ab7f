"""What a process stopped while it holds the SQLite turn costs the others, measured by hand (tens of seconds).

Workers (storage/tools/sqlite_worker, one build or several) run the worker trial on one SQLite file in
rollback mode. After a free window, another process takes the turn on its first lane, as a corvane process
does at the start of an operation (--hold write: opens a write transaction instead, holding SQLite's own
lock), and stops itself (SIGSTOP, as Ctrl-Z leaves it) for the held window; then it goes on and exits, and a
second free window follows. Printed per run: the workers' pace in the held window
against the mean of the two free windows, CPU time per trial in each, and how long each worker's trial that
met the stop took (the longest gap between two of its completions around the stop).

  python bench/sqlite_stopped_holder.py --worker base=/work/base/build/release/storage/sqlite_worker \\
      --worker new=build/release/storage/sqlite_worker --dir /dev/shm --dir /var/tmp --rounds 3

Builds named by several --worker run in turns, round by round, so that they meet the same load.
"""

import argparse
import datetime
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

TURN_BYTE = 0x40000000 + 1024  # Connection::kTurnByte: the first lane of the turn

# Takes the turn alone, waiting for it in the kernel, as a corvane process holds it between two statements.
HOLD_TURN = r"""
import fcntl, os, signal, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
lock = struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, int(sys.argv[2]), int(sys.argv[3]), 0)
fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, lock)
sys.stdout.write("h")
sys.stdout.flush()
os.kill(os.getpid(), signal.SIGSTOP)
"""

# Stops inside a write transaction, holding SQLite's own write lock, as a corvane process stopped in a write.
HOLD_WRITE = r"""
import os, signal, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
db.execute("UPDATE studies SET study_name = study_name")
sys.stdout.write("h")
sys.stdout.flush()
os.kill(os.getpid(), signal.SIGSTOP)
"""


def completed(path):
    db = sqlite3.connect(path, timeout=60)
    try:
        return db.execute("SELECT COUNT(*) FROM trials WHERE state = 'COMPLETE'").fetchone()[0]
    finally:
        db.close()


def cpu_seconds(pids):
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def window(path, pids, seconds):
    """Trials per second and CPU seconds per trial over `seconds`."""
    trials, cpu, start = completed(path), cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    trials, cpu, elapsed = completed(path) - trials, cpu_seconds(pids) - cpu, time.monotonic() - start
    return trials / elapsed, cpu / max(trials, 1)


def stop_waits(path, at):
    """Per worker, the longest gap between two of its completions that spans the moment `at` (epoch seconds)."""
    db = sqlite3.connect(path, timeout=60)
    rows = db.execute(
        "SELECT a.value_json, t.datetime_complete FROM trials t JOIN trial_user_attributes a"
        " ON a.trial_id = t.trial_id AND a.key = 'worker' WHERE t.state = 'COMPLETE'"
        " ORDER BY a.value_json, t.datetime_complete"
    ).fetchall()
    db.close()
    times = {}
    for worker, text in rows:
        moment = datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.UTC).timestamp()
        times.setdefault(worker, []).append(moment)
    waits = []
    for moments in times.values():
        gaps = [b - a for a, b in zip(moments, moments[1:]) if a <= at + 0.05 and b >= at]
        if gaps:
            waits.append(max(gaps))
    return sorted(waits)


def run(worker, directory, workers, free_s, held_s, hold):
    path = os.path.join(tempfile.mkdtemp(prefix="corvane-stopped-", dir=directory), "stopped.db")
    first = subprocess.run([worker, "optimize", path, "bench", "1", "0"], capture_output=True, text=True)
    if first.returncode != 0:
        sys.exit(f"{worker}: {first.stderr}")
    procs = [
        subprocess.Popen([worker, "optimize", path, "bench", "1000000000", str(i + 1)], stderr=subprocess.PIPE)
        for i in range(workers)
    ]
    pids = [p.pid for p in procs]
    holder = None
    try:
        time.sleep(2)  # the workers open the file and read the study
        before = window(path, pids, free_s)
        code = HOLD_TURN if hold == "turn" else HOLD_WRITE
        holder = subprocess.Popen([sys.executable, "-c", code, path, str(TURN_BYTE), "77"], stdout=subprocess.PIPE)
        if holder.stdout.read(1) != b"h":
            sys.exit("the holder never took the turn")
        held_at = time.time()
        held = window(path, pids, held_s)
        os.kill(holder.pid, signal.SIGCONT)
        holder.wait()
        after = window(path, pids, free_s)
        waits = stop_waits(path, held_at)
    finally:
        for p in procs + ([holder] if holder else []):
            p.kill()
            p.wait()
        for name in os.listdir(os.path.dirname(path)):
            os.remove(os.path.join(os.path.dirname(path), name))
        os.rmdir(os.path.dirname(path))
    failed = [p.stderr.read().decode() for p in procs if p.returncode not in (0, -signal.SIGKILL)]
    if failed:
        print("worker failures:", failed[:2])
    return before, held, after, waits


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", action="append", required=True, help="NAME=PATH of a sqlite_worker")
    parser.add_argument("--dir", action="append", required=True, help="directory for the file (tmpfs, disk)")
    parser.add_argument("--workers", type=int, default=14)
    parser.add_argument("--free", type=float, default=8.0, help="seconds of each free window")
    parser.add_argument("--held", type=float, default=20.0, help="seconds the holder stays stopped")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--hold", choices=("turn", "write"), default="turn", help="what the stopped process holds (default: the turn)"
    )
    args = parser.parse_args()
    builds = [w.split("=", 1) for w in args.worker]
    print(
        f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.workers} workers;"
        f" the stopped process holds the {args.hold}"
    )
    print(f"{'dir':12} {'build':6} {'free/s':>8} {'held/s':>8} {'ratio':>6} {'cpu free':>9} {'cpu held':>9}  waits (s)")
    for _ in range(args.rounds):
        for directory in args.dir:
            for name, worker in builds:
                before, held, after, waits = run(worker, directory, args.workers, args.free, args.held, args.hold)
                free_pace = (before[0] + after[0]) / 2
                free_cpu = (before[1] + after[1]) / 2
                shown = (
                    f"min {waits[0]:.2f} median {statistics.median(waits):.2f} max {waits[-1]:.2f}" if waits else "-"
                )
                print(
                    f"{directory:12} {name:6} {free_pace:8.0f} {held[0]:8.0f} {held[0] / free_pace:6.2f}"
                    f" {free_cpu * 1e3:7.2f}ms {held[1] * 1e3:7.2f}ms  {shown}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
