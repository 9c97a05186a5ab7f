"""NaN in a stored study: written through the storage methods, stored only where the file's encoding holds
it; stored as an objective value by another program, hiding no best trial."""

import math
import re
import sqlite3

import pytest
from corvane import (
    Distribution,
    InMemoryStorage,
    JournalFileStorage,
    RandomSampler,
    SQLite3Storage,
    StudyDirection,
    TrialState,
    create_study,
    load_study,
)
from corvane.exceptions import StorageInternalError
from foreign_files import append_lines, stored_study

MIN = StudyDirection.MINIMIZE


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
