"""Binding code never waits for a storage lock while holding the interpreter."""

import faulthandler
import threading

import pytest
from conftest import testing
from corvane import InMemoryStorage, SamplerContext, StudyDirection, TPESampler


@pytest.fixture
def hang_guard():
    # A deadlock would hang the run; fail it instead, with every thread's stack.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def while_a_holder_needs_python(storage, action):
    """Runs `action` while a worker holds the write lock of `storage` (a TestStorage) and needs the
    interpreter until the main thread is about to wait for that lock; returns what `action` returns."""
    locked = threading.Event()
    started = threading.Event()

    def holder_needs_python():
        locked.set()
        while not started.is_set():
            pass
        return sum(range(10000))

    worker = threading.Thread(target=storage.call_with_write_lock, args=(holder_needs_python,))
    worker.start()
    locked.wait()
    started.set()
    result = action()
    worker.join()
    return result


def test_live_view_waits_with_the_interpreter_released(storage, trial_id, hang_guard):
    storage.set_attr(trial_id, "k", "v")
    view = storage.trial(trial_id).user_attrs
    assert while_a_holder_needs_python(storage, view.to_dict) == {"k": "v"}


def test_sampler_methods_wait_with_the_interpreter_released(hang_guard):
    storage = InMemoryStorage()
    view = testing.share_storage(storage)
    ctx = SamplerContext(
        study_id=view.create_study("s"), trial_number=0, trial_id=0, directions=[StudyDirection.MINIMIZE]
    )
    assert while_a_holder_needs_python(view, lambda: TPESampler().before_trial(ctx, storage)) is None
