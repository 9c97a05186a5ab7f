"""What another program writes into a trial of ours while it runs, in a shared SQLite or journal file: a
parameter out of its range or of another kind, values of another count or NaN, a constraint that cannot
be read. No study stops: the samplers go on around what they cannot use, and what cannot be shown reads
back as an error that names it."""

import json
import math
import re
import sqlite3

import corvane
import pytest
from corvane import (
    CmaEsSampler,
    NSGAIISampler,
    RandomSampler,
    StudyDirection,
    TPESampler,
    TrialState,
    create_study,
    load_study,
)
from foreign_files import states

RUNNING = TrialState.RUNNING
MIN = StudyDirection.MINIMIZE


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
