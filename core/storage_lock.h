// Taking a shared storage's lock in core code, with the error an operation reports when the lock refuses
// (core/rw_lock.h): a holder that failed left it poisoned, or another thread was inside it when this
// process was forked.
//
// Each operation keeps its own kind for that error, and one of two wordings; both reach Python users in
// error texts they may match, so neither changes. The wording goes before the lock's failure text:
// "{what}: poisoned lock: another task failed inside", or "{what}: in use by another thread when this
// process was forked; ..." (kForkedLockText, core/error.h), or the failure text alone when `what` is empty.
#pragma once

#include <source_location>
#include <string_view>

#include "core/error.h"
#include "core/rw_lock.h"
#include "core/storage.h"

namespace corvane {

// The wording of the trial's operations, the samplers' and the importance evaluators'.
inline constexpr std::string_view kStorageGuardText = "Failed to acquire storage guard";
// The wording of the study's operations (creating and loading it, ask, tell, enqueueing and adding
// trials) and of its queries (its trials, best trials and user attributes).
inline constexpr std::string_view kStudyStorageGuardText = "Failed to acquire a storage guard";

namespace detail {

template <typename Guard>
Result<Guard> held_or_error(Guard guard, ErrorKind kind, std::string_view what, std::source_location location) {
  if (!guard) return poisoned_lock_error(kind, what, location);
  return guard;
}

}  // namespace detail

// The write side of `storage`'s lock, held by the returned guard, or, when the lock refuses,
// poisoned_lock_error(kind, what) located at the caller.
inline Result<RwLock<Storage>::WriteGuard> lock_storage(
    RwLock<Storage>& storage, ErrorKind kind, std::string_view what,
    std::source_location location = std::source_location::current()) {
  return detail::held_or_error(storage.write(), kind, what, location);
}

// The read side, as lock_storage; only for get_cached_trial (core/storage.h).
inline Result<RwLock<Storage>::ReadGuard> lock_storage_shared(
    RwLock<Storage>& storage, ErrorKind kind, std::string_view what,
    std::source_location location = std::source_location::current()) {
  return detail::held_or_error(storage.read(), kind, what, location);
}

}  // namespace corvane
