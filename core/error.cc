/*
 * Turns error kinds into names and errors into text. A kind's numeric value indexes the name
 * table, and the failure text of a refused lock depends on the calling thread's latest refusal.
 */
#include "core/error.h"

#include <array>

#include "core/rw_lock.h"

namespace corvane {

std::string_view error_kind_name(ErrorKind kind) {
  // There is one entry per ErrorKind, 20 in all, in enum order, since the kind's value is the
  // index.
  static constexpr std::array<std::string_view, 20> kNames = {
      "ObjectiveError",
      "SamplerError",
      "StorageError",
      "DuplicatedStudy",
      "StudyNotFound",
      "TrialNotFound",
      "TrialDiscarded",
      "AttrNotFound",
      "TrialQueueEmpty",
      "AttrOverwriteNotAllowed",
      "InvalidObjectiveValues",
      "TrialAlreadyFinished",
      "UnsupportedSearchSpace",
      "UnsupportedMultiObjective",
      "NoCompletedTrial",
      "IncompatibleDistribution",
      "InvalidFixedParam",
      "MissingDependency",
      "Unexpected",
      "ImportanceEvaluatorError",
  };
  auto index = static_cast<std::size_t>(kind);
  // A value outside the table reads "Unknown" instead of indexing past its end.
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

Error poisoned_lock_error(ErrorKind kind, std::string_view what, std::source_location location) {
  std::string message(what);
  if (!message.empty()) message += ": ";
  // last_lock_refusal is per thread, so this must run on the thread whose acquisition was refused.
  message += last_lock_refusal() == LockRefusal::kForked ? kForkedLockText : kPoisonedLockText;
  return Error(kind, std::move(message), location);
}

std::string Error::to_string() const {
  std::string out(error_kind_name(kind_));
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  out += " (at ";
  out += location_.file_name();
  out += ':';
  out += std::to_string(location_.line());
  out += ')';
  return out;
}

}  // namespace corvane
