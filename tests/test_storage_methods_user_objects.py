"""The storage methods of the storage classes (test_storage_binding.py), run over the storages that users'
objects make: CachedStorage over a user's backend, and the storage view of a study on a user's storage
(the class ToNativeStorage itself offers only the trial listing)."""

import inspect

import corvane
import pytest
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


# Each kind of user object: whether a storage made of it can apply discards, and how it is made. A user's
# storage keeps discarded trials in its mirror (test_to_native_storage.py), so the cases that need discards
# applied leave it out.
USER_KINDS = {
    "user_backend": (
        True,
        lambda discarding: corvane.CachedStorage(DelegatingBackend(corvane.InMemoryStorage(apply_discard=discarding))),
    ),
    "user_storage": (False, lambda discarding: testing.storage_view(DelegatingStorage())),
}

# The collected cases that ask `make_storage` for a storage that applies discards.
DISCARDING_CASES = {"test_listing_filters_by_state_in_number_order_and_leaves_out_discarded_trials"}


def pytest_generate_tests(metafunc):
    if "user_kind" in metafunc.fixturenames:
        discarding = metafunc.function.__name__ in DISCARDING_CASES
        metafunc.parametrize(
            "user_kind", [kind for kind, (applies, _) in sorted(USER_KINDS.items()) if applies or not discarding]
        )


@pytest.fixture
def make_storage(user_kind):
    applies, make = USER_KINDS[user_kind]

    def made(discarding=False):
        assert applies or not discarding, f"{user_kind} cannot apply discards: list the case in DISCARDING_CASES"
        return make(discarding)

    return made
