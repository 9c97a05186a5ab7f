"""The storage classes themselves: their constructors, what they accept, and what studies make of them."""

import sqlite3
import weakref

import pytest
from corvane import (
    DirectoryTrialQueue,
    Distribution,
    InMemoryStorage,
    JournalFileStorage,
    RandomSampler,
    SamplerContext,
    SQLite3Storage,
    SQLite3TrialQueue,
    StudyDirection,
    create_study,
    load_study,
)

DISCARD_COLUMN_MESSAGE = (
    "apply_discard requires the Corvane-specific `discarded_at` column on the trials table. Open the database "
    "with create_database enabled to add it."
)


def make_sqlite(tmp_path):
    return SQLite3Storage(str(tmp_path / "s.db"))


def make_journal(tmp_path):
    return JournalFileStorage(str(tmp_path / "j.log"))


FILE_STORAGES = [("sqlite3", make_sqlite), ("journal", make_journal)]
FILE_STORAGE_IDS = [k[0] for k in FILE_STORAGES]
FILE_STORAGE_MAKERS = [k[1] for k in FILE_STORAGES]


def table_names(path):
    with sqlite3.connect(path) as db:
        return {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def trials_columns(path):
    with sqlite3.connect(path) as db:
        return {row[1] for row in db.execute("PRAGMA table_info(trials)")}


def test_in_memory_flag():
    assert not InMemoryStorage().may_omit_trials()
    assert InMemoryStorage(apply_discard=True).may_omit_trials()


def test_sqlite_on_a_new_path_creates_the_whole_schema(tmp_path):
    path = str(tmp_path / "new.db")
    storage = SQLite3Storage(path)
    assert storage.get_studies() == []
    assert {"studies", "study_directions", "trials", "trial_params", "version_info"} <= table_names(path)
    assert "discarded_at" in trials_columns(path)
    assert not storage.may_omit_trials()


def test_sqlite_apply_discard_needs_the_column_which_the_setup_adds(tmp_path):
    path = str(tmp_path / "plain.db")
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE other (x)")
    with pytest.raises(RuntimeError) as info:
        SQLite3Storage(path, create_database=False, apply_discard=True)
    assert str(info.value).startswith("StorageError: " + DISCARD_COLUMN_MESSAGE + " (at ")
    assert "discarded_at" not in trials_columns(path)
    assert SQLite3Storage(path, create_database=True, apply_discard=True).may_omit_trials()
    assert "discarded_at" in trials_columns(path)


def test_sqlite_without_setup_opens_any_database_and_fails_later(tmp_path):
    path = str(tmp_path / "plain.db")
    storage = SQLite3Storage(path, create_database=False)
    assert table_names(path) == set()
    with pytest.raises(
        RuntimeError, match="^Failed to get studies: StorageError: Database query failed: no such table: studies$"
    ):
        storage.get_studies()


SQLITE_CONSTRUCTOR_FAILURES = [
    # (setup SQL or None for a path in a missing directory, expected beginning of the message)
    ("missing_directory", None, "Failed to open the SQLite3 file: StorageError: Failed to open "),
    ("trials_without_its_columns", "CREATE TABLE trials (x)", "Failed to create the database: StorageError: "),
]


@pytest.mark.parametrize(
    "setup, start", [c[1:] for c in SQLITE_CONSTRUCTOR_FAILURES], ids=[c[0] for c in SQLITE_CONSTRUCTOR_FAILURES]
)
def test_sqlite_constructor_failures_name_their_step(tmp_path, setup, start):
    path = str(tmp_path / ("x.db" if setup else "missing/x.db"))
    if setup:
        with sqlite3.connect(path) as db:
            db.execute(setup)
    with pytest.raises(RuntimeError) as info:
        SQLite3Storage(path)
    assert str(info.value).startswith(start)
    assert info.value.__cause__ is None


def test_journal_creates_a_missing_file_and_leaves_an_existing_one_alone(tmp_path):
    path = tmp_path / "j.log"
    assert JournalFileStorage(str(path)).get_studies() == []
    assert path.read_bytes() == b""
    # A journal another storage wrote is read, not rewritten, by a new object.
    JournalFileStorage(str(path)).create_new_study("s", [StudyDirection.MINIMIZE])
    before = (path.read_bytes(), path.stat().st_mtime_ns)
    assert [s.name for s in JournalFileStorage(str(path)).get_studies()] == ["s"]
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before


JOURNAL_CONSTRUCTOR_FAILURES = [
    ("missing_directory", "missing/j.log", None, "Failed to create journal file: StorageError: ", None),
    ("undecodable_line", "j.log", b"not json\n{}\n", "Failed to create journal storage: StorageError: ", None),
    # The error text quotes what it read; bytes that are no UTF-8 are shown escaped. (A last line that
    # does not parse is a write cut short and is left out, so the bad line comes before another.)
    (
        "name_not_utf8",
        "j.log",
        b'{"op_code":0,"worker_id":"w","study_name":"s\xff","directions":[0]}\n{}\n',
        "Failed to create journal storage: StorageError: ",
        "\\xff",
    ),
]


@pytest.mark.parametrize(
    "name, content, start, shows",
    [c[1:] for c in JOURNAL_CONSTRUCTOR_FAILURES],
    ids=[c[0] for c in JOURNAL_CONSTRUCTOR_FAILURES],
)
def test_journal_constructor_failures_name_their_step(tmp_path, name, content, start, shows):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        JournalFileStorage(str(path))
    assert str(info.value).startswith(start)
    if shows is not None:
        assert shows in str(info.value)
    if content is None:
        assert "(os error 2)" in str(info.value)
    else:
        assert path.read_bytes() == content


PATH_ARGUMENTS = [
    ("sqlite_path_object", lambda p: SQLite3Storage(p / "s.db"), "file_path"),
    ("journal_path_object", lambda p: JournalFileStorage(p / "j.log"), "file_path"),
    ("sqlite_bytes", lambda p: SQLite3Storage(b"s.db"), "file_path"),
    ("sqlite_flag_int", lambda p: SQLite3Storage(str(p / "s.db"), create_database=1), "create_database"),
    ("journal_flag_positional", lambda p: JournalFileStorage(str(p / "j.log"), True), None),
    ("sqlite_no_path", lambda p: SQLite3Storage(), None),
]


@pytest.mark.parametrize("call, name", [c[1:] for c in PATH_ARGUMENTS], ids=[c[0] for c in PATH_ARGUMENTS])
def test_constructor_arguments(tmp_path, call, name):
    with pytest.raises(TypeError) as info:
        call(tmp_path)
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{name}'"] if name else None)
    assert not (tmp_path / "s.db").exists() and not (tmp_path / "j.log").exists()


NUL_PATHS = [
    # (class, the error: type, beginning of the text, note). The SQLite classes keep their open error.
    ("journal", JournalFileStorage, ValueError, "embedded null byte", "while processing 'file_path'"),
    ("directory_queue", DirectoryTrialQueue, ValueError, "embedded null byte", "while processing 'base_dir'"),
    ("sqlite3", SQLite3Storage, RuntimeError, "Failed to open the SQLite3 file: StorageError: Failed to open ", None),
    (
        "sqlite3_queue",
        lambda path: SQLite3TrialQueue(path, "ns"),
        RuntimeError,
        "Failed to create SQLite3TrialQueue: Failed to open SQLite database: the path contains a NUL byte",
        None,
    ),
]


# The system would end the path at the NUL character and use another file, or wait for ever on a lock
# link that names it.
@pytest.mark.parametrize("make, error, start, note", [c[1:] for c in NUL_PATHS], ids=[c[0] for c in NUL_PATHS])
def test_a_path_with_a_nul_character_is_refused_before_anything_is_made(tmp_path, make, error, start, note):
    with pytest.raises(error) as info:
        make(str(tmp_path / "a\0b"))
    assert str(info.value).startswith(start)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "cls, signature",
    [
        (InMemoryStorage, "(*, apply_discard=False)"),
        (SQLite3Storage, "(file_path, *, create_database=True, apply_discard=False)"),
        (JournalFileStorage, "(file_path, *, apply_discard=False)"),
    ],
    ids=["in_memory", "sqlite3", "journal"],
)
def test_classes_are_sealed_records_of_one_handle(tmp_path, cls, signature):
    assert cls.__text_signature__ == signature
    assert (cls.__module__, cls.__base__) == ("corvane", object)
    assert cls.create_new_study.__text_signature__ == "($self, study_name, directions)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    storage = cls() if cls is InMemoryStorage else cls(str(tmp_path / "f"))
    with pytest.raises(AttributeError):
        storage.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(storage)


@pytest.mark.parametrize("make", FILE_STORAGE_MAKERS, ids=FILE_STORAGE_IDS)
def test_two_objects_on_one_file_meet_only_through_the_file(tmp_path, make):
    first, second = make(tmp_path), make(tmp_path)
    study = create_study(study_name="s", storage=first, sampler=RandomSampler(seed=1))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 3)
    loaded = load_study("s", second)
    assert [t.number for t in loaded.trials] == [0, 1, 2]
    assert loaded.trials[2].params == study.trials[2].params


@pytest.mark.parametrize("make", FILE_STORAGE_MAKERS, ids=FILE_STORAGE_IDS)
def test_a_first_categorical_suggestion_stores_its_choices(tmp_path, make):
    storage = make(tmp_path)
    study = create_study(storage=storage, sampler=RandomSampler(seed=0))
    study.optimize(lambda t: float(len(t.suggest_categorical("c", ["ab", "c"]))), 2)
    assert storage.get_category_labels(study._study_id, "c", 2) == ["ab", "c"]
    assert {t.params["c"] for t in load_study("default", make(tmp_path)).trials} <= {"ab", "c"}


@pytest.mark.parametrize(
    "make", [lambda p: InMemoryStorage()] + FILE_STORAGE_MAKERS, ids=["in_memory"] + FILE_STORAGE_IDS
)
def test_a_live_handle_on_a_trial_of_a_deleted_study_is_not_found(tmp_path, make):
    storage = make(tmp_path)
    study_id = storage.create_new_study("s", [StudyDirection.MINIMIZE]).id
    handle = storage.create_new_trial(study_id)
    storage.delete_study(study_id)
    with pytest.raises(KeyError, match="Trial not found"):
        handle.params
    with pytest.raises(KeyError, match="Trial not found"):
        storage.get_cached_trial(handle.id)


def test_a_journal_says_why_it_does_not_find_a_trial(tmp_path):
    """The KeyError's text is fixed; the journal's reason, for any trial it does not find and not only for a
    write refused to a superseded run, is its note."""
    journal = make_journal(tmp_path)
    journal.create_new_study("s", [StudyDirection.MINIMIZE])
    calls = {
        "Trial not found in storage: trial_id=99": lambda: journal.get_trial(99),
        "Trial not found during updatable check: trial_id=99": lambda: journal.set_trial_param(
            99, "x", Distribution.float(0, 1), 0.5
        ),
        "Trial not found during set_trial_attrs: trial_id=99": lambda: journal.set_trial_user_attrs(99, {"a": "b"}),
    }
    for note, call in calls.items():
        with pytest.raises(KeyError) as info:
            call()
        assert (info.value.args, info.value.__notes__) == (("Trial not found",), [note])


def test_sampler_methods_take_a_journal_storage_but_not_an_sqlite_one(tmp_path):
    journal = make_journal(tmp_path)
    study_id = journal.create_new_study("s", [StudyDirection.MINIMIZE]).id
    trial = journal.create_new_trial(study_id)
    ctx = SamplerContext(study_id=study_id, trial_number=0, trial_id=trial.id, directions=[StudyDirection.MINIMIZE])
    value = RandomSampler(seed=0).sample_independent(ctx, journal, "x", Distribution.float(0, 1))
    assert 0 <= value <= 1
    with pytest.raises(RuntimeError, match="^Invalid storage type"):
        RandomSampler(seed=0).sample_independent(ctx, make_sqlite(tmp_path), "x", Distribution.float(0, 1))
