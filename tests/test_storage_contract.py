"""The storage contract suite of the C++ storages (core/storage_contract_test.h) over the storages that
users' Python objects make: a user's storage object (mirrored in memory) and a user's backend object
behind CachedStorage. The suite runs in this interpreter, through the test hooks, since its storages
call Python code; GoogleTest's report is printed and shown by pytest when a case fails."""

import corvane
from conftest import testing
from user_objects import DelegatingBackend, DelegatingStorage


def user_storage():
    return DelegatingStorage(corvane.InMemoryStorage()), None


def user_backend():
    backend = DelegatingBackend(corvane.InMemoryStorage())
    return corvane.CachedStorage(backend), corvane.CachedStorage(backend)


def user_backend_discarding():
    # The backend protocol reports no discards: only the caching storage that discards sees them.
    return corvane.CachedStorage(DelegatingBackend(corvane.InMemoryStorage(apply_discard=True))), None


def test_user_storages_and_backends_keep_the_storage_contract(capfd):
    failed = testing.run_storage_contract(
        {
            "user_storage": user_storage,
            "user_backend": user_backend,
            "user_backend_discarding": user_backend_discarding,
        }
    )
    report = capfd.readouterr().out
    assert "[  PASSED  ]" in report
    assert failed == 0, report
    # Every case applies to the rows it runs over: a skipped one is a fault of the table or of a storage.
    assert "[  SKIPPED ]" not in report, report
