"""What a journal storage tells a user whose path is not a journal, or not one it can use: the file and the
line at fault, the system's reason, and the file left as it was."""

import json
import os

import pytest
from corvane import JournalFileStorage, RandomSampler, TrialState, create_study, load_study
from corvane.exceptions import StorageInternalError


def a_journal(path):
    """Writes a journal of one study with two trials at `path`; returns its number of lines."""
    study = create_study(storage=JournalFileStorage(path), study_name="kept", sampler=RandomSampler(seed=1))
    study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=2)
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def not_a_journal(path):
    with open(path, "w") as f:
        f.write("hello\n")
    return 0


def a_json_file(path):
    """What the storage was given by a slip of a variable: `json.dump` writes no final line feed."""
    with open(path, "w") as f:
        json.dump({"lr": 0.01, "layers": [64, 64]}, f)
    return 0


def a_json_file_that_begins_as_a_record(path):
    """A user's own data, whole, whose first member happens to be named as a record's is: no record."""
    with open(path, "w") as f:
        f.write('{"op_code": 7, "note": "my own data"}')
    return 0


def then_a_line_that_is_no_record(path):
    lines = a_journal(path)
    with open(path, "a") as f:
        f.write("not a record\n")
    return lines


def then_a_blank_line(path):
    """`echo >> journal`."""
    lines = a_journal(path)
    with open(path, "a") as f:
        f.write("\n")
    return lines


def then_a_line_that_is_no_record_and_a_record(path):
    lines = then_a_line_that_is_no_record(path)
    with open(path, "a") as f:
        f.write('{"op_code":1,"worker_id":"w","study_id":9}\n')
    return lines


# (what is at the path, the name it has, the step that fails, the error, the text it ends with; {line} is
# the faulty line's number in the file, {path} the path)
CASES = [
    (
        not_a_journal,
        "j.log",
        "create",
        StorageInternalError,
        'The file "{path}" ends with a line that is not a journal record, so nothing was appended to it: '
        "syntax error while parsing value - invalid literal; last read: 'h' at line {line} column 1",
    ),
    (
        a_json_file,
        "config.json",
        "create",
        StorageInternalError,
        'The file "{path}" ends with a line that is not a journal record, so nothing was appended to it: '
        "Missing op_code in journal log at line {line} column 32. Its 32 bytes hold no journal record: the file is "
        "not a journal, and a journal needs a path of its own",
    ),
    (
        a_json_file_that_begins_as_a_record,
        "data.json",
        "create",
        StorageInternalError,
        'The file "{path}" ends with a line that is not a journal record, so nothing was appended to it: '
        "Missing worker_id in journal log at line {line} column 37. Its 37 bytes hold no journal record: the file "
        "is not a journal, and a journal needs a path of its own",
    ),
    (
        then_a_line_that_is_no_record,
        "j.log",
        "create",
        StorageInternalError,
        'The file "{path}" ends with a line that is not a journal record, so nothing was appended to it: '
        "syntax error while parsing value - invalid literal; last read: 'no' at line {line} column 2",
    ),
    (
        then_a_blank_line,
        "j.log",
        "create",
        StorageInternalError,
        'The file "{path}" ends with a line that is not a journal record, so nothing was appended to it: '
        "line {line} is blank; delete it, and any blank lines just before it, to append again",
    ),
    (
        then_a_line_that_is_no_record_and_a_record,
        "j.log",
        "open",
        RuntimeError,
        "syntax error while parsing value - invalid literal; last read: 'no' at line {line} column 2 "
        'of the journal "{path}"',
    ),
    (
        lambda path: 0,
        "j" * 252,
        "create",
        StorageInternalError,
        'Failed to create a symlink filej "{path}.lock" to lock the journal "{path}": File name too long (os error 36)',
    ),
]


@pytest.mark.parametrize(
    ("make", "name", "failing_step", "error", "text"),
    CASES,
    ids=[
        "not_a_journal",
        "a_json_file",
        "a_json_file_that_begins_as_a_record",
        "a_line_after_the_records",
        "a_blank_line_after_the_records",
        "a_line_inside_the_records",
        "lock_link_name_too_long",
    ],
)
def test_an_unusable_journal_is_named_and_left_as_it_was(tmp_path, make, name, failing_step, error, text):
    path = str(tmp_path / name)
    line = make(path) + 1
    with open(path, "ab"):
        pass
    with open(path, "rb") as f:
        before = f.read()

    with pytest.raises(error) as info:
        storage = JournalFileStorage(path)
        assert failing_step == "create", "the storage opened"
        create_study(storage=storage, study_name="new")

    with open(path, "rb") as f:
        assert f.read() == before
    assert info.type is error
    assert str(info.value).split(" (at ")[0].endswith(text.format(path=path, line=line))
    assert os.listdir(tmp_path) == [name]


def test_a_journal_rewritten_without_its_last_line_feed_keeps_its_last_record(tmp_path):
    """A script that rewrites a journal with "\\n".join(lines) leaves its last record, the last trial's tell,
    without a line feed: the next append keeps it, on a line of its own, and every process reads it."""
    path = str(tmp_path / "j.log")
    study = create_study(storage=JournalFileStorage(path), study_name="s", sampler=RandomSampler(seed=1))
    study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=2)
    values = [trial.value for trial in study.trials]
    with open(path) as f:
        lines = f.read().splitlines()
    with open(path, "w") as f:
        f.write("\n".join(lines))

    study = load_study(study_name="s", storage=JournalFileStorage(path))
    study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=1)

    with open(path) as f:
        text = f.read()
    assert text.startswith("\n".join(lines) + "\n")
    assert text.endswith("\n")
    trials = load_study(study_name="s", storage=JournalFileStorage(path)).trials
    assert [trial.state for trial in trials] == [TrialState.COMPLETE] * 3
    assert [trial.value for trial in trials][:2] == values


def test_records_joined_on_the_last_line_stay_until_a_line_feed_parts_them(tmp_path):
    """An editor or a script joined a journal's last two records, a parameter and the trial's tell, without a
    line feed: no append drops either. The error names the column where the second begins, the file stays as
    it was, and once a line feed parts them there, appends go on and every process reads the trial told."""
    path = str(tmp_path / "j.log")
    study = create_study(storage=JournalFileStorage(path), study_name="s")
    trial = study.ask()
    trial.suggest_float("x", 0, 1)
    study.tell(trial.number, 2.0)
    with open(path) as f:
        lines = f.read().splitlines()
    joined = "\n".join(lines[:-2] + [lines[-2] + lines[-1]])
    with open(path, "w") as f:
        f.write(joined)
    column = len(lines[-2]) + 1

    with pytest.raises(StorageInternalError) as info:
        create_study(storage=JournalFileStorage(path), study_name="new")

    assert (
        str(info.value)
        .split(" (at ")[0]
        .endswith(
            f"line {len(lines) - 1} holds a whole record from column {column} on, joined without a line feed to what "
            f"comes before it, which no crash leaves; put a line feed before column {column} to append again"
        )
    )
    with open(path) as f:
        assert f.read() == joined
    # As before the refusal, no reader reads the unfinished last line.
    assert load_study(study_name="s", storage=JournalFileStorage(path)).trials[0].state == TrialState.RUNNING

    with open(path, "w") as f:
        f.write(joined[: len(joined) - len(lines[-1])] + "\n" + lines[-1])
    create_study(storage=JournalFileStorage(path), study_name="new")

    (trial,) = load_study(study_name="s", storage=JournalFileStorage(path)).trials
    assert (trial.state, trial.value, list(trial.params)) == (TrialState.COMPLETE, 2.0, ["x"])


def a_killed_append(text):
    return text + b'{"op_code":6,"worker_id":"1-2-ThreadId(1)","tri'


# What a crash leaves after a journal's last line feed: (name, the file's bytes from those written)
CRASH_TAILS = [
    ("a_page_of_nul_bytes", lambda text: text + b"\0" * 4096),
    ("a_killed_append_then_nul_bytes", lambda text: a_killed_append(text)[:-20] + b"\0" * 600),
    ("spaces_and_a_carriage_return", lambda text: text + b"  \r"),
    ("two_killed_appends_on_one_line", lambda text: a_killed_append(a_killed_append(text)[:-30])),
    ("the_last_line_feed_lost_then_nul_bytes_and_text", lambda text: text[:-1] + b"\0" * 8 + b'ker_id":"x"}'),
]


@pytest.mark.parametrize("crash", [crash for _, crash in CRASH_TAILS], ids=[name for name, _ in CRASH_TAILS])
def test_a_journal_goes_on_after_a_crashs_tail_with_every_record(tmp_path, crash):
    """A worker killed while it appends, or a power cut, leaves the journal's last line unfinished: the next
    append cuts what is no whole record and keeps every record, and every line left is one `json.loads` reads."""
    path = str(tmp_path / "j.log")
    study = create_study(storage=JournalFileStorage(path), study_name="s", sampler=RandomSampler(seed=1))
    study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=2)
    values = [trial.value for trial in study.trials]
    with open(path, "rb") as f:
        written = f.read()
    with open(path, "wb") as f:
        f.write(crash(written))

    study = load_study(study_name="s", storage=JournalFileStorage(path), sampler=RandomSampler(seed=2))
    study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=1)

    with open(path, "rb") as f:
        text = f.read()
    assert text.startswith(written)
    assert all(json.loads(line) for line in text.splitlines())
    trials = load_study(study_name="s", storage=JournalFileStorage(path)).trials
    assert [trial.state for trial in trials] == [TrialState.COMPLETE] * 3
    assert [trial.value for trial in trials][:2] == values
