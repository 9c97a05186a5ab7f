// Core errors at the Python boundary: the one converter from Error to a Python exception, the
// exception classes of `corvane.exceptions`, and the reverse conversion of a Python failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"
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

// Sets the Python exception for `error` (the one mapping from ErrorKind to Python classes and texts):
//   StorageError -> StorageInternalError "storage internal error: {message}" ("storage internal error"
//   when the message is empty); DuplicatedStudy -> DuplicatedStudyError "Duplicate study name";
//   StudyNotFound / TrialNotFound / AttrNotFound -> KeyError "Study not found" / "Trial not found" /
//   "Attribute not found"; TrialDiscarded -> TrialDiscarded "Trial discarded"; TrialAlreadyFinished ->
//   UpdateFinishedTrialError "Trial already finished"; InvalidObjectiveValues, ImportanceEvaluatorError ->
//   ValueError with the message; IncompatibleDistribution -> ValueError "Incompatible distribution for
//   the parameter"; UnsupportedMultiObjective -> RuntimeError "Multi-objective study is not supported";
//   MissingDependency -> ImportError with the message; every other kind -> RuntimeError with
//   error.to_string().
Raised raise_error(const Error& error);

// "{what}: {kind name}", the text of the RuntimeErrors that name only an error's kind (the message and
// location are left out), for example "Failed to get trials: StudyNotFound".
std::string error_kind_text(std::string_view what, const Error& error);

// The pending Python exception as an Error of `kind` whose message is "{type qualname}: {str(value)}";
// the exception is cleared. For adapters that call user Python code on behalf of the core.
// REQUIRES: an exception is pending.
Error error_from_pending(ErrorKind kind, std::source_location location = std::source_location::current());

}  // namespace corvane::py
