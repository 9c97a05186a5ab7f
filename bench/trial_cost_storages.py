"""Cost of one trial on each kind of storage, and of the adapters over users' Python objects.

A trial is the one of trial_cost.py (ask, d `suggest_float`, tell). Every storage kind runs the same
trials with the random sampler; its cost is printed as a ratio to the in-memory storage in the same run.
The two adapters (a user's storage object, mirrored in memory, and a user's backend behind CachedStorage,
both handing every method on to an InMemoryStorage) are also compared with the Python calls they make:
one run records every call the adapter makes on its object, and the baseline replays those calls with
the same arguments on a fresh delegating object, reading from each returned study and trial what the
adapter reads (of a trial that a user's storage has already listed finished, only its times). A ratio of 2
means that the adapter's trial costs twice its own calls into Python.
"""

import os
import tempfile
import time

import corvane

TRIAL_FIELDS = (
    "id",
    "number",
    "state",
    "values",
    "datetime_start",
    "datetime_complete",
    "intermediate_values",
    "internal_params",
    "distributions",
    "user_attrs",
    "system_attrs",
)
STUDY_FIELDS = ("id", "name", "directions", "user_attrs", "system_attrs")


class Delegating:
    """A user's storage: every method is the one of an InMemoryStorage."""

    def __init__(self):
        self._inner = corvane.InMemoryStorage()

    def __getattr__(self, name):
        return getattr(self._inner, name)


class DelegatingBackend(Delegating):
    """A user's backend over an InMemoryStorage, with the difference query of the protocol: without it
    every refresh of the caching storage converts all of the study's trials."""

    def get_trials_diff(self, study_id, numbers, largest):
        wanted = set(numbers)
        return [t for t in self._inner.get_trials(study_id) if t.number > largest or t.number in wanted]


class Recording:
    """Hands every method on to `target`, recording each call as (name, args, kwargs)."""

    def __init__(self, target):
        self._target = target
        self.log = []

    def __getattr__(self, name):
        method = getattr(self._target, name)

        def call(*args, **kwargs):
            self.log.append((name, args, kwargs))
            return method(*args, **kwargs)

        return call


class Reader:
    """What an adapter reads of a result: every field of a study or a trial, every item of a list. The
    mirror of a user's storage reads only the times of a trial it already holds finished."""

    def __init__(self, mirrors):
        self.mirrors = mirrors
        self.finished = set()

    def read(self, result):
        if isinstance(result, list):
            for item in result:
                self.read(item)
        elif isinstance(result, corvane.PersistedTrial):
            if self.mirrors and result.id in self.finished:
                fields = ("id", "number", "datetime_start", "datetime_complete")
            else:
                fields = TRIAL_FIELDS
            for field in fields:
                value = getattr(result, field)
                if field.endswith("_attrs"):
                    list(value.items())
            if result.state.is_finished():
                self.finished.add(result.id)
        elif isinstance(result, corvane.PersistedStudy):
            for field in STUDY_FIELDS:
                getattr(result, field)


def seconds_per_trial(study, n, names):
    """Seconds per trial of n trials, each `study.ask()`, a `suggest_float` per name and a tell."""
    start = time.perf_counter()
    for _ in range(n):
        trial = study.ask()
        value = 0.0
        for name in names:
            x = trial.suggest_float(name, 0.0, 1.0)
            value += (x - 0.3) ** 2
        study.tell(trial.number, value)
    return (time.perf_counter() - start) / n


def replay(log, target, n, reader):
    start = time.perf_counter()
    for name, args, kwargs in log:
        reader.read(getattr(target, name)(*args, **kwargs))
    return (time.perf_counter() - start) / n


# Each kind: a storage argument made in `directory`; the user's object it wraps, when there is one, is
# given by `wrap(obj)`.
KINDS = {
    "in_memory": lambda directory: corvane.InMemoryStorage(),
    "sqlite3": lambda directory: corvane.SQLite3Storage(os.path.join(directory, f"{time.monotonic_ns()}.db")),
    "journal": lambda directory: corvane.JournalFileStorage(os.path.join(directory, f"{time.monotonic_ns()}.log")),
    "user_storage": lambda directory: Delegating(),
    "user_backend": lambda directory: corvane.CachedStorage(DelegatingBackend()),
}
# The adapters: the object each wraps, and the storage argument made from it.
ADAPTERS = {
    "user_storage": (Delegating, lambda obj: obj),
    "user_backend": (DelegatingBackend, corvane.CachedStorage),
}
SAMPLERS = {
    "random": lambda: corvane.RandomSampler(seed=0),
    "tpe": lambda: corvane.TPESampler(seed=0),
}


def cost(kind, sampler, n, names, repeats, directory):
    return min(
        seconds_per_trial(corvane.create_study(storage=KINDS[kind](directory), sampler=SAMPLERS[sampler]()), n, names)
        for _ in range(repeats)
    )


def adapter_against_replay(kind, sampler, n, names, repeats):
    """Seconds per trial of the calls that the adapter makes on its object, replayed on a fresh one."""
    make_object, wrap = ADAPTERS[kind]
    recorder = Recording(make_object())
    seconds_per_trial(corvane.create_study(storage=wrap(recorder), sampler=SAMPLERS[sampler]()), n, names)
    return min(replay(recorder.log, make_object(), n, Reader(mirrors=kind == "user_storage")) for _ in range(repeats))


def main(kinds, n, d, repeats, tpe_sizes):
    names = [f"x{i}" for i in range(d)]
    with tempfile.TemporaryDirectory(dir=os.environ.get("CORVANE_BENCH_DIR")) as directory:
        print(f"random sampler, d = {d}, n = {n}: cost per trial against in-memory, adapters against their calls")
        print(f"{'storage':<14} {'/in_memory':>11} {'/calls':>8}")
        in_memory = cost("in_memory", "random", n, names, repeats, directory)
        for kind in kinds:
            spent = cost(kind, "random", n, names, repeats, directory)
            calls = ""
            if kind in ADAPTERS:
                calls = f"{spent / adapter_against_replay(kind, 'random', n, names, repeats):>8.2f}"
            print(f"{kind:<14} {spent / in_memory:>11.2f} {calls}", flush=True)
        print(f"\nTPE sampler on a user's storage, d = {d}: cost per trial against in-memory, and against its calls")
        print(f"{'n':>6} {'/in_memory':>11} {'/calls':>8}")
        for size in tpe_sizes:
            adapter = cost("user_storage", "tpe", size, names, repeats, directory)
            memory = cost("in_memory", "tpe", size, names, repeats, directory)
            calls = adapter_against_replay("user_storage", "tpe", size, names, repeats)
            print(f"{size:>6} {adapter / memory:>11.2f} {adapter / calls:>8.2f}", flush=True)
