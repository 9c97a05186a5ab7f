"""Writes into a shared SQLite or journal file as another program would: SQLite rows through Python's
sqlite3 module, journal lines appended as text; and the small studies those writes go into."""

import json
import sqlite3

from corvane import RandomSampler, create_study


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
