"""Binding code never waits for a storage lock while holding the interpreter."""

import faulthandler
import threading

import pytest


@pytest.fixture
def hang_guard():
    # A deadlock would hang the run; fail it instead, with every thread's stack.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def test_live_view_waits_with_the_interpreter_released(storage, trial_id, hang_guard):
    storage.set_attr(trial_id, "k", "v")
    view = storage.trial(trial_id).user_attrs
    locked = threading.Event()
    reading = threading.Event()

    def holder_needs_python():
        # Runs on the worker while it holds the storage's write lock, and needs the interpreter until the
        # main thread is waiting for that lock.
        locked.set()
        while not reading.is_set():
            pass
        return sum(range(10000))

    worker = threading.Thread(target=storage.call_with_write_lock, args=(holder_needs_python,))
    worker.start()
    locked.wait()
    reading.set()
    assert view.to_dict() == {"k": "v"}
    worker.join()
