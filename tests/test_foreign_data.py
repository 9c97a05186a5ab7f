"""Records the study did not make itself: what another program may write into a shared SQLite or journal
file, and trials added whole from elsewhere. The reader gets a clear error naming what is wrong where the
data cannot be used, never a crash, a memory blow-up or a row silently hidden; the samplers go on around
what they cannot use, and the other studies of the file stay usable. Files are written as another program
would: SQLite rows through Python's sqlite3 module, journal lines appended as text."""

import json
import math
import os
import re
import sqlite3
import subprocess
import sys

import corvane
import pytest
from corvane import (
    CmaEsSampler,
    Distribution,
    InMemoryStorage,
    JournalFileStorage,
    NSGAIISampler,
    RandomSampler,
    SQLite3Storage,
    Study,
    StudyDirection,
    TPESampler,
    TrialState,
    copy_study,
    create_study,
    create_trial,
    load_study,
)
from corvane.exceptions import StorageInternalError

RUNNING, FAIL = TrialState.RUNNING, TrialState.FAIL
MIN = StudyDirection.MINIMIZE
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
HUGE = {"name": "CategoricalDistribution", "attributes": {"size": 4294967295}}


def append_lines(path, *records):
    with open(path, "a") as f:
        for record in records:
            f.write(json.dumps({"worker_id": "another-program", **record}) + "\n")


def run_sql(path, *statements):
    db = sqlite3.connect(path)
    with db:
        for statement in statements:
            db.execute(statement)
    db.close()


def states(study):
    return [t.state for t in study.trials]


def stored_study(storage, name, n_trials):
    """A study of `n_trials` complete trials with a float x and a categorical c; its id."""
    study = create_study(study_name=name, storage=storage, sampler=RandomSampler(seed=1))
    study.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_categorical("c", ["a", "b"]).count("a"), n_trials)
    return study._study_id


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
    done = subprocess.run(
        [sys.executable, "-c", HUGE_SIZE_CHILD, kind, path, str(study_id)], capture_output=True, text=True, timeout=120
    )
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


# ---- NaN through the storage methods ----

NAN_WRITES = [
    (
        "objective_value",
        lambda s, trial_id: s.set_trial_state_values(trial_id, TrialState.COMPLETE, [math.nan]),
        ValueError,
        "Cannot store the value NaN of objective 0 of trial {}: an SQLite file cannot hold it",
    ),
    (
        "parameter",
        lambda s, trial_id: s.set_trial_param(trial_id, "x", Distribution.float(0, 1), math.nan),
        StorageInternalError,
        "storage internal error: Cannot store the value NaN of parameter 'x' of trial {}: "
        "an SQLite file cannot hold it",
    ),
]
STORAGES = [
    # (id, maker, whether its encoding holds NaN)
    ("in_memory", lambda tmp_path: InMemoryStorage(), True),
    ("journal", lambda tmp_path: JournalFileStorage(str(tmp_path / "j.log")), True),
    ("sqlite3", lambda tmp_path: SQLite3Storage(str(tmp_path / "s.db")), False),
]


@pytest.mark.parametrize("write, error, message", [c[1:] for c in NAN_WRITES], ids=[c[0] for c in NAN_WRITES])
@pytest.mark.parametrize("make, holds_nan", [c[1:] for c in STORAGES], ids=[c[0] for c in STORAGES])
def test_nan_is_stored_only_where_the_encoding_holds_it(tmp_path, make, holds_nan, write, error, message):
    storage = make(tmp_path)
    study_id = stored_study(storage, "s", 1)
    trial_id = storage.create_new_trial(study_id).id
    if holds_nan:
        write(storage, trial_id)
        trial = storage.get_trial(trial_id)
        assert math.isnan(trial.values[0] if trial.values else trial.params["x"])
        return
    with pytest.raises(error, match=f"^{re.escape(message.format(trial_id))}$"):
        write(storage, trial_id)
    # Nothing was written: the study reads, also for another process, and the trial still takes a value.
    assert [t.state for t in type(storage)(str(tmp_path / "s.db")).get_trials(study_id)] == [
        TrialState.COMPLETE,
        TrialState.RUNNING,
    ]
    storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [0.5])
    assert load_study("s", storage).trials[1].values == [0.5]


# ---- A NaN objective value that another program stored ----


def nan_value_in_journal(path, trial_id):
    append_lines(
        path,
        {
            "op_code": 6,
            "trial_id": trial_id,
            "state": 1,
            "values": ["NaN"],
            "datetime_complete": "2026-01-01T00:00:00.000000",
        },
    )


def nan_value_in_sqlite(path, trial_id):
    """Python's sqlite3 binds a NaN as NULL, as SQLite stores every NaN."""
    db = sqlite3.connect(path)
    with db:
        db.execute(f"UPDATE trials SET state = 'COMPLETE' WHERE trial_id = {trial_id}")
        db.execute(
            "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, 0, ?, 'FINITE')",
            (trial_id, math.nan),
        )
    db.close()


NAN_VALUES = [("journal", JournalFileStorage, nan_value_in_journal), ("sqlite3", SQLite3Storage, nan_value_in_sqlite)]


@pytest.mark.parametrize("direction", [MIN, StudyDirection.MAXIMIZE], ids=["minimize", "maximize"])
@pytest.mark.parametrize("make, write_nan", [c[1:] for c in NAN_VALUES], ids=[c[0] for c in NAN_VALUES])
def test_nan_value_stored_first_hides_no_best_trial(tmp_path, make, write_nan, direction):
    path = str(tmp_path / "shared")
    study = create_study(storage=make(path), sampler=RandomSampler(seed=1), direction=direction)
    first = study.ask()
    first.suggest_float("x", 0, 1)
    write_nan(path, first._trial_id)
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 4)
    reread = load_study(study.study_name, make(path))
    values = [t.values[0] for t in reread.trials]
    assert [t.state for t in reread.trials] == [TrialState.COMPLETE] * 5 and math.isnan(values[0])
    best = (min if direction == MIN else max)(range(1, 5), key=lambda n: values[n])
    assert reread.best_trial.number == best
    assert [t.number for t in reread.best_trials] == [best]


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
    subprocess.run([sys.executable, "-c", MADE_AGAIN_CHILD, path], check=True)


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


# ---- What another program writes into a trial of ours while it runs stops no study ----


def spoil_param_in_sqlite(path, trial, name, value, distribution=None):
    with sqlite3.connect(path) as db:
        db.execute(
            "UPDATE trial_params SET param_value = ?, distribution_json = coalesce(?, distribution_json) "
            "WHERE trial_id = ? AND param_name = ?",
            (value, distribution, trial._trial_id, name),
        )


def spoil_param_in_journal(path, trial, name, value, distribution=None):
    """Appends a parameter record for the trial, as another worker would write it."""
    with open(path) as f:
        ours = [r for r in map(json.loads, f) if r.get("trial_id") == trial._trial_id and r.get("param_name") == name]
    record = dict(ours[-1], worker_id="another-program", param_value_internal="NaN" if math.isnan(value) else value)
    if distribution is not None:
        record["distribution"] = distribution
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


def complete_in_sqlite(path, trial, values):
    """Python's sqlite3 binds a NaN value as NULL, as SQLite stores every NaN."""
    with sqlite3.connect(path) as db:
        db.execute(
            "UPDATE trials SET state = 'COMPLETE', datetime_complete = '2026-01-01 00:00:00.000000' WHERE trial_id = ?",
            (trial._trial_id,),
        )
        db.executemany(
            "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, ?, ?, 'FINITE')",
            [(trial._trial_id, k, v) for k, v in enumerate(values)],
        )


def complete_in_journal(path, trial, values):
    with open(path, "a") as f:
        f.write(
            json.dumps(
                {
                    "op_code": 6,
                    "worker_id": "another-program",
                    "trial_id": trial._trial_id,
                    "state": 1,
                    "values": ["NaN" if math.isnan(v) else v for v in values],
                    "datetime_complete": "2026-01-01T00:00:00.000000",
                }
            )
            + "\n"
        )


def constrain_in_sqlite(path, trial, name, text):
    with sqlite3.connect(path) as db:
        db.execute(
            "INSERT INTO trial_system_attributes (trial_id, key, value_json) VALUES (?, ?, ?)",
            (trial._trial_id, "constraints:" + name, text),
        )


def constrain_in_journal(path, trial, name, text):
    with open(path, "a") as f:
        f.write(
            json.dumps(
                {
                    "op_code": 9,
                    "worker_id": "another-program",
                    "trial_id": trial._trial_id,
                    "system_attr_str": {"constraints:" + name: text},
                }
            )
            + "\n"
        )


FILE_STORAGES = {
    # name: (opener, {what the other program writes: how})
    "sqlite3": (
        lambda path: corvane.SQLite3Storage(path),
        {"param": spoil_param_in_sqlite, "values": complete_in_sqlite, "constraint": constrain_in_sqlite},
    ),
    "journal": (
        lambda path: corvane.JournalFileStorage(path),
        {"param": spoil_param_in_journal, "values": complete_in_journal, "constraint": constrain_in_journal},
    ),
}
# What the other program writes into a trial of ours while it runs, and how the spoiled parameter reads back:
# as a value, or, where the value cannot be shown, as an error that names it and ends with the given text.
# SQLite holds a NaN as NULL, which reads back as NaN, and so does a text in place of a number.
BAD_RECORDS = [
    ("index_beyond_the_choices", "param", ("c", 7.0), "holds 7, "),
    ("nan_choice", "param", ("c", math.nan), "holds NaN, "),
    ("far_beyond_the_range", "param", ("x", 1e40), 1e40),
    ("just_beyond_the_range", "param", ("x", 5.0), 5.0),
    ("nan_parameter", "param", ("x", math.nan), math.nan),
    ("text_parameter", "param", ("x", "abc"), math.nan),
    # A value its own wider range holds, far outside the study's: no draw can be made near it.
    (
        "held_by_a_far_wider_range",
        "param",
        (
            "x",
            100.0,
            '{"name": "FloatDistribution", "attributes": {"low": 0.0, "high": 100.0, "log": false, "step": null}}',
        ),
        100.0,
    ),
    # The trial completed by the other program: (how many values more than the study's objectives, each value).
    ("another_number_of_values", "values", (1, -1.0), None),
    ("nan_values", "values", (0, math.nan), None),
    ("unreadable_constraint", "constraint", ("c", "abc"), None),
]
SQLITE_ONLY = {"text_parameter"}  # a journal record of that kind is left out whole
FOREIGN_SAMPLERS = {
    # name: (sampler, number of objectives); children of NSGA-II inherit every value they can
    "random": (lambda: RandomSampler(seed=1), 1),
    "tpe": (lambda: TPESampler(seed=1, n_startup_trials=3), 1),
    "tpe_multivariate": (lambda: TPESampler(seed=1, n_startup_trials=3, multivariate=True), 1),
    "tpe_two_objectives": (lambda: TPESampler(seed=1, n_startup_trials=3), 2),
    "nsga2": (lambda: NSGAIISampler(seed=1, population_size=4, mutation_prob=0.0), 1),
    "nsga2_two_objectives": (lambda: NSGAIISampler(seed=1, population_size=4, mutation_prob=0.0), 2),
    "cmaes": (lambda: CmaEsSampler(seed=1, popsize=4), 1),
}
FOREIGN_CASES = [
    (storage, bad)
    for storage in FILE_STORAGES
    for bad in BAD_RECORDS
    if storage == "sqlite3" or bad[0] not in SQLITE_ONLY
]


@pytest.mark.parametrize("sampler", list(FOREIGN_SAMPLERS))
@pytest.mark.parametrize("storage, bad", FOREIGN_CASES, ids=[f"{s}-{b[0]}" for s, b in FOREIGN_CASES])
def test_what_another_program_wrote_into_a_shared_file_stops_no_study(storage, bad, sampler, tmp_path):
    _, what, args, reads = bad
    open_storage, write = FILE_STORAGES[storage]
    make_sampler, n_objectives = FOREIGN_SAMPLERS[sampler]
    path = str(tmp_path / "shared")
    study = create_study(storage=open_storage(path), sampler=make_sampler(), directions=[MIN] * n_objectives)
    drawn = []

    def suggest(trial):
        x, c = trial.suggest_float("x", 0, 1), trial.suggest_categorical("c", ["a", "b"])
        drawn.append((trial.number, x, c))
        return x + (c == "b")

    def objective(trial):
        return [suggest(trial)] * n_objectives

    study.optimize(objective, 6)
    # The trial that the other program spoils is the best one, so that the samplers build on it.
    victim = study.ask()
    suggest(victim)
    if what == "values":
        extra, value = args
        write[what](path, victim, [value] * (n_objectives + extra))
    else:
        write[what](path, victim, *args)
        study.tell(victim.number, [-1.0] * n_objectives)
    study.optimize(objective, 12)

    assert states(study)[7:] == [TrialState.COMPLETE] * 12
    for number, x, c in drawn:
        assert 0 <= x <= 1 and c in ("a", "b"), (number, x, c)
    reread = load_study(study_name=study.study_name, storage=open_storage(path))
    assert RUNNING not in states(reread)
    stored = reread.trials[victim.number]
    if isinstance(reads, str):
        with pytest.raises(ValueError, match=re.escape(f"parameter '{args[0]}' of trial {victim.number} {reads}")):
            stored.params
    else:
        assert set(stored.params) == {"x", "c"}
        if reads is not None:
            got = stored.params[args[0]]
            assert got == reads or math.isnan(got) and math.isnan(reads)
    if what == "constraint":
        with pytest.raises(RuntimeError, match=re.escape(f"(constraint 'c' of trial {victim.number} holds \"abc\")")):
            stored.constraints
    for target in (None, lambda t: t.values[-1]):
        importances = corvane.importance.get_param_importances(reread, target=target)
        assert set(importances) == {"x", "c"} and all(math.isfinite(v) for v in importances.values())
    if n_objectives == 1:
        assert len(reread.best_trial.values) == 1
    else:
        assert all(len(t.values) == n_objectives for t in reread.best_trials)
    if what == "values":
        assert victim.number not in [t.number for t in reread.best_trials]


# ---- Foreign records: a trial added whole must read like the study's own ----


def tpe_study():
    study = create_study(sampler=TPESampler(seed=1, n_startup_trials=2))
    study.optimize(
        lambda t: {"a": 0.0, "b": 1.0}[t.suggest_categorical("x", ["a", "b"])] + t.suggest_float("y", 0, 1), 3
    )
    return study


def trial_of_another_study():
    """A stored trial whose study has the choices of x in the other order."""
    other = create_study()
    other.optimize(lambda t: 0.0 if t.suggest_categorical("x", ["b", "a"]) == "a" else 1.0, 1)
    return other.trials[0]


def complete(params, distributions):
    return create_trial(params=params, distributions=distributions, values=[1.0])


FOREIGN = [
    (
        "int_for_categorical",
        lambda: complete({"x": 7}, {"x": Distribution.int(0, 10)}),
        "Parameter 'x' is stored as Categorical { cardinality: 2 }; "
        "the added trial has Int { low: 0, high: 10, step: 1, log: false }.",
    ),
    (
        "more_choices",
        lambda: complete({"x": "c"}, {"x": Distribution.categorical(["a", "b", "c"])}),
        "Parameter 'x' is stored as Categorical { cardinality: 2 }; "
        "the added trial has Categorical { cardinality: 3 }.",
    ),
    (
        "choices_in_other_order",
        lambda: complete({"x": "b"}, {"x": Distribution.categorical(["b", "a"])}),
        "The choices of parameter 'x' differ from the study's.",
    ),
    (
        "stored_trial_with_other_choices",
        trial_of_another_study,
        "The choices of parameter 'x' differ from the study's.",
    ),
    (
        "log_for_linear",
        lambda: complete({"y": 0.5}, {"y": Distribution.float(0.1, 1, log=True)}),
        "Parameter 'y' is stored as Float { low: 0.0, high: 1.0, step: None, log: false }; the added trial has Float { "
        "low: 0.1, high: 1.0, step: None, log: true }.",
    ),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in FOREIGN], ids=[c[0] for c in FOREIGN])
def test_trial_that_contradicts_the_study_is_refused(make, message):
    study = tpe_study()
    with pytest.raises(ValueError) as info:
        study.add_trial(make())
    assert str(info.value) == "Incompatible distribution for the parameter: " + message
    assert len(study.trials) == 3
    study.optimize(lambda t: float(t.suggest_categorical("x", ["a", "b"]) == "b") + t.suggest_float("y", 0, 1), 3)
    assert states(study) == [TrialState.COMPLETE] * 6


def test_added_trial_reads_back_and_holds_later_suggestions_to_itself():
    study = create_study(sampler=TPESampler(seed=1, n_startup_trials=2))
    study.add_trial(
        complete({"x": 7, "c": "q"}, {"x": Distribution.int(0, 10), "c": Distribution.categorical(["p", "q"])})
    )
    assert study.trials[0].params == {"x": 7, "c": "q"}
    trial = study.ask()
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("x", ["a", "b"])
    with pytest.raises(RuntimeError, match="^Failed to suggest categorical: IncompatibleDistribution"):
        trial.suggest_categorical("c", ["q", "p"])
    study.tell(trial.number, state=FAIL)
    study.optimize(lambda t: t.suggest_int("x", 0, 10) + (t.suggest_categorical("c", ["p", "q"]) == "q"), 4)
    assert states(study)[2:] == [TrialState.COMPLETE] * 4


INT_DOCUMENT = {"name": "IntDistribution", "attributes": {"low": 0, "high": 10, "step": 1, "log": False}}


@pytest.mark.parametrize("kind", FILE_STORAGES)
def test_a_name_another_program_stored_under_two_kinds_is_named_when_refused(kind, tmp_path):
    path = str(tmp_path / "shared")
    opener, spoil = FILE_STORAGES[kind]
    study = create_study(study_name="s", storage=opener(path), sampler=RandomSampler(seed=1))
    study.optimize(lambda t: t.suggest_float("x", 0, 1), 2)
    # The other program records x as an integer in the later trial.
    document = json.dumps(INT_DOCUMENT) if kind == "sqlite3" else INT_DOCUMENT
    spoil["param"](path, study.trials[1], "x", 3.0, document)

    resumed = load_study("s", opener(path), sampler=RandomSampler(seed=1))
    trial = resumed.ask()
    with pytest.raises(RuntimeError) as info:
        trial.suggest_int("x", 0, 10)
    # The storage holds to the first distribution it saw, and the refusal names that one.
    assert str(info.value).startswith(
        "Failed to suggest int: IncompatibleDistribution: Parameter 'x' is stored as Float { low: 0.0, high: 1.0, "
        "step: None, log: false }; the suggestion asks for Int { low: 0, high: 10, step: 1, log: false }. (at "
    )
    assert 0 <= trial.suggest_float("x", 0, 1) <= 1
