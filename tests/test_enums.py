import corvane
import pytest
from corvane import StudyDirection, TrialState

STATES = [
    (TrialState.RUNNING, 0, "RUNNING", False),
    (TrialState.COMPLETE, 1, "COMPLETE", True),
    (TrialState.PRUNED, 2, "PRUNED", True),
    (TrialState.WAITING, 3, "WAITING", False),
    (TrialState.FAIL, 4, "FAIL", True),
]


@pytest.mark.parametrize("state, value, name, finished", STATES, ids=[s[2] for s in STATES])
def test_trial_state_members(state, value, name, finished):
    assert int(state) == value
    assert hash(state) == value
    assert state.name == name
    assert state.is_finished() is finished
    assert repr(state) == str(state) == f"TrialState.{name}"
    assert getattr(TrialState, name) is state


EQUALITY = [
    ("state_equals_its_int", TrialState.COMPLETE, 1, True),
    ("state_equals_itself", TrialState.FAIL, TrialState.FAIL, True),
    ("different_states", TrialState.RUNNING, TrialState.WAITING, False),
    ("bool_true_is_complete", TrialState.COMPLETE, True, True),
    ("bool_false_is_running", TrialState.RUNNING, False, True),
    ("float_is_not_converted", TrialState.PRUNED, 2.0, False),
    ("text", TrialState.PRUNED, "PRUNED", False),
    ("minus_one", TrialState.WAITING, -1, False),
    ("beyond_int64", TrialState.WAITING, 2**70, False),
    ("direction_is_not_a_state", TrialState.RUNNING, StudyDirection.MINIMIZE, False),
    ("maximize_equals_1", StudyDirection.MAXIMIZE, 1, True),
    ("maximize_equals_true", StudyDirection.MAXIMIZE, True, True),
    ("minimize_not_float_zero", StudyDirection.MINIMIZE, 0.0, False),
    ("minimize_not_text", StudyDirection.MINIMIZE, "minimize", False),
    ("directions", StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE, False),
]


@pytest.mark.parametrize("left, right, equal", [c[1:] for c in EQUALITY], ids=[c[0] for c in EQUALITY])
def test_equality_by_value(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize(
    "left, right",
    [
        (TrialState.RUNNING, TrialState.COMPLETE),
        (StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE),
        (TrialState.RUNNING, 1),
    ],
    ids=["states", "directions", "state_and_int"],
)
def test_ordering_raises_type_error(left, right):
    with pytest.raises(TypeError):
        left < right  # noqa: B015


def test_state_is_not_an_index():
    with pytest.raises(TypeError):
        [0, 1, 2][TrialState.PRUNED]


def test_states_key_dicts_by_their_integer():
    assert {TrialState.PRUNED: "p"}[2] == "p"
    assert len({TrialState.COMPLETE, TrialState.COMPLETE, TrialState.FAIL}) == 2


def test_directions_are_unhashable():
    with pytest.raises(TypeError):
        {StudyDirection.MINIMIZE}


@pytest.mark.parametrize(
    "direction, value, text",
    [(StudyDirection.MINIMIZE, 0, "MINIMIZE"), (StudyDirection.MAXIMIZE, 1, "MAXIMIZE")],
    ids=str,
)
def test_direction_members(direction, value, text):
    assert int(direction) == value
    assert repr(direction) == str(direction) == f"StudyDirection.{text}"


@pytest.mark.parametrize("bad", [1, None, "COMPLETE", StudyDirection.MINIMIZE], ids=repr)
def test_state_arguments_accept_only_members(bad):
    with pytest.raises(TypeError) as info:
        corvane.create_trial(state=bad, value=1.0)
    assert "object is not an instance of 'TrialState'" in str(info.value)
    assert info.value.__notes__ == ["while processing 'state'"]


def test_state_of_a_complete_trial_is_the_member_itself():
    assert corvane.create_trial(value=1.0).state is TrialState.COMPLETE
