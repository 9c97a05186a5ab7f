import importlib.util
import os
import time

import corvane._corvane as native
import pytest

INSTALL_HOOKS = "pip install -C cmake.define.CORVANE_PYTHON_TESTING=ON (as scripts/test.sh does)"


class MissingHooks:
    """Stands in for the test hooks in a module built without them: a test that uses them is skipped."""

    def __getattr__(self, name):
        if name.startswith("__"):  # what pytest and inspect probe on module attributes
            raise AttributeError(name)
        pytest.skip(f"needs the test hooks: {INSTALL_HOOKS}")


def load_testing_module():
    """The test hooks live in the module file itself, behind a second entry point (built when
    CORVANE_PYTHON_TESTING is on, as scripts/test.sh installs it), so that they share its classes.
    A plain install has no such entry point; the tests that need the hooks are then skipped, unless
    CORVANE_REQUIRE_TEST_HOOKS=1 (set by scripts/test.sh) says that a build without them is a fault."""
    spec = importlib.util.spec_from_file_location("corvane._corvane_testing", native.__file__)
    try:
        module = importlib.util.module_from_spec(spec)
    except ImportError as error:
        if os.environ.get("CORVANE_REQUIRE_TEST_HOOKS") == "1":
            raise RuntimeError(
                f"CORVANE_REQUIRE_TEST_HOOKS=1, but {native.__file__} has no test hooks: {INSTALL_HOOKS}"
            ) from error
        return MissingHooks()
    spec.loader.exec_module(module)
    return module


testing = load_testing_module()

# For the few tests that reach the hooks where a skip cannot act (inside pytest.raises(BaseException), in
# a child interpreter); every other use of `testing` skips its test by itself.
needs_hooks = pytest.mark.skipif(isinstance(testing, MissingHooks), reason=f"needs the test hooks: {INSTALL_HOOKS}")


def pytest_report_header():
    if isinstance(testing, MissingHooks):
        return f"corvane was built without the test hooks; the tests that use them are skipped: {INSTALL_HOOKS}"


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
