"""The storages' goals of perf_goals.py, each a ratio of two timings taken side by side in one run.

- Many processes on one SQLite file: 1,600 trials of the random sampler (10 floats each, from Python: ask,
  suggest each, tell) split over 1, 4 and 16 processes, on tmpfs and on disk (400 trials there by default:
  every commit waits for the disk), against plain Python `sqlite3` writing the same rows in the same
  transactions per trial (the trial row numbered under an immediate transaction; each parameter row on its
  own; the value and the state together) with the same 5 s busy timeout, a statement that still finds the
  file locked being run again. Wall time from a common start signal (the processes open their connections
  and studies first) to the last process's end.
- The journal, 1 and 16 processes on tmpfs: the same trials on one journal file, against the very lines
  corvane wrote, appended by as many processes (each the lines of one corvane process, in order), one write
  and one fsync each on a file kept open, under the journal's lock link alone (a symbolic link made with
  waits of 1, 2, 4, ... ms, moved away and removed, as other programs that share the journal take it), and
  again under the lock corvane takes: flock(2) on the file, then the link. corvane's side does a trial's
  whole work besides: the sampler, the records made and read back into its state, a look at the path
  before each read and append (has the journal been replaced?), and the check that the file still holds
  what it read.
- A trial added to a study of 100,000 finished trials (10 floats each, made by SQL from one trial corvane
  wrote) against one added to a fresh study, both on tmpfs, after a first trial that reads the study.
- TPE on SQLite against in memory on tmpfs: milliseconds per trial over the last 100 of 1,000 trials.

The runs being compared are taken in turns, the fastest of `repeats` counting for each side. A tiny run
(perf_goals.py --tiny) takes 1 and 2 processes, a 1,000-trial study and TPE at 110 trials.
"""

import fcntl
import math
import os
import random
import sqlite3
import tempfile
import threading
import time

import corvane
from together import run_together
from trial_cost_storages import seconds_per_trial

DIMS = 10
NAMES = [f"x{i}" for i in range(DIMS)]
STUDY = "bench"
BUSY_TIMEOUT_S = 5.0


def open_storage(kind, path):
    return corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)


def new_study_file(kind, directory):
    """A new file holding the empty study the workers load."""
    path = os.path.join(directory, f"{kind}-{time.monotonic_ns()}")
    corvane.create_study(study_name=STUDY, storage=open_storage(kind, path))
    return path


# ---- the workers, each in a process of its own ----


def utc_now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()) + f".{time.time_ns() // 1000 % 1000000:06d}"


def execute(db, sql, params=()):
    """Runs one statement, again while another process holds the file longer than the busy timeout (corvane
    runs its operations again too, rather than fail)."""
    while True:
        try:
            return db.execute(sql, params)
        except sqlite3.OperationalError as e:
            if "locked" not in str(e):
                raise


class PlainSQLite:
    """The rows of a trial written with Python's sqlite3, in the transactions corvane writes them in."""

    def __init__(self, path, seed, document):
        self.db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_S, isolation_level=None)
        self.study_id = self.db.execute("SELECT study_id FROM studies WHERE study_name = ?", (STUDY,)).fetchone()[0]
        self.rng = random.Random(seed)
        self.document = document

    def run(self, n):
        db = self.db
        for _ in range(n):
            execute(db, "BEGIN IMMEDIATE")
            largest = execute(db, "SELECT MAX(number) FROM trials WHERE study_id = ?", (self.study_id,)).fetchone()[0]
            trial_id = execute(
                db,
                "INSERT INTO trials (number, study_id, state, datetime_start) VALUES (?, ?, 'RUNNING', ?)",
                (0 if largest is None else largest + 1, self.study_id, utc_now_text()),
            ).lastrowid
            execute(db, "COMMIT")
            value = 0.0
            for name in NAMES:
                x = self.rng.random()
                value += (x - 0.3) ** 2
                execute(
                    db,
                    "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) "
                    "VALUES (?, ?, ?, ?)",
                    (trial_id, name, x, self.document),
                )
            execute(db, "BEGIN IMMEDIATE")
            execute(
                db,
                "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, 0, ?, 'FINITE')",
                (trial_id, value),
            )
            execute(
                db,
                "UPDATE trials SET state = 'COMPLETE', datetime_complete = ? WHERE trial_id = ?",
                (utc_now_text(), trial_id),
            )
            execute(db, "COMMIT")


class PlainJournal:
    """Appends given lines to a journal under its lock link, one write and one fsync each; with `lock_file`,
    under flock(2) on the file first, as corvane takes its lock."""

    def __init__(self, path, lines, lock_file=False):
        self.path = path
        self.lock_path = path + ".lock"
        self.lines = lines
        self.lock_file = lock_file
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)

    def run(self, n):
        for line in self.lines:
            if self.lock_file:
                fcntl.flock(self.fd, fcntl.LOCK_EX)
            delay = 0.001
            while True:
                try:
                    os.symlink(self.path, self.lock_path)
                    break
                except FileExistsError:
                    time.sleep(delay)
                    delay = min(delay * 2, 1.0)
            os.write(self.fd, line)
            os.fsync(self.fd)
            unique = f"{self.lock_path}.{time.time_ns()}-ThreadId({threading.get_ident()}).rename"
            os.rename(self.lock_path, unique)
            os.unlink(unique)
            if self.lock_file:
                fcntl.flock(self.fd, fcntl.LOCK_UN)


class Corvane:
    def __init__(self, kind, path, seed):
        self.study = corvane.load_study(
            study_name=STUDY, storage=open_storage(kind, path), sampler=corvane.RandomSampler(seed=seed)
        )

    def run(self, n):
        seconds_per_trial(self.study, n, NAMES)


def worker(job, ready, go, done):
    side, args, n = job
    try:
        runner = {"corvane": Corvane, "sqlite3": PlainSQLite, "journal": PlainJournal}[side](*args)
        ready.put(None)
        go.wait()
        runner.run(n)
        done.put(time.perf_counter())
    except BaseException as e:  # the parent reports it, and stops the run
        ready.put(None)
        done.put(f"{side} worker: {type(e).__name__}: {e}")


def wall_seconds(jobs):
    """Seconds from the start signal to the end of the last of `jobs`, each in a fresh process."""
    start, ends = run_together(worker, [(job,) for job in jobs])
    failures = [e for e in ends if isinstance(e, str)]
    if failures:
        raise RuntimeError(failures[0])
    return max(ends) - start


def split(total, parts):
    return [total // parts + (i < total % parts) for i in range(parts)]


# ---- the figures ----


def stored_document(directory):
    """The distribution text corvane stores for suggest_float(name, 0.0, 1.0)."""
    path = new_study_file("sqlite3", directory)
    study = corvane.load_study(study_name=STUDY, storage=corvane.SQLite3Storage(path))
    seconds_per_trial(study, 1, NAMES)
    with sqlite3.connect(path) as db:
        return db.execute("SELECT distribution_json FROM trial_params LIMIT 1").fetchone()[0]


def sqlite_processes(directory, trials, processes, repeats, document):
    """(corvane, plain) seconds for `trials` trials split over `processes` processes on one SQLite file."""
    best = {"corvane": math.inf, "sqlite3": math.inf}
    for _ in range(repeats):
        for side in best:
            path = new_study_file("sqlite3", directory)
            args = (
                (lambda seed: ("sqlite3", path, seed)) if side == "corvane" else (lambda seed: (path, seed, document))
            )
            jobs = [(side, args(seed), n) for seed, n in enumerate(split(trials, processes))]
            best[side] = min(best[side], wall_seconds(jobs))
    return best["corvane"], best["sqlite3"]


def journal_processes(directory, trials, processes, repeats):
    """(corvane, link alone, flock and link) seconds for the trials on one journal, and for its lines appended
    under the lock link alone and under flock(2) on the file and the link."""
    best = {"corvane": math.inf, "link": math.inf, "file": math.inf}
    for _ in range(repeats):
        path = new_study_file("journal", directory)
        start = os.path.getsize(path)
        jobs = [("corvane", ("journal", path, seed), n) for seed, n in enumerate(split(trials, processes))]
        best["corvane"] = min(best["corvane"], wall_seconds(jobs))
        with open(path, "rb") as f:
            f.seek(start)
            lines = f.read().splitlines(keepends=True)
        by_worker = {}
        for line in lines:  # each record carries its writer's id; one plain process per corvane process
            by_worker.setdefault(line[line.index(b'"worker_id"') :].split(b'"')[3], []).append(line)
        for lock in ("link", "file"):
            plain = os.path.join(directory, f"plain-{time.monotonic_ns()}.log")
            open(plain, "wb").close()
            jobs = [("journal", (plain, own, lock == "file"), 0) for own in by_worker.values()]
            best[lock] = min(best[lock], wall_seconds(jobs))
    return best["corvane"], best["link"], best["file"]


def large_sqlite_study(directory, trials):
    """An SQLite file whose study holds `trials` finished trials of 10 floats, copies of one corvane wrote."""
    path = new_study_file("sqlite3", directory)
    seconds_per_trial(corvane.load_study(study_name=STUDY, storage=corvane.SQLite3Storage(path)), 1, NAMES)
    with sqlite3.connect(path, isolation_level=None) as db:
        db.execute("BEGIN")
        db.execute(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
            "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) "
            "SELECT k.i, t.study_id, t.state, t.datetime_start, t.datetime_complete FROM k, trials t "
            "WHERE t.number = 0",
            (trials - 1,),
        )
        db.execute(
            "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) "
            "SELECT t.trial_id, p.param_name, (random() & 1048575) / 1048576.0, p.distribution_json "
            "FROM trials t, trial_params p WHERE t.number > 0 AND p.trial_id = "
            "(SELECT trial_id FROM trials WHERE number = 0)"
        )
        db.execute(
            "INSERT INTO trial_values (trial_id, objective, value, value_type) "
            "SELECT trial_id, 0, (random() & 1048575) / 1048576.0, 'FINITE' FROM trials WHERE number > 0"
        )
        db.execute("COMMIT")
    return path


def trial_seconds_on(path, timed):
    """Seconds per trial of `timed` trials added to the file's study, after a first one that reads it."""
    study = corvane.load_study(
        study_name=STUDY, storage=corvane.SQLite3Storage(path), sampler=corvane.RandomSampler(seed=0)
    )
    seconds_per_trial(study, 1, NAMES)
    return seconds_per_trial(study, timed, NAMES)


def tpe_ms_per_trial(storage, n, timed=100):
    study = corvane.create_study(storage=storage, sampler=corvane.TPESampler(seed=0))
    seconds_per_trial(study, n - timed, NAMES)
    return seconds_per_trial(study, timed, NAMES) * 1e3


def goal_storages(args, rows):
    goal = "5 storages"
    rows.append((goal, f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", "", "", ""))
    places = [("tmpfs", "/dev/shm", args.storage_trials), ("disk", args.disk_dir, args.disk_trials)]
    sqlite_goals = {("tmpfs", 1): 1.5, ("tmpfs", 16): 3, ("disk", 16): 1.5}
    sqlite_processes_counts, journal_processes_counts = ((1, 2), (1, 2)) if args.tiny else ((1, 4, 16), (1, 16))
    journal_goals = {1: 1.5, 16: 1.7}
    large_trials, tpe_trials = (1000, 110) if args.tiny else (100_000, 1000)
    for where, root, trials in places:
        os.makedirs(root, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=root, prefix="corvane-storage-goals-") as directory:
            document = stored_document(directory)
            for processes in sqlite_processes_counts:
                ours, plain = sqlite_processes(directory, trials, processes, args.repeats, document)
                target = sqlite_goals.get((where, processes))
                rows.append(
                    (
                        goal,
                        f"SQLite {where}, {trials} trials, {processes} proc / plain sqlite3"
                        + (f" (<= {target})" if target else ""),
                        f"{ours:.2f} s",
                        f"{plain:.2f} s",
                        f"{ours / plain:.2f}",
                    )
                )

    trials = args.storage_trials
    with tempfile.TemporaryDirectory(dir="/dev/shm", prefix="corvane-storage-goals-") as directory:
        for processes in journal_processes_counts:
            # Short runs whose last process may have met a long wait for the lock: more tries.
            ours, link, file = journal_processes(
                directory, trials, processes, args.repeats if args.tiny else max(5, args.repeats)
            )
            target = journal_goals.get(processes)
            rows.append(
                (
                    goal,
                    f"journal tmpfs, {trials} trials, {processes} proc / appends under the link"
                    + (f" (<= {target})" if target else ""),
                    f"{ours:.2f} s",
                    f"{link:.2f} s",
                    f"{ours / link:.2f}",
                )
            )
            rows.append(
                (
                    goal,
                    f"journal tmpfs, {trials} trials, {processes} proc / appends under flock and the link",
                    f"{ours:.2f} s",
                    f"{file:.2f} s",
                    f"{ours / file:.2f}",
                )
            )

        large = large_sqlite_study(directory, large_trials)
        fresh, big = math.inf, math.inf
        for _ in range(args.repeats):
            fresh = min(fresh, trial_seconds_on(new_study_file("sqlite3", directory), 100))
            big = min(big, trial_seconds_on(large, 100))
        rows.append(
            (
                goal,
                f"SQLite trial, {large_trials:,}-trial study / fresh (<= 1.5)",
                f"{big * 1e3:.2f} ms",
                f"{fresh * 1e3:.2f} ms",
                f"{big / fresh:.2f}",
            )
        )

        memory, on_file = math.inf, math.inf
        for _ in range(args.repeats):
            memory = min(memory, tpe_ms_per_trial(corvane.InMemoryStorage(), tpe_trials))
            path = os.path.join(directory, f"tpe-{time.monotonic_ns()}.db")
            on_file = min(on_file, tpe_ms_per_trial(corvane.SQLite3Storage(path), tpe_trials))
        rows.append(
            (
                goal,
                f"TPE n={tpe_trials} tmpfs, SQLite - in memory (<= 1 ms)",
                f"{on_file:.2f} ms",
                f"{memory:.2f} ms",
                f"{on_file - memory:+.2f} ms",
            )
        )
