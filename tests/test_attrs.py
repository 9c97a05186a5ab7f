import uuid

import corvane
import pytest
from conftest import needs_hooks, testing
from corvane import AttrsDictView, TrialState, create_study
from corvane.exceptions import TrialDiscarded


def owned(user=None, system=None):
    return corvane.create_trial(state=TrialState.FAIL, user_attrs=user or {}, system_attrs=system or {})


def live(storage, trial_id, user=None, system=None):
    for k, v in (user or {}).items():
        storage.set_attr(trial_id, k, v)
    for k, v in (system or {}).items():
        storage.set_attr(trial_id, k, v, True)
    return storage.trial(trial_id)


@pytest.fixture(params=["owned", "live"])
def trial_with(request, storage, trial_id):
    """Makes a trial with the given attributes, owned or read through a storage."""
    if request.param == "owned":
        return owned
    return lambda user=None, system=None: live(storage, trial_id, user, system)


def test_empty_view(trial_with):
    view = trial_with().user_attrs
    assert len(view) == 0
    assert list(view) == []
    assert view.keys() == []
    assert view.to_dict() == {}
    assert str(view) == repr(view) == "{}"


def test_mapping_operations(trial_with):
    view = trial_with(user={"a": "1", "b": "x"}, system={"a": "sys"}).user_attrs
    assert len(view) == 2
    assert view["a"] == "1"
    assert "b" in view and "zz" not in view
    assert sorted(view) == ["a", "b"]
    assert sorted(view.keys()) == ["a", "b"]
    assert sorted(view.values()) == ["1", "x"]
    assert sorted(view.items()) == [("a", "1"), ("b", "x")]
    assert view.to_dict() == {"a": "1", "b": "x"}
    assert view.get("a", "d") == "1"
    assert view.get("zz") is None
    assert view.get("zz", "d") == "d"
    assert str(view) in ("{'a': '1', 'b': 'x'}", "{'b': 'x', 'a': '1'}")


def test_kinds_never_mix(trial_with):
    trial = trial_with(user={"u": "1"}, system={"s": "2"})
    assert trial.user_attrs.to_dict() == {"u": "1"}
    assert trial.system_attrs.to_dict() == {"s": "2"}
    assert "s" not in trial.user_attrs and "u" not in trial.system_attrs


def test_missing_key_raises_key_error_with_the_key(trial_with):
    with pytest.raises(KeyError) as info:
        trial_with().user_attrs["nope"]
    assert info.value.args == ("nope",)


KEY_ERRORS = [
    ("contains", lambda v: 1 in v),
    ("subscript", lambda v: v[1]),
    ("get", lambda v: v.get(1)),
]


@pytest.mark.parametrize("op", [c[1] for c in KEY_ERRORS], ids=[c[0] for c in KEY_ERRORS])
def test_non_text_key_is_a_conversion_error(op):
    with pytest.raises(TypeError) as info:
        op(owned().user_attrs)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'key'"]


def test_text_form_is_not_escaped():
    assert str(owned(user={"k": "it's"}).user_attrs) == "{'k': 'it's'}"


COMPARISONS = [
    ("equal_dict", {"a": "1"}, True),
    ("other_dict", {"a": "2"}, False),
    ("owned_view", owned(user={"a": "1"}).user_attrs, True),
    ("int", 3, False),
]


@pytest.mark.parametrize("other, equal", [c[1:] for c in COMPARISONS], ids=[c[0] for c in COMPARISONS])
def test_equality(storage, trial_id, other, equal):
    view = live(storage, trial_id, user={"a": "1"}).user_attrs
    assert (view == other) is equal
    assert (view != other) is (not equal)


def test_views_are_unordered_and_unhashable():
    view = owned().user_attrs
    with pytest.raises(TypeError):
        view < view  # noqa: B015
    with pytest.raises(TypeError):
        hash(view)


def test_live_view_follows_the_storage_and_snapshot_does_not(storage, trial_id):
    handle = storage.trial(trial_id)
    live_view = handle.user_attrs
    snapshot = corvane.create_trial(state=TrialState.FAIL, user_attrs={}).user_attrs
    storage.set_attr(trial_id, "new", "v")
    assert live_view.to_dict() == {"new": "v"}
    assert snapshot.to_dict() == {}


def test_iteration_covers_names_present_when_it_began(storage, trial_id):
    view = live(storage, trial_id, user={"a": "1"}).user_attrs
    seen = []
    for name in view:
        storage.set_attr(trial_id, "later", "x")
        seen.append(name)
    assert seen == ["a"]
    assert len(view) == 2


LIVE_FAILURES = [
    ("len", len),
    ("iter", list),
    ("getitem", lambda v: v["a"]),
    ("contains", lambda v: "a" in v),
    ("get", lambda v: v.get("a")),
    ("items", lambda v: v.items()),
    ("str", str),
    ("eq", lambda v: v == {}),
]


@pytest.mark.parametrize("op", [c[1] for c in LIVE_FAILURES], ids=[c[0] for c in LIVE_FAILURES])
def test_live_view_of_discarded_trial(storage, trial_id, op):
    view = storage.trial(trial_id).user_attrs
    storage.discard(trial_id)
    with pytest.raises(TrialDiscarded, match="Trial discarded"):
        op(view)


@pytest.mark.parametrize("op", [c[1] for c in LIVE_FAILURES], ids=[c[0] for c in LIVE_FAILURES])
def test_live_view_on_poisoned_storage(storage, trial_id, op):
    view = storage.trial(trial_id).user_attrs
    storage.poison()
    with pytest.raises(RuntimeError) as info:
        op(view)
    assert str(info.value) == ('Failed to acquire the storage guard: "poisoned lock: another task failed inside"')


def test_view_class_is_not_constructible():
    with pytest.raises(TypeError):
        AttrsDictView()


# ---- Python attribute dictionaries into core maps (read through a trial-like object) ----


class TrialLike:
    id, number, state, values = 1, 0, TrialState.FAIL, None
    internal_params, distributions = {}, {}

    def __init__(self, user_attrs, system_attrs=None):
        self.user_attrs = user_attrs
        self.system_attrs = {} if system_attrs is None else system_attrs


class Items:
    def __init__(self, result):
        self.result = result

    def items(self):
        return self.result


CONVERSIONS = [
    ("dict", {"a": "1"}, {"a": "1"}),
    ("empty_dict", {}, {}),
    ("items_pairs_later_wins", Items([("a", "1"), ("a", "2")]), {"a": "2"}),
    ("attrs_view", owned(user={"v": "w"}).user_attrs, {"v": "w"}),
]


@pytest.mark.parametrize("attrs, expected", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_attribute_conversion(attrs, expected):
    trial, _ = testing.read_trial(TrialLike(attrs), 0)
    assert trial.user_attrs.to_dict() == expected


CONVERSION_ERRORS = [
    ("int_value", {"a": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ("list_has_no_items", [("a", "1")], AttributeError, None),
    ("none_has_no_items", None, AttributeError, None),
    ("three_tuple", Items([("a", "1", "x")]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("items_text", Items("ab"), TypeError, "Can't extract `str` to `Vec`"),
    ("items_view", Items({"a": "1"}.items()), TypeError, "'dict_items' object is not an instance of 'Sequence'"),
    ("items_not_tuple", Items([["a", "1"]]), TypeError, "'list' object is not an instance of 'tuple'"),
]


@pytest.mark.parametrize("attrs, cls, text", [c[1:] for c in CONVERSION_ERRORS], ids=[c[0] for c in CONVERSION_ERRORS])
def test_attribute_conversion_errors(attrs, cls, text):
    with pytest.raises(cls) as info:
        testing.read_trial(TrialLike(attrs), 0)
    if text is not None:
        assert str(info.value) == text


# ---- Lookups of names never stored keep no memory ----


def stored_trial(study):
    trial = study.ask()
    trial.set_user_attr("kept", "1")
    study.tell(trial.number, 1.0)
    return study.trials[0]


LOOKUPS = [
    ("user_view_get", lambda study, name: stored_trial(study).user_attrs.get(name), None),
    ("system_view_get", lambda study, name: stored_trial(study).system_attrs.get(name), None),
    ("view_contains", lambda study, name: name in stored_trial(study).user_attrs, False),
    ("view_getitem", lambda study, name: stored_trial(study).user_attrs[name], KeyError),
    ("persisted_trial_get_user_attr", lambda study, name: stored_trial(study).get_user_attr(name), None),
    ("study_get_user_attr", lambda study, name: study.get_user_attr(name), None),
]


@needs_hooks
@pytest.mark.parametrize("lookup, result", [c[1:] for c in LOOKUPS], ids=[c[0] for c in LOOKUPS])
def test_lookup_of_a_name_never_stored_interns_nothing(lookup, result):
    study = create_study()
    name = f"never stored {uuid.uuid4()}"
    if result is KeyError:
        with pytest.raises(KeyError):
            lookup(study, name)
    else:
        assert lookup(study, name) == result
    assert not testing.is_interned(name)
