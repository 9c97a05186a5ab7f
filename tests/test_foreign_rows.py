"""Rows and lines that another program wrote into a shared SQLite or journal file and that cannot be read
as they are: a categorical size far beyond any choice list, a study without directions, trial numbers that
would hide a trial, texts that name no state or direction, timestamps that are no timestamps, a study
deleted and made again under its name. The reader gets a clear error naming what is wrong where, never a
crash, a memory blow-up or a row silently hidden, and the other studies of the file stay usable."""

import json
import os
import re
import sys

import pytest
from child_processes import run_child
from corvane import (
    InMemoryStorage,
    JournalFileStorage,
    RandomSampler,
    SQLite3Storage,
    Study,
    StudyDirection,
    TrialState,
    copy_study,
    create_study,
    load_study,
)
from corvane.exceptions import StorageInternalError
from foreign_files import append_lines, run_sql, stored_study

MIN = StudyDirection.MINIMIZE
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
HUGE = {"name": "CategoricalDistribution", "attributes": {"size": 4294967295}}


# ---- A categorical size far beyond any real choice list ----

# Run in a child process with its address space capped, so that allocating for a count read from the file
# makes the test fail with MemoryError instead of exhausting the machine. Showing a distribution builds its
# choices, so a counted size would be allocated there.
HUGE_SIZE_CHILD = """
import resource, sys
import corvane
kind, path, study_id = sys.argv[1], sys.argv[2], int(sys.argv[3])
storage = corvane.SQLite3Storage(path) if kind == "sqlite3" else corvane.JournalFileStorage(path)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 512 * 2**20, resource.RLIM_INFINITY))
try:
    trials = storage.get_trials(study_id)
    shown = [str(t.distributions) for t in trials]
    print([sorted(t.distributions) for t in trials])
except Exception as e:
    print(type(e).__name__, e)
other = corvane.load_study("other", storage)
print(len(other.trials), sorted(other.trials[0].distributions))
"""


def huge_size_in_sqlite(tmp_path):
    path = str(tmp_path / "s.db")
    storage = SQLite3Storage(path)
    study_id = stored_study(storage, "s", 1)
    stored_study(storage, "other", 2)
    run_sql(
        path,
        f"UPDATE trial_params SET distribution_json = '{json.dumps(HUGE)}' "
        f"WHERE param_name = 'c' AND trial_id IN (SELECT trial_id FROM trials WHERE study_id = {study_id})",
    )
    return "sqlite3", path, study_id


def huge_size_in_journal(tmp_path):
    path = str(tmp_path / "j.log")
    storage = JournalFileStorage(path)
    study_id = stored_study(storage, "s", 1)
    stored_study(storage, "other", 2)
    trial_id = storage.create_new_trial(study_id).id
    append_lines(
        path,
        {"op_code": 5, "trial_id": trial_id, "param_name": "c", "param_value_internal": 0, "distribution": HUGE},
        {"op_code": 4, "study_id": study_id, "params": {"c": "0"}, "distributions": {"c": HUGE}},
    )
    return "journal", path, study_id


HUGE_SIZES = [
    (
        "sqlite3",
        huge_size_in_sqlite,
        "StorageInternalError storage internal error: JSON serialization failed: "
        "'size' 4294967295 of parameter 'c' is above the limit of 1048576 choices",
    ),
    # The journal leaves out a record that it cannot apply, whoever wrote it: the running trial gets no c,
    # and the trial that the second record would create is not there.
    ("journal", huge_size_in_journal, "[['c', 'x'], []]"),
]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer cannot run with a limited address space")
@pytest.mark.parametrize("make, read", [c[1:] for c in HUGE_SIZES], ids=[c[0] for c in HUGE_SIZES])
def test_huge_categorical_size_is_refused_naming_the_parameter(tmp_path, make, read):
    kind, path, study_id = make(tmp_path)
    done = run_child([sys.executable, "-c", HUGE_SIZE_CHILD, kind, path, str(study_id)], capture_output=True, text=True)
    assert done.stdout.splitlines() == [read, "2 ['c', 'x']"], done.stderr


# ---- A study stored without directions ----


def bare_in_memory(tmp_path):
    storage = InMemoryStorage()
    stored_study(storage, "kept", 1)
    storage.create_new_study("bare", [])
    return storage


def bare_in_sqlite(tmp_path):
    path = str(tmp_path / "s.db")
    storage = SQLite3Storage(path)
    stored_study(storage, "kept", 1)
    storage.create_new_study("bare", [MIN])
    run_sql(
        path, "DELETE FROM study_directions WHERE study_id = (SELECT study_id FROM studies WHERE study_name = 'bare')"
    )
    return SQLite3Storage(path)


def bare_in_journal(tmp_path):
    path = str(tmp_path / "j.log")
    stored_study(JournalFileStorage(path), "kept", 1)
    append_lines(path, {"op_code": 0, "study_name": "bare", "directions": []})
    return JournalFileStorage(path)


def study_id_of(storage, name):
    return next(s.id for s in storage.get_studies() if s.name == name)


BARE_STORAGES = [("in_memory", bare_in_memory), ("sqlite3", bare_in_sqlite), ("journal", bare_in_journal)]
USES = [
    ("load_study", lambda storage: load_study("bare", storage)),
    ("create_study_loading", lambda storage: create_study(study_name="bare", storage=storage, load_if_exists=True)),
    (
        "copy_study",
        lambda storage: copy_study(from_study_name="bare", from_storage=storage, to_storage=InMemoryStorage()),
    ),
    ("study_handle", lambda storage: Study(study_id_of(storage, "bare"), "bare", [], storage, RandomSampler())),
]


@pytest.mark.parametrize("use", [c[1] for c in USES], ids=[c[0] for c in USES])
@pytest.mark.parametrize("make", [c[1] for c in BARE_STORAGES], ids=[c[0] for c in BARE_STORAGES])
def test_study_without_directions_is_refused_for_use(tmp_path, make, use):
    storage = make(tmp_path)
    with pytest.raises(
        StorageInternalError,
        match="^storage internal error: Study bare has no directions; a study needs at least one to be used$",
    ):
        use(storage)
    assert [s.name for s in storage.get_studies()] == ["kept", "bare"]
    kept = load_study("kept", storage, sampler=RandomSampler(seed=2))
    kept.optimize(lambda t: t.suggest_float("x", 0, 1), 1)
    assert [t.state for t in kept.trials] == [TrialState.COMPLETE] * 2


# ---- Trial numbers in SQLite rows ----

NUMBERS = [
    # (id, the number given to trial 2 of three, the reader's error with "{}" for the study id)
    ("duplicate", "0", "Trial number 0 of study 's' (study_id={}) is held by two trials: trial_id=1 and trial_id=2"),
    (
        "null",
        "NULL",
        "Invalid trial number NULL in study 's' (study_id={}, trial_id=2): expected an integer from 0 to 4294967295",
    ),
    (
        "negative",
        "-1",
        "Invalid trial number -1 in study 's' (study_id={}, trial_id=2): expected an integer from 0 to 4294967295",
    ),
    (
        "beyond_the_count",
        "1000000",
        "Invalid trial number 1000000 in study 's' (study_id={}): the study has 3 trials, numbered from 0",
    ),
]


@pytest.mark.parametrize("number, error", [c[1:] for c in NUMBERS], ids=[c[0] for c in NUMBERS])
def test_sqlite_trial_numbers_that_would_hide_a_trial_are_refused(tmp_path, number, error):
    path = str(tmp_path / "s.db")
    study_id = stored_study(SQLite3Storage(path), "s", 3)
    stored_study(SQLite3Storage(path), "other", 1)
    run_sql(path, f"UPDATE trials SET number = {number} WHERE trial_id = 2")
    storage = SQLite3Storage(path)
    with pytest.raises(StorageInternalError, match=f"^storage internal error: {re.escape(error.format(study_id))}$"):
        storage.get_trials(study_id)
    with pytest.raises(
        RuntimeError, match=f"^Failed to get trials: StorageError: {re.escape(error.format(study_id))}$"
    ):
        load_study("s", storage).trials
    assert len(load_study("other", storage).trials) == 1


# ---- State and direction texts in SQLite rows ----

NAMING_TEXTS = [
    # (id, the statement, the call that reads it, the error with "{}" for the study id)
    (
        "state",
        "UPDATE trials SET state = 'BOGUS' WHERE trial_id = 2",
        lambda storage, study_id: storage.get_trials(study_id),
        "Invalid text \"BOGUS\" in column trials.state of study 's' (study_id={}, trial_id=2): expected RUNNING, "
        "COMPLETE, PRUNED, WAITING or FAIL",
    ),
    (
        "direction",
        "UPDATE study_directions SET direction = 'SIDEWAYS'",
        lambda storage, study_id: storage.get_study(study_id),
        "Invalid text \"SIDEWAYS\" in column study_directions.direction of study 's' (study_id={}): expected "
        "MINIMIZE or MAXIMIZE",
    ),
]


@pytest.mark.parametrize("statement, read, error", [c[1:] for c in NAMING_TEXTS], ids=[c[0] for c in NAMING_TEXTS])
def test_sqlite_texts_that_name_no_state_or_direction_are_named_in_the_error(tmp_path, statement, read, error):
    path = str(tmp_path / "s.db")
    study_id = stored_study(SQLite3Storage(path), "s", 2)
    run_sql(path, statement)
    with pytest.raises(StorageInternalError, match=f"^storage internal error: {re.escape(error.format(study_id))}$"):
        read(SQLite3Storage(path), study_id)


# ---- A study deleted and made again under its name while a storage holds what it read ----


def foreign_study(path, choices, value, start):
    """Study "s" as another program writes it, the labels only in the parameters' documents: two complete
    trials and a running one, each with the categorical parameter "c" at choice 0."""
    document = json.dumps({"name": "CategoricalDistribution", "attributes": {"choices": choices}})
    statements = [
        "INSERT INTO studies (study_name) VALUES ('s')",
        "INSERT INTO study_directions (direction, study_id, objective) "
        "SELECT 'MINIMIZE', study_id, 0 FROM studies WHERE study_name = 's'",
    ]
    for number, state in enumerate(["COMPLETE", "COMPLETE", "RUNNING"]):
        end = f"'{start}.00000{number}'" if state == "COMPLETE" else "NULL"
        statements += [
            "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) SELECT "
            f"{number}, study_id, '{state}', '{start}.00000{number}', {end} FROM studies WHERE study_name = 's'",
            "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) "
            f"SELECT MAX(trial_id), 'c', 0, '{document}' FROM trials",
        ]
        if state == "COMPLETE":
            statements.append(
                "INSERT INTO trial_values (trial_id, objective, value, value_type) "
                f"SELECT MAX(trial_id), 0, {value}, 'FINITE' FROM trials"
            )
    run_sql(path, *statements)


def delete_foreign_study(path):
    trials = "(SELECT trial_id FROM trials WHERE study_id = (SELECT study_id FROM studies WHERE study_name = 's'))"
    run_sql(
        path,
        f"DELETE FROM trial_values WHERE trial_id IN {trials}",
        f"DELETE FROM trial_params WHERE trial_id IN {trials}",
        "DELETE FROM trials WHERE study_id = (SELECT study_id FROM studies WHERE study_name = 's')",
        "DELETE FROM study_directions WHERE study_id = (SELECT study_id FROM studies WHERE study_name = 's')",
        "DELETE FROM studies WHERE study_name = 's'",
    )


MADE_AGAIN_CHILD = """
import sys, corvane
storage = corvane.SQLite3Storage(sys.argv[1])
storage.delete_study(corvane.load_study(study_name="s", storage=storage)._study_id)
study = corvane.create_study(study_name="s", storage=storage)
for _ in range(2):
    trial = study.ask()
    trial.suggest_categorical("c", ["x", "y", "z"])
    study.tell(trial.number, 2.0)
study.ask().suggest_categorical("c", ["x", "y", "z"])
"""


def made_again_by_another_program(path):
    delete_foreign_study(path)
    foreign_study(path, ["x", "y", "z"], 2.0, "2026-01-01 11:00:00")


def made_again_by_another_process(path):
    run_child([sys.executable, "-c", MADE_AGAIN_CHILD, path], check=True)


@pytest.mark.parametrize(
    "make_again",
    [made_again_by_another_program, made_again_by_another_process],
    ids=["another_program", "another_process"],
)
def test_sqlite_study_made_again_under_its_name_is_read_as_new(tmp_path, make_again):
    """SQLite hands the deleted study's ids out again, to the study and to its trials."""
    path = str(tmp_path / "s.db")
    storage = SQLite3Storage(path)
    foreign_study(path, ["a", "b", "z"], 1.0, "2026-01-01 10:00:00")
    before = load_study("s", storage)
    assert [(t.params, t.value) for t in before.trials] == [({"c": "a"}, 1.0)] * 2 + [({"c": "a"}, None)]
    make_again(path)
    again = load_study("s", storage)
    assert again._study_id == before._study_id
    assert [t._trial_id for t in again.trials] == [t._trial_id for t in before.trials]
    shown = [(t.params, t.value, t.datetime_start) for t in load_study("s", SQLite3Storage(path)).trials]
    assert [(t.params, t.value, t.datetime_start) for t in again.trials] == shown
    assert [t.distributions["c"].to_dict()["choices"] for t in again.trials] == [["x", "y", "z"]] * 3
    assert storage.get_study(again._study_id).system_attrs["category_labels:c:0"] == "s:x"


# ---- Timestamps that are no timestamps ----


def garbage_start_in_sqlite(tmp_path):
    path = str(tmp_path / "s.db")
    study_id = stored_study(SQLite3Storage(path), "s", 1)
    run_sql(path, "UPDATE trials SET datetime_start = 'garbage' WHERE trial_id = 1")
    return SQLite3Storage(path).get_trials(study_id)[0]


def garbage_end_in_journal(tmp_path):
    path = str(tmp_path / "j.log")
    study_id = stored_study(JournalFileStorage(path), "s", 1)
    append_lines(path, {"op_code": 4, "study_id": study_id, "state": 3, "datetime_complete": "garbage"})
    return JournalFileStorage(path).get_trials(study_id)[1]


def year_one_in_sqlite(tmp_path):
    path = str(tmp_path / "s.db")
    study_id = stored_study(SQLite3Storage(path), "s", 1)
    run_sql(path, "UPDATE trials SET datetime_start = '0001-01-01 00:00:00.000000' WHERE trial_id = 1")
    return SQLite3Storage(path).get_trials(study_id)[0]


DATETIMES = [
    # (id, the trial read, the field, the start of the error after the prefix)
    (
        "sqlite3_start",
        garbage_start_in_sqlite,
        "datetime_start",
        '"garbage" in datetime_start of trial 0 (trial_id=1): ValueError: ',
    ),
    (
        "journal_complete",
        garbage_end_in_journal,
        "datetime_complete",
        '"garbage" in datetime_complete of trial 1 (trial_id=1): ValueError: ',
    ),
    # Parsed, but before the first representable local time west of UTC.
    (
        "year_one_west_of_utc",
        year_one_in_sqlite,
        "datetime_start",
        '"0001-01-01 00:00:00.000000" in datetime_start of trial 0 (trial_id=1): OverflowError: ',
    ),
]


@pytest.mark.parametrize("read, field, error", [c[1:] for c in DATETIMES], ids=[c[0] for c in DATETIMES])
def test_unreadable_timestamp_names_the_trial_and_the_field(tmp_path, local_tz, read, field, error):
    local_tz("America/New_York")
    trial = read(tmp_path)
    with pytest.raises(ValueError, match="^" + re.escape("Failed to parse datetime " + error)):
        getattr(trial, field)
