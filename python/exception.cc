#include "python/exception.h"

#include <array>
#include <string>

#include "python/binding/once_cell.h"
#include "python/binding/py_ref.h"
#include "python/binding/sealed.h"
#include "python/binding/stop_request.h"

namespace corvane::py {
namespace {

constexpr const char* kExceptionsModule = "corvane.exceptions";
constexpr std::array<const char*, 5> kClassNames = {"TrialPruned", "DuplicatedStudyError", "TrialDiscarded",
                                                    "UpdateFinishedTrialError", "StorageInternalError"};
constinit std::array<OnceCell, 5> exception_cells;

PyRef look_up(const char* name) {
  PyRef module = PyRef::steal(PyImport_ImportModule(kExceptionsModule));
  PyRef cls = module ? PyRef::steal(PyObject_GetAttrString(module.get(), name)) : PyRef();
  if (cls && !PyType_Check(cls.get())) {
    raise_not_instance(cls.get(), "type");
    cls = PyRef();
  }
  if (!cls) {
    raise_internal_error(std::string("failed to import exception ") + kExceptionsModule + "." + name + ": " +
                         take_error_display());
  }
  return cls;
}

}  // namespace

std::string refused_lock_text(std::string_view poisoned, LockRefusal refusal) {
  if (refusal != LockRefusal::kForked) return std::string(poisoned);
  std::string text(poisoned.substr(0, poisoned.find(": ")));
  text += ": ";
  text += kForkedLockText;
  return text;
}

PyObject* imported_exception(ImportedException which) {
  auto index = static_cast<std::size_t>(which);
  return exception_cells[index].get_or_init([index] { return look_up(kClassNames[index]); });
}

Raised raise_error(const Error& error) {
  auto imported = [](ImportedException which, std::string_view text) -> Raised {
    PyObject* cls = imported_exception(which);
    if (cls == nullptr) return {};
    return raise(cls, text);
  };
  switch (error.kind()) {
    case ErrorKind::kStorageError:
      return imported(ImportedException::kStorageInternalError, error.message().empty()
                                                                    ? std::string("storage internal error")
                                                                    : "storage internal error: " + error.message());
    case ErrorKind::kDuplicatedStudy: return imported(ImportedException::kDuplicatedStudyError, "Duplicate study name");
    case ErrorKind::kStudyNotFound: return raise(PyExc_KeyError, "Study not found");
    case ErrorKind::kTrialNotFound: {
      // The text is fixed and names no trial. Why the trial was not found is in the message, where the
      // storage gave one (a write refused because the trial is no longer this process's to write, on
      // every storage; any trial a journal does not find): the note keeps it where the caller sees it.
      Raised raised = raise(PyExc_KeyError, "Trial not found");
      if (!error.message().empty()) add_note(error.message());
      return raised;
    }
    case ErrorKind::kTrialDiscarded: return imported(ImportedException::kTrialDiscarded, "Trial discarded");
    case ErrorKind::kAttrNotFound: return raise(PyExc_KeyError, "Attribute not found");
    case ErrorKind::kTrialAlreadyFinished:
      return imported(ImportedException::kUpdateFinishedTrialError, "Trial already finished");
    case ErrorKind::kInvalidObjectiveValues:
    case ErrorKind::kImportanceEvaluatorError: return raise(PyExc_ValueError, error.message());
    case ErrorKind::kIncompatibleDistribution:
      return raise(PyExc_ValueError, "Incompatible distribution for the parameter");
    case ErrorKind::kUnsupportedMultiObjective:
      return raise(PyExc_RuntimeError, "Multi-objective study is not supported");
    case ErrorKind::kMissingDependency: return raise(PyExc_ImportError, error.message());
    default: return raise(PyExc_RuntimeError, error.to_string());
  }
}

Error error_from_pending(ErrorKind kind, std::source_location location) {
  keep_stop_request();
  return Error(kind, take_error_display(), location);
}

Raised raise_error_kind(std::string_view what, const Error& error) {
  std::string text = std::string(what) + ": " + std::string(error_kind_name(error.kind()));
  // The kind alone cannot say which row of a shared file is wrong; an error that carries a message (a
  // trial number held twice, a time that is no time) keeps it.
  if (!error.message().empty()) text += ": " + error.message();
  return raise(PyExc_RuntimeError, text);
}

Raised raise_error_prefixed(std::string_view what, const Error& error) {
  return raise(PyExc_RuntimeError, std::string(what) + ": " + error.to_string());
}

Raised PendingError::raise() const {
  if (!error_) return py::raise(PyExc_RuntimeError, text_);
  switch (wording_) {
    case Wording::kMapped: return raise_error(*error_);
    case Wording::kKindOnly: return raise_error_kind(text_, *error_);
    case Wording::kPrefixed: return raise_error_prefixed(text_, *error_);
  }
  return raise_error(*error_);
}

}  // namespace corvane::py
