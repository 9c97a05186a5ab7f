"""Exception classes that corvane raises or recognises.

The extension module looks these classes up by name on first use, so the names are part of its
interface.
"""


class TrialPruned(Exception):
    """Raised by an objective to end its trial as pruned."""


class DuplicatedStudyError(Exception):
    """A study of that name already exists in the storage."""


class TrialDiscarded(Exception):
    """The trial was discarded from its storage."""


class UpdateFinishedTrialError(Exception):
    """A finished trial cannot be changed."""


class StorageInternalError(Exception):
    """A storage failed, or a record given to it is not valid."""


__all__ = [
    "TrialPruned",
    "DuplicatedStudyError",
    "TrialDiscarded",
    "UpdateFinishedTrialError",
    "StorageInternalError",
]
