"""The 24 storage methods that every storage class offers, run over each class."""

import math

import pytest
from conftest import testing
from corvane import (
    Distribution,
    InMemoryStorage,
    JournalFileStorage,
    PersistedStudy,
    SQLite3Storage,
    StudyDirection,
    TrialState,
    create_study,
)
from corvane.exceptions import DuplicatedStudyError, UpdateFinishedTrialError

MIN = StudyDirection.MINIMIZE


class ViewCatcher:
    """A sampler written in Python that keeps the storage view it is handed."""

    support_joint_sampling = False

    def before_trial(self, ctx, storage):
        self.view = storage


def sampler_view(storage):
    """The ToPythonStorage that a sampler written in Python receives for a study on `storage`."""
    catcher = ViewCatcher()
    create_study(study_name="view", storage=storage, sampler=catcher).ask()
    storage.delete_study(storage.get_studies()[-1].id)
    return catcher.view


def test_sampler_views_are_new_objects_over_the_study_storage():
    catcher = ViewCatcher()
    study = create_study(sampler=catcher)
    study.ask()
    first = catcher.view
    study.ask()
    assert catcher.view is not first
    created = first.create_new_trial(study._study_id)
    assert [t.number for t in study.trials] == [0, 1, created.number]


# Each kind of storage class, made in a temporary directory; `discarding` makes one that drops discarded
# trials from its listings.
STORAGE_KINDS = {
    "in_memory": lambda tmp_path, discarding: InMemoryStorage(apply_discard=discarding),
    "sqlite3": lambda tmp_path, discarding: SQLite3Storage(str(tmp_path / "s.db"), apply_discard=discarding),
    "journal": lambda tmp_path, discarding: JournalFileStorage(str(tmp_path / "j.log"), apply_discard=discarding),
    "sampler_view": lambda tmp_path, discarding: sampler_view(InMemoryStorage(apply_discard=discarding)),
}


@pytest.fixture(params=sorted(STORAGE_KINDS))
def make_storage(request, tmp_path):
    return lambda discarding=False: STORAGE_KINDS[request.param](tmp_path, discarding)


@pytest.fixture
def storage(make_storage):
    return make_storage()


@pytest.fixture
def study_id(storage):
    return storage.create_new_study("s", [MIN]).id


def test_create_new_study_returns_the_record_and_refuses_a_duplicate(storage):
    study = storage.create_new_study("s", [MIN, StudyDirection.MAXIMIZE])
    assert isinstance(study, PersistedStudy)
    assert (study.name, study.directions) == ("s", [MIN, StudyDirection.MAXIMIZE])
    assert storage.get_study(study.id).name == "s"
    assert [s.id for s in storage.get_studies()] == [study.id]
    with pytest.raises(DuplicatedStudyError, match="^Duplicate study name$"):
        storage.create_new_study("s", [MIN])


def test_listing_filters_by_state_in_number_order_and_leaves_out_discarded_trials(make_storage):
    storage = make_storage(discarding=True)
    study_id = storage.create_new_study("s", [MIN]).id
    ids = [storage.create_new_trial(study_id).id for _ in range(4)]
    storage.set_trial_state_values(ids[1], TrialState.COMPLETE, [1.0])
    storage.set_trial_state_values(ids[3], TrialState.FAIL)
    storage.discard_trials([ids[2]])
    assert [t.number for t in storage.get_trials(study_id)] == [0, 1, 3]
    assert [t.number for t in storage.get_trials(study_id, states=None)] == [0, 1, 3]
    assert [t.number for t in storage.get_trials(study_id, states=[TrialState.FAIL, TrialState.COMPLETE])] == [1, 3]
    assert storage.get_trials(study_id, states=[]) == []
    assert storage.get_n_trials(study_id, states=[]) == 0
    assert storage.get_n_trials(study_id, states=[TrialState.RUNNING]) == 2
    assert storage.may_omit_trials()


def test_live_handles_keep_their_state_and_read_the_rest_afresh(storage, study_id):
    trial_id = storage.create_new_trial(study_id).id
    listed = storage.get_trials(study_id)[0]
    snapshot = storage.get_trial(trial_id)
    storage.set_trial_user_attrs(trial_id, {"k": "v"})
    storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [2.5])
    cached = storage.get_cached_trial(trial_id)
    assert (listed.state, cached.state) == (TrialState.RUNNING, TrialState.COMPLETE)
    assert listed.values == cached.values == [2.5]
    assert listed.user_attrs == {"k": "v"}
    # get_trial is a copy taken when it was called.
    assert (snapshot.state, snapshot.values, snapshot.user_attrs) == (TrialState.RUNNING, None, {})


def test_values_of_each_state(storage, study_id):
    ids = [storage.create_new_trial(study_id).id for _ in range(2)]
    with pytest.raises(ValueError, match="^values must be specified when state is COMPLETE$"):
        storage.set_trial_state_values(ids[0], TrialState.COMPLETE)
    assert storage.get_trial(ids[0]).state == TrialState.RUNNING
    storage.set_trial_state_values(ids[1], TrialState.PRUNED, [1.0])
    assert (storage.get_trial(ids[1]).state, storage.get_trial(ids[1]).values) == (TrialState.PRUNED, None)
    with pytest.raises(UpdateFinishedTrialError, match="^Trial already finished$"):
        storage.set_trial_state_values(ids[1], TrialState.RUNNING)
    with pytest.raises(TypeError) as info:
        storage.set_trial_state_values(ids[0], 1)
    assert info.value.__notes__ == ["while processing 'state'"]


CHOICES = [True, 3, 0.5, "s", None]


def test_a_categorical_parameter_registers_its_choices_under_the_trial_study(storage, study_id):
    trial_id = storage.create_new_trial(study_id).id
    storage.set_trial_param(trial_id, "c", Distribution.categorical(CHOICES), 3.0)
    labels = storage.get_category_labels(study_id, "c", len(CHOICES))
    assert labels == CHOICES
    assert [type(v) for v in labels] == [type(v) for v in CHOICES]
    assert storage.get_trial(trial_id).params == {"c": "s"}
    assert storage.get_category_labels(study_id, "other", 2) is None
    # The count asked for is any 64-bit number; only what is stored is read.
    assert storage.get_category_labels(study_id, "c", 2**62) is None


LABEL_REGISTRATIONS = [
    ("same_again", ["a", "b"], ["a", "b"], None),
    ("leading_part", ["a", "b", "c"], ["a", "b"], None),
    ("one_differs", ["a", "b"], ["a", "x"], "Cannot overwrite category labels for parameter 'p'"),
    ("int_for_float", [1.0], [1], "Cannot overwrite category labels for parameter 'p'"),
    ("nan_equals_nothing", [math.nan], [math.nan], "Cannot overwrite category labels for parameter 'p'"),
]


@pytest.mark.parametrize(
    "first, second, error", [c[1:] for c in LABEL_REGISTRATIONS], ids=[c[0] for c in LABEL_REGISTRATIONS]
)
def test_registering_labels_again(storage, study_id, first, second, error):
    storage.set_category_labels(study_id, "p", first)
    if error is None:
        storage.set_category_labels(study_id, "p", second)
    else:
        with pytest.raises(ValueError, match=f"^{error}$"):
            storage.set_category_labels(study_id, "p", second)
    # Whatever the second call did, the first registration stands, each label of its own type (1.0 is no
    # 1) and NaN as NaN.
    stored = storage.get_category_labels(study_id, "p", len(first))
    assert [(type(v), repr(v)) for v in stored] == [(type(v), repr(v)) for v in first]


def test_a_label_that_is_no_choice_stores_nothing(storage, study_id):
    with pytest.raises(RuntimeError, match="^Unsupported type for categorical choice$"):
        storage.set_category_labels(study_id, "p", ["a", object()])
    assert storage.get_category_labels(study_id, "p", 1) is None


def test_a_template_from_another_storage_is_copied(storage, study_id):
    other = InMemoryStorage()
    other_study = other.create_new_study("t", [MIN]).id
    source = other.create_new_trial(other_study)
    other.set_trial_param(source.id, "x", Distribution.float(0.0, 1.0), 0.25)
    other.set_trial_user_attrs(source.id, {"k": "v"})
    other.set_trial_state_values(source.id, TrialState.COMPLETE, [4.0])
    copy = storage.create_new_trial(study_id, source)
    assert (copy.study_id, copy.number, copy.state) == (study_id, 0, TrialState.COMPLETE)
    assert (copy.params, copy.values, copy.user_attrs) == ({"x": 0.25}, [4.0], {"k": "v"})
    with pytest.raises(TypeError) as info:
        storage.create_new_trial(study_id, {"number": 0})
    assert info.value.__notes__ == ["while processing 'template_trial'"]


def test_attributes_are_replaced_and_read_by_kind(storage, study_id):
    trial_id = storage.create_new_trial(study_id).id
    storage.set_study_user_attrs(study_id, {"k": "1"})
    storage.set_study_user_attrs(study_id, {"k": "2"})
    storage.set_study_system_attrs(study_id, {"s": "x"})
    assert storage.get_study_user_attr(study_id, "k") == "2"
    with pytest.raises(KeyError, match="Attribute not found"):
        storage.get_study_system_attr(study_id, "k")
    storage.set_trial_system_attrs(trial_id, {"a": "b"})
    storage.set_trial_intermediate_value(trial_id, 3, 0.5)
    trial = storage.get_trial(trial_id)
    assert (trial.system_attrs, trial.intermediate_values) == ({"a": "b"}, {3: 0.5})
    assert storage.get_trial_number_from_id(trial_id) == 0
    assert storage.get_trial_id_from_study_id_trial_number(study_id, 0) == trial_id
    with pytest.raises(TypeError):
        storage.set_study_user_attrs(study_id, {"k": 1})


STR_FOR_SEQUENCE = "Can't extract `str` to `Vec`"
ARGUMENT_ERRORS = [
    ("negative_id", lambda s: s.get_study(-1), OverflowError, "study_id", "number too small to fit in target type"),
    ("str_id", lambda s: s.get_study("0"), TypeError, "study_id", None),
    ("str_directions", lambda s: s.create_new_study("x", "minimize"), TypeError, "directions", STR_FOR_SEQUENCE),
    ("str_choices", lambda s: s.set_category_labels(0, "p", "ab"), TypeError, "choices", STR_FOR_SEQUENCE),
    ("id_too_large", lambda s: s.discard_trials([2**32]), OverflowError, "trial_ids", None),
    ("negative_cardinality", lambda s: s.get_category_labels(0, "p", -1), OverflowError, "cardinality", None),
]


@pytest.mark.parametrize(
    "call, error, name, message", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS]
)
def test_argument_errors_name_the_parameter(storage, call, error, name, message):
    with pytest.raises(error) as info:
        call(storage)
    assert info.value.__notes__ == [f"while processing '{name}'"]
    if message is not None:
        assert str(info.value) == message


CALL_SHAPES = [
    ("states_positional", lambda s: s.get_trials(0, [TrialState.RUNNING])),
    ("get_studies_argument", lambda s: s.get_studies(0)),
    ("may_omit_argument", lambda s: s.may_omit_trials(None)),
    ("unknown_keyword", lambda s: s.get_study(study=0)),
]


@pytest.mark.parametrize("call", [c[1] for c in CALL_SHAPES], ids=[c[0] for c in CALL_SHAPES])
def test_call_shapes(storage, call):
    with pytest.raises(TypeError):
        call(storage)


def test_a_poisoned_storage_fails_every_method_of_every_object_sharing_it(storage, study_id):
    trial_id = storage.create_new_trial(study_id).id
    testing.share_storage(storage).poison()
    message = r"^Failed to acquire the storage guard: PoisonError \{ \.\. \}$"
    for call in (
        lambda: storage.get_studies(),
        lambda: storage.may_omit_trials(),
        lambda: storage.get_cached_trial(trial_id),
        lambda: storage.set_trial_state_values(trial_id, TrialState.COMPLETE),
        lambda: storage.set_trial_user_attrs(trial_id, {"k": "v"}),
    ):
        with pytest.raises(RuntimeError, match=message):
            call()
