"""create_study, load_study, copy_study and the Study constructor: how a user gets a study."""

import re

import pytest
from conftest import testing
from corvane import (
    InMemoryStorage,
    InMemoryTrialQueue,
    RandomSampler,
    Study,
    StudyDirection,
    TPESampler,
    TrialState,
    copy_study,
    create_study,
    load_study,
)
from corvane.exceptions import DuplicatedStudyError, StorageInternalError

MIN, MAX = StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE
INVALID_DIRECTION = "Invalid direction. Please specify either `minimize` or `maximize`"


def states(study):
    return [t.state for t in study.trials]


def test_create_study_defaults():
    study = create_study()
    assert study.study_name == "default"
    assert study.directions == [MIN]
    assert isinstance(study._storage, InMemoryStorage)
    assert isinstance(study.sampler, TPESampler)
    assert isinstance(study.trial_queue, InMemoryTrialQueue)
    assert study.trials == []
    # Every study made without a queue gets a new one of its own.
    assert create_study().trial_queue is not study.trial_queue


def test_given_objects_are_the_ones_the_study_keeps():
    storage, sampler, queue = InMemoryStorage(), RandomSampler(seed=1), InMemoryTrialQueue()
    study = create_study(study_name="s", storage=storage, sampler=sampler, trial_queue=queue)
    assert study._storage is storage
    assert study.sampler is sampler
    assert study.trial_queue is queue


@pytest.mark.parametrize(
    "kwargs, want",
    [
        ({}, [MIN]),
        ({"direction": "minimize"}, [MIN]),
        ({"direction": "maximize"}, [MAX]),
        ({"direction": MAX}, [MAX]),
        ({"directions": ["maximize", MIN]}, [MAX, MIN]),
        ({"directions": (MIN, MIN, MAX)}, [MIN, MIN, MAX]),
        ({"direction": None, "directions": ["maximize"]}, [MAX]),
    ],
    ids=["none", "text_min", "text_max", "member", "mixed_list", "tuple", "none_counts_as_absent"],
)
def test_create_study_directions(kwargs, want):
    assert create_study(**kwargs).directions == want


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"direction": "Minimize"}, ValueError, INVALID_DIRECTION),
        ({"direction": "MAXIMIZE"}, ValueError, INVALID_DIRECTION),
        ({"direction": 0}, ValueError, INVALID_DIRECTION),
        ({"directions": ["minimize", 1]}, ValueError, INVALID_DIRECTION),
        (
            {"direction": "minimize", "directions": ["minimize"]},
            ValueError,
            "Cannot specify both `direction` and `directions`",
        ),
        # A study without objectives cannot be sampled; it is refused rather than created.
        ({"directions": []}, ValueError, "A study needs at least one direction."),
    ],
    ids=["capitalised", "upper_case", "integer", "bad_item", "both_given", "empty_list"],
)
def test_create_study_refuses_directions(kwargs, error, message):
    storage = InMemoryStorage()
    with pytest.raises(error, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        create_study(storage=storage, **kwargs)
    assert testing.share_storage(storage).create_study("free") == 0  # nothing was stored


@pytest.mark.parametrize(
    "kwargs, error, argument, message",
    [
        ({"study_name": 1}, TypeError, "study_name", None),
        ({"directions": "minimize"}, TypeError, "directions", "Can't extract `str` to `Vec`"),
        ({"directions": 1}, TypeError, "directions", None),
        ({"load_if_exists": 1}, TypeError, "load_if_exists", None),
    ],
    ids=["name_int", "directions_text", "directions_int", "load_if_exists_int"],
)
def test_create_study_argument_errors_name_the_argument(kwargs, error, argument, message):
    with pytest.raises(error) as info:
        create_study(**kwargs)
    assert info.value.__notes__ == [f"while processing '{argument}'"]
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call", [lambda: create_study(storage=object()), lambda: load_study("s", None)], ids=["create", "load_none"]
)
def test_any_other_storage_object_is_mirrored_at_once(call):
    with pytest.raises(StorageInternalError, match="^storage internal error: AttributeError: .*'get_studies'$"):
        call()


def test_duplicate_name_and_load_if_exists():
    storage = InMemoryStorage()
    first = create_study(study_name="s", storage=storage, direction="maximize")
    with pytest.raises(DuplicatedStudyError, match="^Duplicate study name$"):
        create_study(study_name="s", storage=storage)
    # Loading keeps the stored directions, whatever the call asked for.
    loaded = create_study(study_name="s", storage=storage, directions=["minimize", "minimize"], load_if_exists=True)
    assert loaded._study_id == first._study_id
    assert loaded.directions == [MAX]
    assert loaded._storage is storage


def test_studies_sharing_a_storage_object_see_each_others_trials():
    storage = InMemoryStorage()
    a = create_study(study_name="a", storage=storage, sampler=RandomSampler(seed=1))
    a.tell(a.ask().number, 1.0)
    b = load_study("a", storage, sampler=RandomSampler(seed=2))
    assert [t.values for t in b.trials] == [[1.0]]
    b.tell(b.ask().number, 2.0)
    assert [t.values for t in a.trials] == [[1.0], [2.0]]
    c = create_study(study_name="c", storage=storage)
    assert (c._study_id, c.trials) == (1, [])


def test_load_study():
    storage = InMemoryStorage()
    create_study(study_name="other", storage=storage)
    create_study(study_name="s", storage=storage, directions=["maximize", "minimize"])
    study = load_study(storage=storage, study_name="s")
    assert (study._study_id, study.study_name, study.directions) == (1, "s", [MAX, MIN])
    assert isinstance(study.sampler, TPESampler)
    with pytest.raises(RuntimeError, match="^Study missing not found$"):
        load_study("missing", storage)
    with pytest.raises(TypeError):
        load_study("s")


def test_study_functions_on_a_poisoned_storage():
    storage = InMemoryStorage()
    create_study(study_name="s", storage=storage)
    testing.share_storage(storage).poison()
    calls = [
        lambda: load_study("s", storage),
        lambda: create_study(study_name="s", storage=storage, load_if_exists=True),
        lambda: copy_study(from_study_name="s", from_storage=storage, to_storage=InMemoryStorage()),
    ]
    for call in calls:
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(RuntimeError, match="^Failed to acquire the storage guard$"):
        load_study("s", storage)


# ---- copy_study ----


def filled_study(storage, name="src"):
    """A maximised study with a user attribute and trials valued 1, 2 (pruned), 3."""
    study = create_study(study_name=name, storage=storage, direction="maximize", sampler=RandomSampler(seed=3))
    study.set_user_attr("owner", "me")
    for value, state in [(1.0, None), (None, TrialState.PRUNED), (3.0, None)]:
        trial = study.ask()
        trial.suggest_float("x", 0, 1)
        study.tell(trial.number, value, state)
    return study


def snapshot(study):
    return [(t.number, t.state, t.values, t.params) for t in study.trials]


@pytest.mark.parametrize("same_storage", [False, True], ids=["other_storage", "same_storage"])
def test_copy_study(same_storage):
    source_storage = InMemoryStorage()
    source = filled_study(source_storage)
    target_storage = source_storage if same_storage else InMemoryStorage()
    copy_study(from_study_name="src", from_storage=source_storage, to_storage=target_storage, to_study_name="dst")
    copy = load_study("dst", target_storage)
    assert copy.directions == [MAX]
    assert copy.user_attrs == {"owner": "me"}
    assert snapshot(copy) == snapshot(source)
    assert copy.best_trial.values == [3.0]


def test_copy_study_keeps_the_name_by_default_and_skips_discarded_trials():
    source_storage = InMemoryStorage(apply_discard=True)
    source = filled_study(source_storage)
    testing.share_storage(source_storage).discard(source.trials[1]._trial_id)
    target_storage = InMemoryStorage()
    copy_study(from_study_name="src", from_storage=source_storage, to_storage=target_storage)
    copy = load_study("src", target_storage)
    assert [(t.number, t.values) for t in copy.trials] == [(0, [1.0]), (1, [3.0])]


def test_copy_study_failures():
    source_storage = InMemoryStorage()
    filled_study(source_storage)
    target_storage = InMemoryStorage()
    create_study(study_name="src", storage=target_storage)
    with pytest.raises(DuplicatedStudyError):
        copy_study(from_study_name="src", from_storage=source_storage, to_storage=target_storage)
    assert load_study("src", target_storage).trials == []  # nothing was written
    with pytest.raises(RuntimeError, match="^Study missing not found$"):
        copy_study(from_study_name="missing", from_storage=source_storage, to_storage=target_storage)
    with pytest.raises(TypeError) as info:
        copy_study(from_study_name="src", from_storage=source_storage)
    assert "to_storage" in str(info.value)


# ---- the Study constructor and text forms ----


def test_study_constructor_takes_the_id_as_given():
    storage = InMemoryStorage()
    study = Study(study_id=0, name="x", directions=[MAX], storage=storage, sampler=RandomSampler())
    assert (study._study_id, study.study_name, study.directions) == (0, "x", [MAX])
    assert isinstance(study.trial_queue, InMemoryTrialQueue)
    # No study 0 exists: the first storage operation fails, not the constructor.
    with pytest.raises(KeyError, match="Study not found"):
        study.ask()
    create_study(study_name="s", storage=storage)
    assert Study(0, "any name", [MIN], storage, RandomSampler()).ask().study_id == 0


@pytest.mark.parametrize(
    "args, error, argument",
    [
        ((-1, "s", [MIN]), OverflowError, "study_id"),
        ((2**32, "s", [MIN]), OverflowError, "study_id"),
        ((0, 1, [MIN]), TypeError, "name"),
        ((0, "s", ["minimize"]), TypeError, "directions"),
        ((0, "s", MIN), TypeError, "directions"),
    ],
    ids=["negative_id", "id_too_large", "name_int", "direction_text", "directions_not_a_list"],
)
def test_study_constructor_argument_errors(args, error, argument):
    with pytest.raises(error) as info:
        Study(*args, InMemoryStorage(), RandomSampler())
    assert info.value.__notes__ == [f"while processing '{argument}'"]


HANDLES = [
    ("same_directions", [MIN], None),
    ("two_for_one", [MIN, MAX], "Study 0 is stored with the directions [Minimize], not [Minimize, Maximize]."),
    ("other_sense", [MAX], "Study 0 is stored with the directions [Minimize], not [Maximize]."),
]


@pytest.mark.parametrize("directions, message", [c[1:] for c in HANDLES], ids=[c[0] for c in HANDLES])
def test_study_handle_with_other_directions_is_refused(directions, message):
    storage = InMemoryStorage()
    stored = create_study(storage=storage, sampler=TPESampler(seed=1, n_startup_trials=2))
    if message is None:
        Study(stored._study_id, "default", directions, storage, TPESampler()).optimize(
            lambda t: t.suggest_float("x", 0, 1), 2
        )
    else:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            Study(stored._study_id, "default", directions, storage, TPESampler())
    # A study not stored yet is taken as given.
    Study(99, "later", directions, storage, TPESampler())
    stored.optimize(lambda t: t.suggest_float("x", 0, 1), 4)
    assert set(states(stored)) == {TrialState.COMPLETE}


def test_study_text_forms():
    storage = InMemoryStorage()
    for name in ["a", "b", "c"]:
        create_study(study_name=name, storage=storage)
    study = create_study(study_name="s1", storage=storage, directions=["maximize", "minimize"])
    assert str(study) == "id=3 name=s1 directions=[Maximize, Minimize]"
    assert repr(study) == "Study(id=3 name=s1 directions=[Maximize, Minimize])"

    class MyStudy(Study):
        pass

    assert (
        repr(MyStudy(0, "default", [MIN], storage, RandomSampler()))
        == "MyStudy(id=0 name=default directions=[Minimize])"
    )


def test_a_study_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    class MyStudy(Study):
        pass

    study = MyStudy(0, "s", [MIN], InMemoryStorage(), RandomSampler())
    study.me = study
    gone = weakref.ref(study)
    del study
    gc.collect()
    assert gone() is None
