"""A user's own storage object: mirrored in memory by the adapter that stands for it wherever a study
takes a storage, and the class ToNativeStorage."""

import datetime

import corvane
import numpy
import pytest
from conftest import testing
from corvane import Distribution, StudyDirection, TrialState
from corvane.exceptions import DuplicatedStudyError, StorageInternalError, UpdateFinishedTrialError
from user_objects import DelegatingStorage, study_record, trial_record

MIN = [StudyDirection.MINIMIZE]
UNIT = Distribution.float(0.0, 1.0)


# A class of the user's own module under the name that keeps its meaning.
LocalDuplicate = type("DuplicatedStudyError", (Exception,), {})


class RenamedDuplicate(DuplicatedStudyError):
    pass


class ListedStorage(DelegatingStorage):
    """A user's storage that lists one study, 0 "s", and whatever trials `listing` holds."""

    def __init__(self, *listings):
        super().__init__()
        self.listings = list(listings)

    def get_studies(self):
        return [study_record(0, "s")]

    def get_trials(self, study_id):
        return self.listings.pop(0) if len(self.listings) > 1 else self.listings[0]


def view_of(user_storage):
    """Every storage operation of the adapter over `user_storage`, as the 24 storage methods."""
    return testing.storage_view(user_storage)


@pytest.fixture
def user():
    return DelegatingStorage()


@pytest.fixture
def view(user):
    return view_of(user)


@pytest.fixture
def study_id(view):
    return view.create_new_study("s", MIN).id


@pytest.fixture
def trial_id(view, study_id):
    return view.create_new_trial(study_id).id


class BadStudies:
    def __init__(self, studies):
        self.studies = studies

    def get_studies(self):
        if isinstance(self.studies, Exception):
            raise self.studies
        return self.studies


@pytest.mark.parametrize(
    "make", [corvane.ToNativeStorage, lambda o: corvane.create_study(storage=o)], ids=["class", "create_study"]
)
@pytest.mark.parametrize(
    "studies, error, message",
    [
        ((), StorageInternalError, "^storage internal error: RuntimeError: studies must be a list$"),
        ([study_record(0, "a"), study_record(1, "a")], DuplicatedStudyError, "^Duplicate study name$"),
        (ValueError("down"), StorageInternalError, "^storage internal error: ValueError: down$"),
    ],
    ids=["tuple", "one_name_two_ids", "raises"],
)
def test_mirroring_the_studies_at_once_fails_the_construction(make, studies, error, message):
    with pytest.raises(error, match=message):
        make(BadStudies(studies))


def test_a_to_native_storage_given_to_a_study_is_mirrored_like_any_object_and_fails():
    wrapped = corvane.ToNativeStorage(DelegatingStorage())
    with pytest.raises(StorageInternalError, match="AttributeError: .*get_studies"):
        corvane.create_study(storage=wrapped)


@pytest.mark.parametrize(
    "raised, error",
    [(LocalDuplicate(), DuplicatedStudyError), (RenamedDuplicate(), StorageInternalError)],
    ids=["named_duplicate", "subclass_named_otherwise"],
)
def test_only_the_class_name_duplicated_study_error_keeps_its_meaning(raised, error):
    class Refusing(DelegatingStorage):
        def create_new_study(self, name, directions):
            raise raised

    with pytest.raises(error):
        view_of(Refusing()).create_new_study("s", MIN)


def test_a_new_study_without_id_leaves_the_mirror_unchanged():
    class NoId(DelegatingStorage):
        def create_new_study(self, name, directions):
            return object()

    view = view_of(NoId())
    with pytest.raises(StorageInternalError, match="^storage internal error: AttributeError"):
        view.create_new_study("s", MIN)
    assert view.get_studies() == []


def test_trials_are_listed_without_gaps():
    user = ListedStorage([trial_record(10, 0), trial_record(11, 1), trial_record(13, 3)])
    view = view_of(user)
    with pytest.raises(StorageInternalError, match="^storage internal error$"):
        view.get_trials(0)
    assert [view.get_cached_trial(i).number for i in (10, 11)] == [0, 1]


def test_a_number_held_under_another_id_is_refused():
    view = view_of(ListedStorage([trial_record(10, 0)], [trial_record(11, 0)]))
    assert [t.id for t in view.get_trials(0)] == [10]
    with pytest.raises(StorageInternalError, match="^storage internal error$"):
        view.get_trials(0)


@pytest.mark.parametrize("listed, found", [(True, True), (False, False)], ids=["listed", "not_listed"])
def test_a_new_trial_past_the_next_free_number_re_reads_the_study(listed, found):
    class Skipping(ListedStorage):
        def create_new_trial(self, study_id, template=None):
            return trial_record(21, 1)

    view = view_of(Skipping([trial_record(20, 0)] + ([trial_record(21, 1)] if listed else [])))
    if found:
        assert (view.create_new_trial(0).id, [t.id for t in view.get_trials(0)]) == (21, [20, 21])
    else:
        with pytest.raises(KeyError, match="Trial not found"):
            view.create_new_trial(0)


def test_a_trial_written_elsewhere_is_found_by_get_trial_only(user, view, study_id):
    elsewhere = user._inner.create_new_trial(study_id).id
    with pytest.raises(KeyError, match="Trial not found"):
        view.get_cached_trial(elsewhere)
    assert view.get_trial(elsewhere).id == elsewhere
    assert view.get_cached_trial(elsewhere).id == elsewhere


def test_a_finished_trial_follows_the_object_in_its_times_only():
    start = datetime.datetime(2024, 1, 2, 3, 4, 5)
    first = trial_record(10, 0, TrialState.COMPLETE, [1.0], datetime_start=start)
    later = trial_record(
        10, 0, TrialState.COMPLETE, [2.0], datetime_start=start, datetime_complete=start + datetime.timedelta(seconds=1)
    )
    view = view_of(ListedStorage([first], [later]))
    assert view.get_trials(0)[0].values == [1.0]
    trial = view.get_trials(0)[0]
    assert (trial.values, trial.datetime_complete) == ([1.0], later.datetime_complete)


def test_a_failed_step_of_intermediate_values_leaves_the_mirror_as_it_was():
    class FailingSecondStep(DelegatingStorage):
        def set_trial_intermediate_value(self, trial_id, step, value):
            if step == 2:
                raise OSError("disk full")
            return self._inner.set_trial_intermediate_value(trial_id, step, value)

    user = FailingSecondStep()
    view = view_of(user)
    trial_id = view.create_new_trial(view.create_new_study("s", MIN).id).id
    view.set_trial_intermediate_value(trial_id, 1, 0.5)
    with pytest.raises(StorageInternalError, match="^storage internal error: OSError: disk full$"):
        view.set_trial_intermediate_value(trial_id, 2, 0.25)
    assert view.get_cached_trial(trial_id).intermediate_values == {1: 0.5}


@pytest.mark.parametrize(
    "write, target, kind",
    [
        ("set_study_user_attrs", "study", "user"),
        ("set_study_system_attrs", "study", "system"),
        ("set_trial_user_attrs", "trial", "user"),
        ("set_trial_system_attrs", "trial", "system"),
    ],
)
def test_attribute_writes_call_the_system_method_then_the_user_method(
    user, view, study_id, trial_id, write, target, kind
):
    getattr(view, write)(study_id if target == "study" else trial_id, {"k": "v"})
    given = {"k": "v"}
    want = [
        (f"set_{target}_system_attrs", given if kind == "system" else {}),
        (f"set_{target}_user_attrs", given if kind == "user" else {}),
    ]
    assert [(name, args[1]) for name, args, _ in user.calls if name.startswith(f"set_{target}_")] == want


@pytest.mark.parametrize(
    "states, kwargs",
    [(None, {}), ([], {"states": []}), ([TrialState.COMPLETE], {"states": [TrialState.COMPLETE]})],
    ids=["no_filter", "empty_filter", "complete"],
)
def test_counts_are_the_object_s(user, study_id, states, kwargs):
    for counter in (view_of(user), corvane.ToNativeStorage(user)):
        user.calls.clear()
        assert counter.get_n_trials(study_id, states=states) == 0
        assert user.called("get_n_trials") == [((study_id,), kwargs)]


def test_a_count_of_a_study_nobody_has_is_study_not_found(user, view):
    with pytest.raises(KeyError, match="Study not found"):
        view.get_n_trials(5)
    assert user.called("get_n_trials") == []


def test_discarded_trials_stay_in_the_mirror(user, view, study_id, trial_id):
    view.discard_trials([trial_id])
    assert user.called("discard_trials") == [(([trial_id],), {})]
    assert [t.id for t in view.get_trials(study_id)] == [trial_id]
    assert view.get_cached_trial(trial_id).id == trial_id


@pytest.mark.parametrize(
    "answer, want",
    [(True, True), (numpy.bool_(True), True), (1, False), (ValueError("no"), False)],
    ids=["true", "numpy_true", "int", "raises"],
)
def test_may_omit_trials_is_the_object_s_bool(answer, want):
    class Answering(DelegatingStorage):
        def may_omit_trials(self):
            if isinstance(answer, Exception):
                raise answer
            return answer

    assert view_of(Answering()).may_omit_trials() is want


def test_the_class_lists_live_trials_after_reading_the_study(user, study_id, trial_id):
    storage = corvane.ToNativeStorage(user)
    user.calls.clear()
    assert storage.get_trials(study_id, states=[]) == []
    assert user.called("get_trials") == [((study_id,), {})]
    user._inner.set_trial_state_values(trial_id, TrialState.COMPLETE, [1.0])
    [listed] = storage.get_trials(study_id)
    assert (listed.id, listed.state, listed.values) == (trial_id, TrialState.COMPLETE, [1.0])
    assert storage.get_n_trials(study_id, states=[TrialState.COMPLETE]) == 1
    with pytest.raises(TypeError):
        storage.get_trials(study_id, [TrialState.COMPLETE])  # states is keyword-only


def test_writes_the_mirror_refuses_never_reach_the_object(user, view, trial_id):
    view.set_trial_param(trial_id, "x", UNIT, 0.5)
    user.calls.clear()
    with pytest.raises(ValueError, match="Incompatible distribution for the parameter"):
        view.set_trial_param(trial_id, "x", Distribution.int(0, 3), 1.0)
    view.set_trial_state_values(trial_id, TrialState.COMPLETE, [1.0])
    refused = [
        lambda: view.set_trial_user_attrs(trial_id, {"k": "v"}),
        lambda: view.set_trial_param(trial_id, "y", UNIT, 0.5),
        lambda: view.set_trial_intermediate_value(trial_id, 1, 0.5),
        lambda: view.set_trial_state_values(trial_id, TrialState.FAIL),
    ]
    for write in refused:
        with pytest.raises(UpdateFinishedTrialError):
            write()
    assert [name for name, _, _ in user.calls if name.startswith("set_")] == ["set_trial_state_values"]


def test_an_unknown_trial_id_is_trial_not_found(view, study_id):
    for call in (view.get_trial, view.get_trial_number_from_id, lambda i: view.set_trial_user_attrs(i, {})):
        with pytest.raises(KeyError, match="Trial not found"):
            call(99)


def test_a_study_deleted_through_another_adapter_leaves_the_rest_readable(user, view, study_id, trial_id):
    other = view.create_new_study("other", MIN).id
    view.get_trials(other)
    view_of(user).delete_study(other)
    assert view.get_trial(trial_id).id == trial_id


@pytest.mark.parametrize("kind", ["user_storage", "user_backend"])
def test_a_first_categorical_suggestion_stores_its_choices_with_the_value(kind):
    user = DelegatingStorage()
    storage = user if kind == "user_storage" else corvane.CachedStorage(user)
    study = corvane.create_study(storage=storage, sampler=corvane.RandomSampler(seed=1))
    trial = study.ask()
    choice = trial.suggest_categorical("c", ["a", 2, None])
    study.tell(trial.number, 1.0)
    [stored] = user._inner.get_trials(study._study_id)
    assert stored.params == {"c": choice}
    assert stored.distributions["c"].to_dict()["choices"] == ["a", 2, None]
    assert corvane.load_study(study_name=study.study_name, storage=storage).trials[0].params == {"c": choice}
