import contextlib
import importlib.util
import os
import time
from pathlib import Path

import corvane._corvane as native
import pytest

TESTS = Path(__file__).resolve().parent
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


def pytest_addoption(parser):
    parser.addoption(
        "--fail-on-skip",
        action="store_true",
        help="a test that skips, or is marked xfail, fails the run, unless the file of --allowed-skips lists it "
        "with the reason it gives",
    )
    parser.addoption(
        "--allowed-skips",
        metavar="FILE",
        help="the tests that may skip (or be marked xfail): one a line, a node id (a test's name without "
        "[parameters] stands for every case of it), then the reason the test gives (an xfail's: its mark's); "
        "a line that begins with # is a comment",
    )


def read_allowed_skips(path):
    allowed = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                node_id, _, reason = line.partition(" ")
                allowed[node_id] = reason.strip()
    return allowed


class SkipCheck:
    """Fails a run in which a test skips where no skip is expected: only `-rs` would list it otherwise, and
    a check that a change quietly turned into a skip would pass unseen. A test marked xfail is excused from
    passing just as much, whether it then fails or passes, and counts as a skip under the reason of its mark.
    A skip is expected when the allowed list names the test and the reason it gives; the same test skipped
    for another reason is not."""

    def __init__(self, rootpath, allowed):
        self.rootpath = rootpath
        self.allowed = allowed
        self.unexpected = []

    def expected(self, node_id, reason):
        # Node ids are relative to pytest's root directory, which depends on how pytest was started: the
        # list names tests from this directory.
        path, sep, name = node_id.partition("::")
        with contextlib.suppress(ValueError):
            path = (self.rootpath / path).relative_to(TESTS).as_posix()
        node_id = path + sep + name
        return reason is not None and reason in (self.allowed.get(node_id), self.allowed.get(node_id.split("[")[0]))

    def note(self, report):
        if hasattr(report, "wasxfail"):
            kind, reason = "xfail", report.wasxfail
        elif report.skipped:
            kind, reason = "skip", None
            if isinstance(report.longrepr, tuple):
                reason = report.longrepr[2].removeprefix("Skipped: ")
        else:
            return
        if not self.expected(report.nodeid, reason):
            self.unexpected.append((report.nodeid, kind, reason))

    def pytest_runtest_logreport(self, report):
        self.note(report)

    def pytest_collectreport(self, report):
        self.note(report)

    def pytest_sessionfinish(self, session):
        if self.unexpected and session.exitstatus == pytest.ExitCode.OK:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        if self.unexpected:
            terminalreporter.section("unexpected skips and xfails (--fail-on-skip)", red=True, bold=True)
            for node_id, kind, reason in self.unexpected:
                terminalreporter.line(f"{node_id}: {kind}: {reason}")


def pytest_configure(config):
    if config.getoption("--fail-on-skip"):
        path = config.getoption("--allowed-skips")
        allowed = read_allowed_skips(path) if path else {}
        config.pluginmanager.register(SkipCheck(config.rootpath, allowed), "skip-check")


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
