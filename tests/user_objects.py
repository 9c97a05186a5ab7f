"""Users' own storage and backend objects, as the tests build them: duck-typed objects that hand every
method on to an InMemoryStorage, record what they are asked, and let a test change one behaviour."""

import types

import corvane
from corvane import TrialState


class StudyNotFoundError(Exception):
    pass


class TrialNotFoundError(Exception):
    pass


class ListQueue:
    """A user's trial queue: first in, first out."""

    def __init__(self, items=()):
        self.items = list(items)

    def enqueue(self, trial_id):
        self.items.append(trial_id)

    def dequeue(self):
        return self.items.pop(0) if self.items else None


class DelegatingStorage:
    """A user's storage (or backend): every method it does not define itself, but those named in
    `hidden`, is the one of an InMemoryStorage; `calls` records each call of such a method as (name,
    args, kwargs)."""

    def __init__(self, inner=None, hidden=()):
        self._inner = inner if inner is not None else corvane.InMemoryStorage()
        self._hidden = frozenset(hidden)
        self.calls = []

    def __getattr__(self, name):
        if name in self._hidden:
            raise AttributeError(name)
        method = getattr(self._inner, name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return method(*args, **kwargs)

        return call

    def called(self, name):
        """The (args, kwargs) of every call of `name`, in order."""
        return [(args, kwargs) for called, args, kwargs in self.calls if called == name]


class DelegatingBackend(DelegatingStorage):
    """A user's backend over an InMemoryStorage that reports missing studies and trials by the class
    names the backend protocol gives them meaning by."""

    _RENAMED = {"Study not found": StudyNotFoundError, "Trial not found": TrialNotFoundError}

    def __getattr__(self, name):
        method = super().__getattr__(name)

        def call(*args, **kwargs):
            try:
                return method(*args, **kwargs)
            except KeyError as e:
                renamed = self._RENAMED.get(e.args[0] if e.args else None)
                if renamed is None:
                    raise
                raise renamed(e.args[0]) from e

        return call


def trial_record(trial_id, number, state=TrialState.RUNNING, values=None, **fields):
    """A trial object as a user's storage may return one: any object with the attributes of
    PersistedTrial."""
    record = dict(
        id=trial_id,
        number=number,
        state=state,
        values=values,
        datetime_start=None,
        datetime_complete=None,
        intermediate_values={},
        internal_params={},
        distributions={},
        user_attrs={},
        system_attrs={},
    )
    record.update(fields)
    return types.SimpleNamespace(**record)


def study_record(study_id, name, **fields):
    """A study object as a user's storage may return one."""
    record = dict(id=study_id, name=name, directions=[corvane.StudyDirection.MINIMIZE], user_attrs={}, system_attrs={})
    record.update(fields)
    return types.SimpleNamespace(**record)
