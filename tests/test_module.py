import ctypes
import shutil
import subprocess

import corvane
import corvane._corvane as native
import pytest

REGISTERED = [
    "AttrsDictView",
    "Trial",
    "PersistedTrial",
    "TrialState",
    "create_trial",
    "create_study",
    "load_study",
    "copy_study",
    "Study",
    "StudyDirection",
    "PersistedStudy",
    "Distribution",
    "InMemoryStorage",
    "CachedStorage",
    "JournalFileStorage",
    "SQLite3Storage",
    "ToNativeStorage",
    "TPESampler",
    "NSGAIISampler",
    "SamplerContext",
    "CmaEsSampler",
    "RandomSampler",
    "get_param_importances",
    "PedAnovaImportanceEvaluator",
    "DirectoryTrialQueue",
    "InMemoryTrialQueue",
    "SQLite3TrialQueue",
]


def test_all_lists_registered_names_in_table_order():
    assert native.__all__ == REGISTERED
    assert corvane.__all__ == REGISTERED + ["InternalError"]
    for name in REGISTERED:
        assert getattr(corvane, name) is getattr(native, name)


@pytest.mark.parametrize(
    "name, module, qualname",
    [
        ("Trial", "corvane", "Trial"),
        ("Study", "corvane", "Study"),
        ("PersistedTrial", "corvane", "PersistedTrial"),
        ("TrialState", "corvane", "TrialState"),
        ("StudyDirection", "corvane", "StudyDirection"),
        ("PersistedStudy", "corvane", "PersistedStudy"),
        ("Distribution", "corvane", "Distribution"),
        ("InMemoryStorage", "corvane", "InMemoryStorage"),
        ("CachedStorage", "corvane", "CachedStorage"),
        ("ToNativeStorage", "corvane", "ToNativeStorage"),
        ("TPESampler", "corvane", "TPESampler"),
        ("NSGAIISampler", "corvane", "NSGAIISampler"),
        ("SamplerContext", "corvane", "SamplerContext"),
        ("RandomSampler", "corvane", "RandomSampler"),
        ("PedAnovaImportanceEvaluator", "corvane.importance", "PedAnovaImportanceEvaluator"),
        ("InMemoryTrialQueue", "corvane", "InMemoryTrialQueue"),
        ("AttrsDictView", "builtins", "AttrsDictView"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_class_module_qualifiers(name, module, qualname):
    cls = getattr(native, name)
    assert cls.__module__ == module
    assert cls.__qualname__ == qualname


def test_attrs_dict_view_type_name_has_no_module_part():
    assert repr(native.AttrsDictView) == "<class 'AttrsDictView'>"


@pytest.mark.parametrize(
    "name", ["create_trial", "create_study", "load_study", "copy_study", "get_param_importances"], ids=str
)
def test_functions_are_bound_to_the_module(name):
    function = getattr(native, name)
    assert function.__self__ is native
    assert function.__module__ == "corvane._corvane"
    assert function.__name__ == name


@pytest.mark.parametrize("cls", ["AttrsDictView", "Trial", "TrialState", "StudyDirection", "Distribution"], ids=str)
def test_classes_that_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(native, cls)()


@pytest.mark.parametrize(
    "name",
    [
        "TrialPruned",
        "DuplicatedStudyError",
        "TrialDiscarded",
        "UpdateFinishedTrialError",
        "StorageInternalError",
        "InternalError",
        "ToPythonStorage",
    ],
    ids=str,
)
def test_no_exception_class_or_unregistered_class_on_the_module(name):
    assert not hasattr(native, name)


def test_module_doc_and_name():
    assert native.__name__ == "corvane._corvane"
    assert native.__doc__ == "A Python module, implemented in C++."
    assert len(native.__doc__) == 36
    assert native.__file__.endswith("_corvane.cpython-311-x86_64-linux-gnu.so")


class ExportSlot(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint16), ("flags", ctypes.c_uint16), ("value", ctypes.c_void_p)]


class AbiInfo(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint8),
        ("minor", ctypes.c_uint8),
        ("flags", ctypes.c_uint16),
        ("build_version", ctypes.c_uint32),
        ("abi_version", ctypes.c_uint32),
    ]


def read_export_table():
    lib = ctypes.CDLL(native.__file__)
    entry = lib.PyModExport__corvane
    entry.restype = ctypes.c_void_p
    address = entry()
    return address, [ExportSlot.from_address(address + i * ctypes.sizeof(ExportSlot)) for i in range(6)]


def test_export_table_layout():
    address, slots = read_export_table()
    assert [(s.id, s.flags) for s in slots] == [(85, 0), (109, 2), (87, 4), (100, 2), (101, 2), (0, 0)]
    assert slots[0].value
    abi = AbiInfo.from_address(slots[1].value)
    assert (abi.major, abi.minor, abi.flags, abi.build_version, abi.abi_version) == (1, 0, 7, 0, 0)
    assert slots[2].value == 1
    assert ctypes.string_at(slots[3].value) == b"_corvane"
    assert ctypes.string_at(slots[4].value) == native.__doc__.encode()
    assert slots[5].value is None


def test_export_entry_returns_the_same_table_every_time():
    first, slots = read_export_table()
    before = [(s.id, s.flags, s.value) for s in slots]
    second, slots = read_export_table()
    assert first == second
    assert [(s.id, s.flags, s.value) for s in slots] == before


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_module_file_exports_only_its_entry_points():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    # The test build adds the entry point of the test hooks.
    assert exported - {"PyInit__corvane_testing"} == {"PyInit__corvane", "PyModExport__corvane"}


SIGNATURES = [
    (
        "PersistedTrial",
        native.PersistedTrial,
        "(*, trial_id, study_id, number, state, value=None, values=None, params=None, distributions=None, "
        "user_attrs=None, system_attrs=None, intermediate_values=None, datetime_start=None, datetime_complete=None)",
    ),
    ("PersistedStudy", native.PersistedStudy, "(id, name, directions, user_attrs=None, system_attrs=None)"),
    ("Distribution.float", native.Distribution.float, "($cls, low, high, log=False, step=None)"),
    ("Distribution.int", native.Distribution.int, "($cls, low, high, log=False, step=1)"),
    ("Distribution.categorical", native.Distribution.categorical, "($cls, choices)"),
    ("AttrsDictView.get", native.AttrsDictView.get, "($self, key, default=None)"),
    (
        "PersistedTrial.get_user_attr",
        native.PersistedTrial.get_user_attr,
        "($self, key, *, decoder=None, default=None)",
    ),
]


@pytest.mark.parametrize("obj, signature", [c[1:] for c in SIGNATURES], ids=[c[0] for c in SIGNATURES])
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature
