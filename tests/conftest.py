import importlib.util
import os
import time

import pytest

import corvane
import corvane._corvane as native


def load_testing_module():
    """The test hooks live in the module file itself, behind a second entry point (built when
    CORVANE_PYTHON_TESTING is on, as scripts/test.sh installs it), so that they share its classes."""
    spec = importlib.util.spec_from_file_location("corvane._corvane_testing", native.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


testing = load_testing_module()


@pytest.fixture
def local_tz():
    """Yields a function that pins the process's local time zone; the zone is restored afterwards."""
    saved = os.environ.get("TZ")

    def set_tz(name):
        os.environ["TZ"] = name
        time.tzset()

    yield set_tz
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.fixture
def storage():
    return testing.TestStorage()


@pytest.fixture
def study_id(storage):
    return storage.create_study("s")


@pytest.fixture
def trial_id(storage, study_id):
    """A running trial with no parameters or attributes."""
    return storage.create_trial(study_id)
