import sys

import corvane
import corvane.exceptions as exc
import pytest
from child_processes import run_child
from conftest import needs_hooks, testing

# (kind value, message given, expected class, expected args of the exception, or None for display text)
FIXED = [
    (2, "disk full", exc.StorageInternalError, "storage internal error: disk full"),
    (2, "", exc.StorageInternalError, "storage internal error"),
    (3, "ignored", exc.DuplicatedStudyError, "Duplicate study name"),
    (4, "ignored", KeyError, "Study not found"),
    (5, "ignored", KeyError, "Trial not found"),
    (6, "ignored", exc.TrialDiscarded, "Trial discarded"),
    (7, "ignored", KeyError, "Attribute not found"),
    (10, "bad values", ValueError, "bad values"),
    (10, "", ValueError, ""),
    (11, "ignored", exc.UpdateFinishedTrialError, "Trial already finished"),
    (13, "ignored", RuntimeError, "Multi-objective study is not supported"),
    (15, "ignored", ValueError, "Incompatible distribution for the parameter"),
    (17, "no numpy", ImportError, "no numpy"),
    (19, "no trials", ValueError, "no trials"),
]


@pytest.mark.parametrize("kind, message, cls, text", FIXED, ids=[f"kind{k}-{m or 'empty'}" for k, m, _, _ in FIXED])
def test_error_kinds_with_own_class_or_text(kind, message, cls, text):
    with pytest.raises(cls) as info:
        testing.raise_error(kind, message)
    assert type(info.value) is cls
    assert info.value.args == (text,)


DISPLAY = [
    (0, "ObjectiveError", "boom"),
    (1, "SamplerError", "boom"),
    (8, "TrialQueueEmpty", "queue"),
    (9, "AttrOverwriteNotAllowed", ""),
    (12, "UnsupportedSearchSpace", "x"),
    (14, "NoCompletedTrial", ""),
    (16, "InvalidFixedParam", "y"),
    (18, "Unexpected", "z"),
]


@pytest.mark.parametrize("kind, name, message", DISPLAY, ids=[d[1] for d in DISPLAY])
def test_other_kinds_give_runtime_error_with_display_text(kind, name, message):
    with pytest.raises(RuntimeError) as info:
        testing.raise_error(kind, message)
    text = str(info.value)
    head = f"{name}: {message} (at " if message else f"{name} (at "
    assert text.startswith(head)
    assert text.endswith(")")
    assert "python/testing_module.cc:" in text


@needs_hooks
def test_internal_fault_becomes_internal_error_derived_from_base_exception():
    with pytest.raises(BaseException) as info:
        testing.internal_fault("broken invariant")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "InternalError"
    assert type(info.value).__module__ == "corvane"
    assert str(info.value).startswith("broken invariant (at python/testing_module.cc:")


@needs_hooks
def test_internal_error_is_exported_and_caught_by_name():
    assert "InternalError" in corvane.__all__
    exported = {}
    exec("from corvane import *", exported)
    assert exported["InternalError"] is corvane.InternalError
    assert issubclass(corvane.InternalError, BaseException) and not issubclass(corvane.InternalError, Exception)
    with pytest.raises(corvane.InternalError, match="^broken invariant"):
        testing.internal_fault("broken invariant")


MISSING_THEN_FIXED = """
import sys
import corvane
from conftest import testing
saved = sys.modules.pop("corvane.exceptions")
sys.modules["corvane.exceptions"] = None  # the import now fails
try:
    testing.raise_error(11, "")
except BaseException as e:
    print(type(e).__name__, type(e).__mro__[1].__name__)
    print(e)
sys.modules["corvane.exceptions"] = saved
try:
    testing.raise_error(11, "")
except saved.UpdateFinishedTrialError as e:
    print("recovered", e)
"""


@needs_hooks
def test_missing_exceptions_module_gives_internal_error_then_recovers():
    # A fresh interpreter: the classes are looked up on first use and then kept for the process.
    out = run_child(
        [sys.executable, "-c", MISSING_THEN_FIXED], capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert out[0] == "InternalError BaseException"
    assert out[1].startswith("failed to import exception corvane.exceptions.UpdateFinishedTrialError: ")
    assert out[2] == "recovered Trial already finished"


def test_imported_class_is_the_same_object_each_time():
    raised = []
    for _ in range(2):
        with pytest.raises(exc.TrialDiscarded) as info:
            testing.raise_error(6, "")
        raised.append(type(info.value))
    assert raised[0] is raised[1] is exc.TrialDiscarded
