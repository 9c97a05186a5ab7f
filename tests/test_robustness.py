"""What a hostile or unlucky caller meets: a clear error or a finished trial, never a crash at exit, a trial
left running or a swallowed interrupt."""

import os
import sys

import corvane
import pytest
from child_processes import run_child
from conftest import testing
from corvane import CachedStorage, CmaEsSampler, RandomSampler, TrialState, create_study
from user_objects import DelegatingBackend, DelegatingStorage, ListQueue

RUNNING, FAIL = TrialState.RUNNING, TrialState.FAIL
# The sanitized build runs under a preloaded AddressSanitizer, which needs all the address space it asks for.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def states(study):
    return [t.state for t in study.trials]


# ---- No crash at exit: daemon threads inside corvane when the interpreter ends them ----

EXIT_SCRIPT = """
import sys, threading, time
import corvane

class TakesTheInterpreterBack:
    # A user's sampler: the interpreter is released and taken back inside each of its methods.
    support_joint_sampling = True
    def before_trial(self, ctx, storage): time.sleep(0)
    def sample_independent(self, ctx, storage, name, distribution): time.sleep(0); return 0.5
    def sample_joint(self, ctx, storage, space): return {}
    def after_trial(self, ctx, storage, state, values): time.sleep(0)

SAMPLERS = {"tpe": lambda: corvane.TPESampler(seed=1, n_startup_trials=2), "user": TakesTheInterpreterBack,
            "cmaes": lambda: corvane.CmaEsSampler(seed=1)}
driver, sampler, wait = sys.argv[1], sys.argv[2], float(sys.argv[3])
study = corvane.create_study(sampler=SAMPLERS[sampler]())

def objective(trial):
    return trial.suggest_float("x", 0, 1) + trial.suggest_int("y", 0, 10)

def optimize():
    study.optimize(objective, 10**9)

def ask_and_tell():
    while True:
        trial = study.ask()
        study.tell(trial.number, objective(trial))

for _ in range(4):
    threading.Thread(target={"optimize": optimize, "ask_and_tell": ask_and_tell}[driver], daemon=True).start()
time.sleep(wait)
"""

EXIT_CASES = [("optimize", "tpe"), ("ask_and_tell", "tpe"), ("optimize", "user"), ("ask_and_tell", "cmaes")]


# The interpreter ends daemon threads by unwinding them through frames whose epilogues never run; the
# AddressSanitizer runtime then trips over the stack poisoning those frames leave (a CHECK inside its own
# sigaltstack interceptor, about one run in thirty), whatever our code does. The plain build runs these cases.
@pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer's runtime cannot follow the interpreter's unwinding of daemon threads at exit"
)
@pytest.mark.parametrize("driver, sampler", EXIT_CASES, ids=[f"{d}-{s}" for d, s in EXIT_CASES])
def test_daemon_threads_inside_corvane_at_exit(driver, sampler, tmp_path):
    script = tmp_path / "exit.py"
    script.write_text(EXIT_SCRIPT)
    for run in range(8):
        wait = ("0.05", "0.3")[run % 2]  # the end finds the threads at different places
        done = run_child([sys.executable, str(script), driver, sampler, wait], capture_output=True, text=True)
        assert done.returncode == 0, f"run {run}: {done.stderr[-3000:]}"


# ---- No trial left running: a failed ask, or a result that cannot be converted ----


def value_error(method):
    raise ValueError(f"{method} failed")


class FailingSampler:
    """A user's sampler whose method `where` calls `fail` with the method's name, which raises."""

    support_joint_sampling = True

    def __init__(self, where, fail=value_error):
        self.where, self.fail = where, fail

    def fail_in(self, method):
        if method == self.where:
            self.fail(method)

    def before_trial(self, ctx, storage):
        self.fail_in("before_trial")

    def sample_joint(self, ctx, storage, space):
        self.fail_in("sample_joint")
        return {}

    def sample_independent(self, ctx, storage, name, distribution):
        self.fail_in("sample_independent")
        return 0.5

    def after_trial(self, ctx, storage, state, values):
        self.fail_in("after_trial")


def cmaes_without_its_package(monkeypatch):
    """A CMA-ES study with one complete trial, whose next ask imports the missing `cmaes` package."""
    study = create_study(sampler=CmaEsSampler(seed=1))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 1)
    monkeypatch.setitem(sys.modules, "cmaes", None)  # the import now fails
    return study


FAILED_ASKS = [
    (
        "sampler_before_trial",
        lambda mp: create_study(sampler=FailingSampler("before_trial")),
        RuntimeError,
        "before_trial failed",
    ),
    (
        "sampler_sample_joint",
        lambda mp: create_study(sampler=FailingSampler("sample_joint")),
        RuntimeError,
        "sample_joint failed",
    ),
    ("optional_dependency_missing", cmaes_without_its_package, ImportError, "cmaes"),
    # A bug meets the same clean-up, and reaches the caller as itself.
    (
        "internal_fault_inside_the_sampler",
        lambda mp: create_study(
            sampler=FailingSampler("sample_joint", lambda m: testing.internal_fault(f"{m} failed"))
        ),
        corvane.InternalError,
        "sample_joint failed",
    ),
]


@pytest.mark.parametrize("make, error, text", [c[1:] for c in FAILED_ASKS], ids=[c[0] for c in FAILED_ASKS])
@pytest.mark.parametrize("how", ["ask", "optimize"])
def test_failed_ask_fails_its_trial(make, error, text, how, monkeypatch):
    study = make(monkeypatch)
    before = len(study.trials)
    for _ in range(3):
        with pytest.raises(error, match=text):
            study.ask() if how == "ask" else study.optimize(lambda t: 1.0, 2)
    assert states(study)[before:] == [FAIL] * 3


def test_ask_whose_trial_object_cannot_be_made_fails_its_trial():
    testcapi = pytest.importorskip("_testcapi")
    study = create_study(sampler=RandomSampler(seed=1))
    raised = None
    testcapi.set_nomemory(0)  # every allocation fails from here on: the first one is the trial object
    try:
        study.ask()
    except MemoryError as e:
        raised = e
    finally:
        testcapi.remove_mem_hooks()
    assert isinstance(raised, MemoryError)
    assert states(study) == [FAIL]


ENDLESS_RESULT = """
import itertools, resource, corvane
study = corvane.create_study()
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 256 * 2**20, resource.RLIM_INFINITY))
try:
    study.optimize(lambda trial: itertools.repeat(1.0), 3)
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print([t.state.name for t in study.trials])
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer cannot run with a limited address space")
def test_endless_result_fails_its_trial_with_memory_error():
    # The values are read until memory runs out: within a limit of 256 MiB, so that the test stays small.
    done = run_child([sys.executable, "-c", ENDLESS_RESULT], capture_output=True, text=True)
    assert done.stdout.splitlines() == ["MemoryError", "['FAIL']"], done.stderr


# ---- Interrupts: what is no Exception stops the loop unchanged ----


class RaisesWhenRead:
    """Raises `exc` when read as a float or iterated."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __iter__(self):
        raise self.exc


class IntWithRaisingFloat(int):
    def __float__(self):
        raise KeyboardInterrupt


def generator_raising(exc):
    yield 1.0
    raise exc


INTERRUPTS = [
    ("keyboard_interrupt_in_float", lambda: [RaisesWhenRead(KeyboardInterrupt())], KeyboardInterrupt),
    ("keyboard_interrupt_in_int_subclass", lambda: IntWithRaisingFloat(3), KeyboardInterrupt),
    ("keyboard_interrupt_in_generator", lambda: generator_raising(KeyboardInterrupt()), KeyboardInterrupt),
    ("system_exit_in_iter", lambda: RaisesWhenRead(SystemExit(3)), SystemExit),
    ("generator_exit_in_generator", lambda: generator_raising(GeneratorExit()), GeneratorExit),
]


@pytest.mark.parametrize("result, raised", [c[1:] for c in INTERRUPTS], ids=[c[0] for c in INTERRUPTS])
def test_interrupt_while_a_result_is_converted_propagates(result, raised):
    study = create_study()
    with pytest.raises(raised):
        study.optimize(lambda trial: result(), 3, catch=Exception)
    assert states(study) == [FAIL]
    # tell converts the same way, and stores nothing when it fails.
    trial = study.ask()
    with pytest.raises(raised):
        study.tell(trial.number, result())
    assert states(study) == [FAIL, RUNNING]


def raiser(exc):
    def method(*args, **kwargs):
        raise exc

    return method


def failing_in(make_object, study_over):
    """For a method name, a maker of studies over an object from `make_object` whose `method` raises the
    given exception."""

    def for_method(method):
        def make(exc):
            obj = make_object()
            setattr(obj, method, raiser(exc))
            return create_study(sampler=RandomSampler(seed=1), **study_over(obj))

        return make

    return for_method


storage_object = failing_in(DelegatingStorage, lambda storage: {"storage": storage})
cached_backend = failing_in(DelegatingBackend, lambda backend: {"storage": CachedStorage(backend)})
trial_queue = failing_in(ListQueue, lambda queue: {"trial_queue": queue})


def user_sampler(method):
    def make(exc):
        return create_study(sampler=FailingSampler(method, raiser(exc)))

    return make


def optimize_suggesting(study):
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 3, catch=Exception)


def ask_then_tell(study):
    study.tell(study.ask().number, 1.0)


COMPLETE = TrialState.COMPLETE

# (the object, the call that meets its exception, the trials' states afterwards: told failed wherever
# the object left a way to do so)
STOPS_IN_USER_OBJECTS = [
    ("storage_object_in_suggest", storage_object("set_trial_param"), optimize_suggesting, [FAIL]),
    ("storage_object_in_tell", storage_object("set_trial_state_values"), ask_then_tell, [RUNNING]),
    ("cached_backend_in_suggest", cached_backend("set_trial_param"), optimize_suggesting, [FAIL]),
    ("cached_backend_in_ask", cached_backend("create_new_trial"), lambda s: s.ask(), []),
    ("trial_queue_in_dequeue", trial_queue("dequeue"), optimize_suggesting, []),
    ("trial_queue_in_enqueue", trial_queue("enqueue"), lambda s: s.enqueue_trial({"x": 0.5}), [FAIL]),
    ("sampler_in_ask", user_sampler("sample_joint"), lambda s: s.ask(), [FAIL]),
    ("sampler_in_suggest", user_sampler("sample_independent"), optimize_suggesting, [FAIL]),
    ("sampler_in_tell", user_sampler("after_trial"), ask_then_tell, [COMPLETE]),
]


@pytest.mark.parametrize(
    "make, call, after", [c[1:] for c in STOPS_IN_USER_OBJECTS], ids=[c[0] for c in STOPS_IN_USER_OBJECTS]
)
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)], ids=["keyboard_interrupt", "system_exit"])
def test_interrupt_inside_a_user_object_propagates_as_itself(make, call, after, exc):
    study = make(exc)
    with pytest.raises(type(exc)) as info:
        call(study)
    assert info.value is exc
    assert states(study) == after


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)], ids=["keyboard_interrupt", "system_exit"])
def test_interrupt_from_the_objective_outlives_a_failed_tell(exc):
    study = storage_object("set_trial_state_values")(ValueError("disk full"))
    with pytest.raises(type(exc)) as info:
        study.optimize(raiser(exc), 1)
    assert info.value is exc
    # Caught by the loop, it is no longer the caller's to see: the failed tell is.
    with pytest.raises(RuntimeError, match="^Failed to tell: "):
        study.optimize(raiser(exc), 1, catch=type(exc))
    assert states(study) == [RUNNING, RUNNING]


# ---- Hostile inputs that held, where no other test has them ----


def recursive_dict():
    d = {}
    d["x"] = d
    return d


HELD = [
    ("huge_parameter_name", lambda study, trial: trial.suggest_float("n" * 10**6, 0, 1), None),
    ("lone_surrogate_name", lambda study, trial: trial.suggest_float("\ud800", 0, 1), UnicodeEncodeError),
    ("recursive_trial_attrs", lambda study, trial: trial.set_user_attrs(recursive_dict()), TypeError),
    ("recursive_study_attrs", lambda study, trial: study.set_user_attrs(recursive_dict()), TypeError),
    ("recursive_enqueued_params", lambda study, trial: study.enqueue_trial(recursive_dict()), TypeError),
]


@pytest.mark.parametrize("call, raised", [c[1:] for c in HELD], ids=[c[0] for c in HELD])
def test_hostile_inputs(call, raised):
    study = create_study()
    trial = study.ask()
    if raised is None:
        call(study, trial)
        assert list(study.trials[0].params) == ["n" * 10**6]
    else:
        with pytest.raises(raised):
            call(study, trial)
        assert study.trials[0].params == {} and study.user_attrs == {} and len(study.trials) == 1
