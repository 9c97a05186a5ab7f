// Core errors at the Python boundary: the one converter from Error to a Python exception, the
// exception classes of `corvane.exceptions`, and the reverse conversion of a Python failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/rw_lock.h"
#include "python/binding/py_error.h"

namespace corvane::py {

// The classes that the package module `corvane.exceptions` defines; looked up on first use by importing
// that module, and kept for the life of the process.
enum class ImportedException {
  kTrialPruned,
  kDuplicatedStudyError,
  kTrialDiscarded,
  kUpdateFinishedTrialError,
  kStorageInternalError
};

// The class, borrowed. When the module or the name cannot be had (or is not a class), null with the
// internal-error exception "failed to import exception corvane.exceptions.{name}: {error}" set; a
// later call tries again.
PyObject* imported_exception(ImportedException which);

// A core error reaches Python in one of three wordings, chosen by the entry point: mapped (raise_error,
// the one mapping from kinds to Python classes), kind only (raise_error_kind) or prefixed
// (raise_error_prefixed). Each is made here and nowhere else.

// Mapped: sets the Python exception for `error` (the one mapping from ErrorKind to Python classes and texts):
//   StorageError -> StorageInternalError "storage internal error: {message}" ("storage internal error"
//   when the message is empty); DuplicatedStudy -> DuplicatedStudyError "Duplicate study name";
//   StudyNotFound / TrialNotFound / AttrNotFound -> KeyError "Study not found" / "Trial not found" /
//   "Attribute not found", a TrialNotFound's message, when it has one, added as the exception's note
//   (add_note); TrialDiscarded -> TrialDiscarded "Trial discarded"; TrialAlreadyFinished ->
//   UpdateFinishedTrialError "Trial already finished"; InvalidObjectiveValues, ImportanceEvaluatorError ->
//   ValueError with the message; IncompatibleDistribution -> ValueError "Incompatible distribution for
//   the parameter"; UnsupportedMultiObjective -> RuntimeError "Multi-objective study is not supported";
//   MissingDependency -> ImportError with the message; every other kind -> RuntimeError with
//   error.to_string().
Raised raise_error(const Error& error);

// Kind only: RuntimeError "{what}: {kind name}", the location left out, for example "Failed to get trials:
// StudyNotFound"; an error with a message gets it after one more ": ".
Raised raise_error_kind(std::string_view what, const Error& error);

// Prefixed: RuntimeError "{what}: {error.to_string()}", for example "Failed to tell: TrialAlreadyFinished
// (at core/in_memory_storage.cc:40)".
Raised raise_error_prefixed(std::string_view what, const Error& error);

// A failure decided where no Python API may be used (under a storage lock, with the interpreter
// released) and raised afterwards: a core error in one of the three wordings, or a RuntimeError in the
// entry point's own words.
class PendingError {
 public:
  // Mapped.
  PendingError(Error error) : error_(std::move(error)) {}
  // A RuntimeError with `text`.
  PendingError(std::string text) : text_(std::move(text)) {}
  static PendingError kind_only(std::string what, Error error) {
    return PendingError(Wording::kKindOnly, std::move(what), std::move(error));
  }
  static PendingError prefixed(std::string what, Error error) {
    return PendingError(Wording::kPrefixed, std::move(what), std::move(error));
  }

  // Sets the Python exception. REQUIRES: the interpreter is held.
  Raised raise() const;

 private:
  enum class Wording { kMapped, kKindOnly, kPrefixed };
  PendingError(Wording wording, std::string what, Error error)
      : wording_(wording), text_(std::move(what)), error_(std::move(error)) {}

  Wording wording_ = Wording::kMapped;
  std::string text_;  // the RuntimeError's text, or the `what` of a kind-only or prefixed wording
  std::optional<Error> error_;
};

// The RuntimeError texts for a storage lock left poisoned by a failed holder, in the three forms the
// entry points have always used; the texts are fixed, since Python callers match them. The bare text is
// the common one; some readers add the failure as a short debug form ("PoisonError { .. }", a name for
// the failed lock's state that is not a C++ type), and the attribute views add the failure text as a
// quoted literal.
inline constexpr std::string_view kStorageGuardFailed = "Failed to acquire the storage guard";
inline constexpr std::string_view kStorageGuardFailedDebug = "Failed to acquire the storage guard: PoisonError { .. }";
inline constexpr std::string_view kStorageGuardFailedQuoted =
    "Failed to acquire the storage guard: \"poisoned lock: another task failed inside\"";

// The RuntimeError text for a storage or queue lock that refused for `refusal` (core/rw_lock.h):
// `poisoned`, one of the texts above or another "{what}: {failure}", as it stands for a poisoned lock;
// for a lock in use by another thread when this process was forked, its part before the first ": "
// followed by ": " and kForkedLockText (core/error.h). The default is the refusal this thread met last.
std::string refused_lock_text(std::string_view poisoned, LockRefusal refusal = last_lock_refusal());

// The pending Python exception as an Error of `kind` whose message is "{type qualname}: {str(value)}";
// the exception is cleared, after one that asks to stop was kept (keep_stop_request). For adapters that
// call user Python code on behalf of the core. REQUIRES: an exception is pending.
Error error_from_pending(ErrorKind kind, std::source_location location = std::source_location::current());

}  // namespace corvane::py
