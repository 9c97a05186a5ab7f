"""CachedStorage over a user's own backend object: how the backend's methods are called, which of
them may be left out, and how its exceptions come back."""

import weakref

import corvane
import pytest
from corvane import CachedStorage, Distribution, StudyDirection, TrialState
from corvane.exceptions import DuplicatedStudyError, StorageInternalError, UpdateFinishedTrialError
from user_objects import DelegatingBackend, trial_record

MIN = [StudyDirection.MINIMIZE]
OPTIONAL = (
    "get_trials_diff",
    "get_category_labels",
    "set_trial_intermediate_values",
    "get_study_user_attr",
    "get_study_system_attr",
)


@pytest.fixture
def backend():
    return DelegatingBackend()


@pytest.fixture
def storage(backend):
    return CachedStorage(backend)


@pytest.fixture
def study_id(storage):
    return storage.create_new_study("s", MIN).id


@pytest.fixture
def trial_id(storage, study_id):
    return storage.create_new_trial(study_id).id


def named(name, base=Exception):
    return type(name, (base,), {})


def test_a_backend_is_not_checked_until_used():
    storage = CachedStorage(42)
    assert storage.may_omit_trials() is False
    with pytest.raises(
        StorageInternalError,
        match="^storage internal error: AttributeError: 'int' object has no attribute 'create_new_study'$",
    ):
        storage.create_new_study("s", MIN)
    with pytest.raises(
        RuntimeError,
        match="^Failed to get studies: StorageError: AttributeError: 'int' object has no attribute 'get_studies'$",
    ):
        storage.get_studies()


def test_a_backend_without_the_optional_methods_serves_a_whole_study():
    backend = DelegatingBackend(hidden=OPTIONAL)
    storage = CachedStorage(backend)
    study = corvane.create_study(storage=storage, sampler=corvane.RandomSampler(seed=2))
    study.set_user_attr("note", "n")

    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        return x + (trial.suggest_categorical("c", ["a", "b"]) == "a")

    study.optimize(objective, n_trials=5)
    sid = study._study_id
    trial_id = storage.create_new_trial(sid).id
    storage.set_trial_intermediate_value(trial_id, 3, 0.5)

    assert len(study.trials) == 6 and study.user_attrs == {"note": "n"}
    assert storage.get_study_user_attr(sid, "note") == "n"
    assert backend.called("get_trials")  # the trial refreshes, filtered here
    assert backend.called("set_trial_intermediate_value") == [((trial_id, 3, 0.5), {})]
    assert {name for name, _, _ in backend.calls}.isdisjoint(OPTIONAL)
    assert storage.get_trial(trial_id).intermediate_values == {3: 0.5}


def test_an_optional_method_whose_lookup_raises_counts_as_absent():
    class Broken(DelegatingBackend):
        @property
        def get_category_labels(self):
            raise ValueError("not today")

    backend = Broken()
    storage = CachedStorage(backend)
    trial_id = storage.create_new_trial(storage.create_new_study("s", MIN).id).id
    storage.set_trial_param(trial_id, "c", Distribution.categorical(["a", "b"]), 1.0)
    assert storage.get_trial(trial_id).params == {"c": "b"}
    # The labels came from the study's attributes, which the backend read through get_study.
    assert backend.called("get_study")


class Listing:
    """A backend part that lists fixed trials of study 0: `trials` replaced by the test between reads."""

    def __init__(self, trials):
        self.trials = trials

    def get_trials(self, study_id):
        return list(self.trials)


def test_without_get_trials_diff_the_listing_is_filtered_to_the_trials_asked_for():
    listing = Listing([trial_record(10 + n, n, TrialState.COMPLETE, [float(n)]) for n in range(8)])
    listing.trials[2] = trial_record(12, 2)  # running
    backend = DelegatingBackend(hidden=OPTIONAL)
    backend.get_trials = listing.get_trials
    backend.get_studies = lambda: [
        corvane.PersistedStudy(id=0, name="s", directions=MIN, user_attrs={}, system_attrs={})
    ]
    storage = CachedStorage(backend)
    assert len(storage.get_trials(0)) == 8  # nothing held: every trial is read
    # Held now: 2 unfinished, 7 the largest finished number. Only 2 and anything past 7 are taken again.
    listing.trials = [trial_record(10 + n, n, TrialState.COMPLETE, [float(n + 100)]) for n in range(9)]
    assert [t.values[0] for t in storage.get_trials(0)] == [0, 1, 102, 3, 4, 5, 6, 7, 108]


def test_a_present_get_trials_diff_is_trusted_whatever_it_returns(backend, storage, study_id, trial_id):
    storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [1.0])
    backend.get_trials_diff = lambda sid, numbers, largest: [
        trial_record(trial_id, 0, TrialState.COMPLETE, [5.0]),
    ]
    assert storage.get_trials(study_id)[0].values == [5.0]


@pytest.mark.parametrize(
    "write, attrs, want",
    [
        ("set_study_system_attrs", {"k": "v"}, ["set_study_system_attrs"]),
        ("set_study_user_attrs", {}, []),
        ("set_trial_user_attrs", {"k": "v"}, ["set_trial_user_attrs"]),
        ("set_trial_system_attrs", {}, []),
    ],
)
def test_attribute_writes_call_only_the_method_of_each_kind_given(
    backend, storage, study_id, trial_id, write, attrs, want
):
    backend.calls.clear()
    getattr(storage, write)(study_id if "study" in write else trial_id, attrs)
    assert [name for name, _, _ in backend.calls if name.startswith("set_") and name.endswith("_attrs")] == want


class AllSteps(DelegatingBackend):
    """A backend that takes every intermediate value of a write in one call."""

    def set_trial_intermediate_values(self, trial_id, values):
        self.calls.append(("set_trial_intermediate_values", (trial_id, values), {}))
        for step, value in values.items():
            self._inner.set_trial_intermediate_value(trial_id, step, value)


@pytest.mark.parametrize(
    "backend_class, want",
    [(AllSteps, ("set_trial_intermediate_values", {2: 0.5})), (DelegatingBackend, ("set_trial_intermediate_value", 2))],
    ids=["all_steps", "one_step"],
)
def test_intermediate_values_go_in_one_call_when_the_backend_can_take_them(backend_class, want):
    backend = backend_class()
    storage = CachedStorage(backend)
    trial_id = storage.create_new_trial(storage.create_new_study("s", MIN).id).id
    storage.set_trial_intermediate_value(trial_id, 2, 0.5)
    [(args, _)] = backend.called(want[0])
    assert args[1] == want[1]
    assert storage.get_cached_trial(trial_id).intermediate_values == {2: 0.5}


@pytest.mark.parametrize(
    "states, kwargs",
    [(None, {}), ([], {"states": []}), ([TrialState.RUNNING], {"states": [TrialState.RUNNING]})],
    ids=["no_filter", "empty_filter", "running"],
)
def test_counts_pass_the_filter_only_when_given(backend, storage, study_id, trial_id, states, kwargs):
    backend.calls.clear()
    storage.get_n_trials(study_id, states=states)
    assert backend.called("get_n_trials") == [((study_id,), kwargs)]


@pytest.mark.parametrize("answer", [None, "fallback"], ids=["none", "absent"])
def test_labels_fall_back_to_the_study_attributes(answer):
    backend = DelegatingBackend(hidden=() if answer is None else ("get_category_labels",))
    if answer is None:
        backend.get_category_labels = lambda study_id, name, cardinality: None
    storage = CachedStorage(backend)
    trial_id = storage.create_new_trial(storage.create_new_study("s", MIN).id).id
    storage.set_trial_param(trial_id, "c", Distribution.categorical([True, 3.5]), 1.0)
    [(args, _)] = backend.called("set_trial_param")
    assert args[2].to_dict()["choices"] == [True, 3.5]


def test_labels_that_are_no_list_fail(backend, storage, trial_id):
    backend.get_category_labels = lambda study_id, name, cardinality: ("a", "b")
    with pytest.raises(StorageInternalError, match="^storage internal error: TypeError: "):
        storage.set_trial_param(trial_id, "c", Distribution.categorical(["a", "b"]), 0.0)
    assert backend.called("set_trial_param") == []


@pytest.mark.parametrize(
    "raised, error, message",
    [
        (named("KeyError", KeyError), KeyError, "Attribute not found"),
        (KeyError("k"), KeyError, "Attribute not found"),
        (named("StudyNotFoundError"), KeyError, "Study not found"),
        (named("TrialNotFoundError"), KeyError, "Trial not found"),
        (named("DuplicatedStudyError"), DuplicatedStudyError, "^Duplicate study name$"),
        (named("UpdateFinishedTrialError"), UpdateFinishedTrialError, "^Trial already finished$"),
        (named("LookupFailed", KeyError), StorageInternalError, "^storage internal error: LookupFailed: $"),
        (OSError("disk"), StorageInternalError, "^storage internal error: OSError: disk$"),
    ],
    ids=[
        "local_key_error",
        "key_error",
        "study_not_found",
        "trial_not_found",
        "duplicated",
        "finished",
        "key_error_subclass",
        "other",
    ],
)
def test_a_backend_exception_keeps_its_meaning_by_its_class_name(backend, storage, study_id, raised, error, message):
    def fail(*args, **kwargs):
        raise raised() if isinstance(raised, type) else raised

    backend.get_n_trials = fail
    with pytest.raises(error, match=message):
        storage.get_n_trials(study_id)


def test_different_labels_are_refused_before_they_reach_the_backend(backend, storage, study_id):
    storage.set_category_labels(study_id, "c", ["a", "b"])
    backend.calls.clear()
    with pytest.raises(ValueError, match="^Cannot overwrite category labels for parameter 'c'$"):
        storage.set_category_labels(study_id, "c", ["b", "a"])
    assert backend.called("set_study_system_attrs") == []
    assert storage.get_category_labels(study_id, "c", 2) == ["a", "b"]


def test_discarding_is_asked_once_and_only_the_discarding_storage_sees_it():
    answers = iter([True, False])
    backend = DelegatingBackend(corvane.InMemoryStorage(apply_discard=True))
    backend.may_omit_trials = lambda: next(answers)
    one = CachedStorage(backend)
    other = CachedStorage(DelegatingBackend(backend._inner))
    study_id = one.create_new_study("s", MIN).id
    trial_id = one.create_new_trial(study_id).id
    assert [t.id for t in other.get_trials(study_id)] == [trial_id]
    one.discard_trials([trial_id])
    assert one.get_trials(study_id) == [] and one.may_omit_trials() is True
    assert [t.id for t in other.get_trials(study_id)] == [trial_id]


def test_a_trial_without_its_study_id_is_refused(backend, storage, study_id):
    backend.get_trial = lambda trial_id: trial_record(trial_id, 0)
    with pytest.raises(StorageInternalError, match="^storage internal error: AttributeError: .*study_id"):
        storage.get_trial(7)


@pytest.mark.parametrize(
    "cls, signature, methods",
    [(CachedStorage, "(backend)", 24), (corvane.ToNativeStorage, "(storage)", 2)],
    ids=["cached", "to_native"],
)
def test_classes_are_sealed_records_of_one_handle(cls, signature, methods):
    assert (cls.__text_signature__, cls.__module__, cls.__base__) == (signature, "corvane", object)
    assert len([m for m in vars(cls) if not m.startswith("__")]) == methods
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    storage = cls(DelegatingBackend())
    with pytest.raises(AttributeError):
        storage.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(storage)


@pytest.mark.parametrize("wrap", [CachedStorage, corvane.ToNativeStorage], ids=["cached", "to_native"])
def test_sampler_methods_take_the_storage(wrap):
    user = DelegatingBackend()
    study_id = user.create_new_study("s", MIN).id
    trial_id = user.create_new_trial(study_id).id
    ctx = corvane.SamplerContext(study_id=study_id, trial_number=0, trial_id=trial_id, directions=MIN)
    value = corvane.RandomSampler(seed=0).sample_independent(ctx, wrap(user), "x", Distribution.float(0, 1))
    assert 0 <= value <= 1
