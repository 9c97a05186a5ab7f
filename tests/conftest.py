import os
import time

import pytest

import corvane
from corvane import _corvane_testing as testing


@pytest.fixture
def local_tz():
    """Pins the process's local time zone; yields a function that switches it, restoring it afterwards."""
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


def float_dist(low=0.0, high=1.0):
    return corvane.Distribution.float(low, high)
