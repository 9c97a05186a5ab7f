import types

import pytest
from conftest import testing
from corvane import PersistedStudy, StudyDirection

MIN, MAX = StudyDirection.MINIMIZE, StudyDirection.MAXIMIZE


def test_positional_arguments_and_empty_maps():
    s = PersistedStudy(0, "s", [MIN])
    assert (s.id, s.name, s.directions, s.user_attrs, s.system_attrs) == (0, "s", [MIN], {}, {})
    assert PersistedStudy(0, "s", [], None, None).user_attrs == {}
    assert PersistedStudy(id=1, name="", directions=[]).name == ""


CONSTRUCTOR_ERRORS = [
    ("id_negative", (-1, "s", []), OverflowError, "id"),
    ("id_too_large", (2**32, "s", []), OverflowError, "id"),
    ("id_text", ("1", "s", []), TypeError, "id"),
    ("name_bytes", (0, b"s", []), TypeError, "name"),
    ("directions_text", (0, "s", "minimize"), TypeError, "directions"),
    ("direction_text_in_list", (0, "s", ["minimize"]), TypeError, "directions"),
    ("user_attr_int", (0, "s", [], {"a": 1}), TypeError, "user_attrs"),
    ("system_attrs_list", (0, "s", [], None, []), TypeError, "system_attrs"),
]


@pytest.mark.parametrize("args, cls, name", [c[1:] for c in CONSTRUCTOR_ERRORS], ids=[c[0] for c in CONSTRUCTOR_ERRORS])
def test_constructor_errors_name_the_argument(args, cls, name):
    with pytest.raises(cls) as info:
        PersistedStudy(*args)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_largest_id_is_accepted():
    assert PersistedStudy(2**32 - 1, "s", []).id == 2**32 - 1


def test_reads_return_new_objects():
    s = PersistedStudy(0, "s", [MAX], {"a": "1"})
    first = s.user_attrs
    first["b"] = "2"
    assert s.user_attrs == {"a": "1"}
    assert s.user_attrs is not s.user_attrs
    assert s.directions[0] is MAX


SETTER_ERRORS = [
    ("id", -1, OverflowError),
    ("id", 2**32, OverflowError),
    ("id", "1", TypeError),
    ("name", 3, TypeError),
    ("directions", "minimize", TypeError),
    ("user_attrs", None, TypeError),
    ("system_attrs", {"a": 1}, TypeError),
]


@pytest.mark.parametrize("attr, value, cls", SETTER_ERRORS, ids=[f"{a}-{v!r}" for a, v, _ in SETTER_ERRORS])
def test_refused_assignment_keeps_the_field(attr, value, cls):
    s = PersistedStudy(5, "s", [MIN], {"k": "v"}, {"x": "y"})
    before = getattr(s, attr)
    with pytest.raises(cls) as info:
        setattr(s, attr, value)
    assert info.value.__notes__ == [f"while processing '{attr}'"]
    assert getattr(s, attr) == before


def test_assignment_and_deletion():
    s = PersistedStudy(0, "s", [])
    s.user_attrs = {"a": "b"}
    s.directions = [MAX]
    s.id = 9
    assert (s.user_attrs, s.directions[0], s.id) == ({"a": "b"}, MAX, 9)
    with pytest.raises(TypeError):
        del s.name


def test_text_forms():
    s = PersistedStudy(0, "s", [MIN])
    assert str(s) == "id=0 name=s user_attrs={} system_attrs={}"
    assert repr(s) == 'PersistedStudy("id=0 name=s user_attrs={} system_attrs={}")'
    t = PersistedStudy(3, "s", [], {"a": "1"})
    assert str(t) == 'id=3 name=s user_attrs={"a": "1"} system_attrs={}'
    assert repr(t) == 'PersistedStudy("id=3 name=s user_attrs={\\"a\\": \\"1\\"} system_attrs={}")'


def test_quote_in_name():
    s = PersistedStudy(0, 'a"b', [])
    assert str(s) == 'id=0 name=a"b user_attrs={} system_attrs={}'
    assert repr(s) == 'PersistedStudy("id=0 name=a\\"b user_attrs={} system_attrs={}")'


def test_records_compare_by_identity():
    assert PersistedStudy(0, "s", []) != PersistedStudy(0, "s", [])


# ---- study-like objects read by attribute name ----


def study_like(**overrides):
    fields = dict(id=4, name="n", directions=[MAX, MIN], user_attrs={"a": "u"}, system_attrs={"a": "s"})
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


def test_read_study_like_object():
    s = testing.read_study(study_like())
    assert (s.id, s.name, s.directions) == (4, "n", [MAX, MIN])
    assert (s.user_attrs, s.system_attrs) == ({"a": "u"}, {"a": "s"})
    again = testing.read_study(s)
    assert (again.id, again.user_attrs, again.system_attrs) == (4, {"a": "u"}, {"a": "s"})


READ_ERRORS = [
    (
        "mapping_proxy",
        dict(user_attrs=types.MappingProxyType({})),
        RuntimeError,
        "user_attrs and system_attrs must be a dict",
    ),
    ("list_attrs", dict(system_attrs=[]), RuntimeError, "user_attrs and system_attrs must be a dict"),
    ("id_too_large", dict(id=2**32), OverflowError, "number too large to fit in target type"),
    ("direction_text", dict(directions=["minimize"]), TypeError, "'str' object is not an instance of 'StudyDirection'"),
]


@pytest.mark.parametrize("overrides, cls, text", [c[1:] for c in READ_ERRORS], ids=[c[0] for c in READ_ERRORS])
def test_read_study_errors(overrides, cls, text):
    with pytest.raises(cls) as info:
        testing.read_study(study_like(**overrides))
    assert str(info.value) == text


def test_read_study_missing_attributes():
    o = study_like()
    del o.system_attrs
    with pytest.raises(AttributeError, match="system_attrs"):
        testing.read_study(o)
    o = study_like()
    del o.id
    with pytest.raises(AttributeError, match="'id'"):
        testing.read_study(o)
