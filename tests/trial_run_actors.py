"""The processes of a study shared through a file, each driven by a test one step at a time: workers that run
trials, an operator that puts trials back, a reader that opens the file afresh.

Run as a script (`python trial_run_actors.py KIND PATH QUEUE_PATH`), it is a child interpreter that reads
steps from stdin, one JSON line each: [role, code]. Each role has a namespace of its own holding a storage of
KIND over PATH and the SQLite trial queue at QUEUE_PATH; the step's code runs in it, and the answer is one
JSON line: ["ok", value] (an expression's value, its repr when it is no JSON) or ["error", "ExceptionClass:
text"], the text followed by a line for each of the exception's notes. A line ["forget", role] drops the
role's namespace, and with it every object of the role. For a file, each role is a process of its own;
"memory" keeps one in-memory storage that every role of the one process shares."""

import json
import sys

import corvane
from user_objects import DelegatingBackend

KINDS = ("sqlite", "journal", "backend", "memory")


class FileBackend(DelegatingBackend):
    """A user's backend over an SQLite file that keeps nothing between its calls: each call opens the file
    anew, so that what this process started is known only to the caching storage in front of it."""

    def __init__(self, path):
        self._hidden = frozenset()
        self.calls = []
        self.path = path

    @property
    def _inner(self):
        return corvane.SQLite3Storage(self.path)


_in_memory = {}


def storage_at(kind, path):
    """A new storage object of `kind` over the file at `path`; for "memory", the one storage of this
    process that stands for it."""
    if kind == "sqlite":
        return corvane.SQLite3Storage(path)
    if kind == "journal":
        return corvane.JournalFileStorage(path)
    if kind == "backend":
        return corvane.CachedStorage(FileBackend(path))
    return _in_memory.setdefault(path, corvane.InMemoryStorage())


# What every role can call; `storage`, `queue` and `role` are its own.
PRELUDE = '''
import itertools

import corvane
from corvane import TrialState

_seeds = itertools.count(sum(map(ord, role)))


def load():
    """The study as a worker of this role opens it, with the shared queue."""
    return corvane.load_study(
        study_name="s", storage=storage, trial_queue=queue, sampler=corvane.RandomSampler(seed=next(_seeds))
    )


def objective(trial):
    trial.set_user_attr("by", role)
    return trial.suggest_float("x", 0, 1)


def start():
    """Takes a trial as optimize does (a queued one first) and starts its objective, holding it in
    `study` and `trial` and its parameter in `x`; the trial's id."""
    global study, trial, x
    study = load()
    trial = study.ask()
    x = trial.suggest_float("x", 0, 1)
    return trial._trial_id


def put_back(trial_id):
    """An operator's put back: the trial to waiting, and its id in the queue for the next worker."""
    storage.set_trial_state_values(trial_id, TrialState.WAITING)
    queue.enqueue(trial_id)


def stored():
    """The study's trials as a storage opened now reads them."""
    return [
        dict(
            number=t.number,
            state=t.state.name,
            values=t.values,
            params=dict(t.params),
            user_attrs=dict(t.user_attrs),
            intermediate_values=sorted(t.intermediate_values.items()),
        )
        for t in corvane.load_study(study_name="s", storage=storage_at(KIND, PATH)).trials
    ]
'''

FAULTS = (Exception, corvane.InternalError)


def serve(kind, path, queue_path):
    namespaces = {}
    for line in sys.stdin:
        role, code = json.loads(line)
        if role == "forget":
            namespaces.pop(code, None)
            print(json.dumps(["ok", None]), flush=True)
            continue
        if role not in namespaces:
            namespace = dict(
                role=role,
                KIND=kind,
                PATH=path,
                storage_at=storage_at,
                storage=storage_at(kind, path),
                queue=corvane.SQLite3TrialQueue(queue_path, "s"),
            )
            exec(PRELUDE, namespace)
            namespaces[role] = namespace
        try:
            try:
                compiled = compile(code, "<step>", "eval")
            except SyntaxError:
                exec(code, namespaces[role])
                answer = ["ok", None]
            else:
                answer = ["ok", eval(compiled, namespaces[role])]
        except FAULTS as error:
            notes = "".join(f"\n{note}" for note in getattr(error, "__notes__", ()))
            answer = ["error", f"{type(error).__name__}: {error}{notes}"]
        print(json.dumps(answer, default=repr), flush=True)


if __name__ == "__main__":
    serve(*sys.argv[1:])
