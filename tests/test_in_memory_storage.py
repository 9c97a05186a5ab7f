"""The Python classes InMemoryStorage and InMemoryTrialQueue."""

import pytest
from conftest import testing
from corvane import InMemoryStorage, InMemoryTrialQueue
from corvane.exceptions import TrialDiscarded


def test_storage_objects_are_independent_and_start_empty():
    a, b = InMemoryStorage(), InMemoryStorage()
    view_a, view_b = testing.share_storage(a), testing.share_storage(b)
    assert view_a.create_study("s") == 0
    assert view_b.create_study("s") == 0  # no study of `a` is seen in `b`
    assert testing.share_storage(a).create_study("t") == 1  # a second view shares `a`'s storage


@pytest.mark.parametrize(
    "kwargs, discarded_is_gone",
    [({}, False), ({"apply_discard": False}, False), ({"apply_discard": True}, True)],
    ids=["default", "off", "on"],
)
def test_apply_discard(kwargs, discarded_is_gone):
    view = testing.share_storage(InMemoryStorage(**kwargs))
    trial_id = view.create_trial(view.create_study("s"))
    view.discard(trial_id)
    if discarded_is_gone:
        with pytest.raises(TrialDiscarded):
            view.trial(trial_id)
    else:
        assert view.trial(trial_id).number == 0


CONSTRUCTOR_ERRORS = [
    ("storage_positional", lambda: InMemoryStorage(True), None),
    ("storage_unknown_keyword", lambda: InMemoryStorage(discard=True), None),
    ("storage_flag_int", lambda: InMemoryStorage(apply_discard=1), "apply_discard"),
    ("storage_flag_none", lambda: InMemoryStorage(apply_discard=None), "apply_discard"),
    ("queue_positional", lambda: InMemoryTrialQueue(1), None),
    ("queue_keyword", lambda: InMemoryTrialQueue(ids=[]), None),
]


@pytest.mark.parametrize("call, name", [c[1:] for c in CONSTRUCTOR_ERRORS], ids=[c[0] for c in CONSTRUCTOR_ERRORS])
def test_constructor_errors(call, name):
    with pytest.raises(TypeError) as info:
        call()
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{name}'"] if name else None)


@pytest.mark.parametrize(
    "cls, signature",
    [(InMemoryStorage, "(*, apply_discard=False)"), (InMemoryTrialQueue, "()")],
    ids=["storage", "queue"],
)
def test_classes_show_their_signature_and_cannot_be_subclassed(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.__module__ == "corvane"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
