"""What an SQLite file records, read with Python's own sqlite3 module as another program would read it."""

import contextlib
import sqlite3


def trial_params(path):
    """(trial number, parameter name, internal value) of every parameter the file records, in trial number
    and then name order."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        return db.execute(
            "SELECT t.number, p.param_name, p.param_value FROM trial_params p "
            "JOIN trials t USING (trial_id) ORDER BY t.number, p.param_name"
        ).fetchall()
