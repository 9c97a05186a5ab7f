"""Time zones are given as POSIX TZ strings ("TEST-2" is two hours ahead of UTC), which need no zone
database."""

import datetime as dt

import pytest
from corvane import PersistedTrial, TrialState

UTC = dt.UTC


def stored_start(start):
    t = PersistedTrial(trial_id=0, study_id=0, number=0, state=TrialState.RUNNING, datetime_start=start)
    return t


WRITES = [
    ("naive_local_utc_plus_2", "TEST-2", dt.datetime(2024, 5, 1, 12, 0), dt.datetime(2024, 5, 1, 10, 0)),
    (
        "aware_utc_minus_5",
        "TEST-2",
        dt.datetime(2024, 5, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
        dt.datetime(2024, 5, 1, 17, 0),
    ),
    ("microseconds", "UTC0", dt.datetime(2024, 5, 1, 12, 0, 0, 123), dt.datetime(2024, 5, 1, 12, 0, 0, 123)),
]


@pytest.mark.parametrize("tz, start, utc", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_datetimes_are_stored_as_naive_utc(local_tz, tz, start, utc):
    local_tz(tz)
    t = stored_start(start)
    # Read back in UTC, the stored text shows as it is.
    local_tz("UTC0")
    assert t.datetime_start == utc
    assert t.datetime_start.tzinfo is None


def test_stored_text_reads_back_in_local_time(local_tz):
    local_tz("UTC0")
    t = stored_start(dt.datetime(2024, 1, 2, 3, 4, 5, 6))
    local_tz("TEST-1")  # UTC+1
    assert t.datetime_start == dt.datetime(2024, 1, 2, 4, 4, 5, 6)
    assert t.datetime_complete is None


def test_object_without_datetime_methods_raises_unchanged():
    with pytest.raises(AttributeError, match="astimezone"):
        stored_start(dt.date(2024, 1, 1))


def test_unparsable_stored_text():
    from conftest import testing

    class Like:
        id, number, state, values = 0, 0, TrialState.RUNNING, None
        internal_params, distributions, user_attrs, system_attrs = {}, {}, {}, {}

        class datetime_start:  # noqa: N801 - an object whose isoformat gives text the parser refuses
            @staticmethod
            def astimezone(tz):
                return Like.datetime_start

            @staticmethod
            def replace(tzinfo):
                return Like.datetime_start

            @staticmethod
            def isoformat(sep, timespec):
                return ""

    t, _ = testing.read_trial(Like(), 0)
    with pytest.raises(ValueError) as info:
        t.datetime_start
    assert str(info.value) == (
        'Failed to parse datetime "" in datetime_start of trial 0 (trial_id=0): ValueError: '
        "Invalid isoformat string: ''"
    )
