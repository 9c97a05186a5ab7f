"""The storage methods of the storage classes (test_storage_binding.py), run over the storages that users'
objects make: CachedStorage over a user's backend, and the storage view of a study on a user's storage
(the class ToNativeStorage itself offers only the trial listing)."""

import inspect

import pytest

import corvane
import test_storage_binding
from conftest import testing
from test_storage_binding import storage, study_id  # noqa: F401 -- fixtures over this module's make_storage
from user_objects import DelegatingBackend, DelegatingStorage

# The cases that take a storage, collected here once more with this module's `make_storage`.
globals().update(
    (name, case)
    for name, case in vars(test_storage_binding).items()
    if name.startswith("test_") and {"storage", "make_storage"} & set(inspect.signature(case).parameters)
)


def user_storage(discarding):
    if discarding:
        pytest.skip("a user's storage keeps discarded trials in its mirror (test_to_native_storage.py)")
    return testing.storage_view(DelegatingStorage())


USER_KINDS = {
    "user_backend": lambda discarding: corvane.CachedStorage(
        DelegatingBackend(corvane.InMemoryStorage(apply_discard=discarding))),
    "user_storage": user_storage,
}


@pytest.fixture(params=sorted(USER_KINDS))
def make_storage(request):
    return lambda discarding=False: USER_KINDS[request.param](discarding)
