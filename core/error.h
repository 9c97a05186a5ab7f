// The one error value of corvane, its kinds, and the value-or-error result type.
//
// Every fallible operation returns a Result<T> (or a Status when it returns nothing). An error carries
// its kind, a message that may be empty, and the place in corvane's own code that created it. Broken
// internal invariants are not errors: they go through CORVANE_CHECK (core/check.h).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// The order is fixed: the values are part of what the Python layer and tests see.
enum class ErrorKind : std::uint8_t {
  kObjectiveError,
  kSamplerError,
  kStorageError,
  kDuplicatedStudy,
  kStudyNotFound,
  kTrialNotFound,
  kTrialDiscarded,
  kAttrNotFound,
  kTrialQueueEmpty,
  kAttrOverwriteNotAllowed,
  kInvalidObjectiveValues,
  kTrialAlreadyFinished,
  kUnsupportedSearchSpace,
  kUnsupportedMultiObjective,
  kNoCompletedTrial,
  kIncompatibleDistribution,
  kInvalidFixedParam,
  kMissingDependency,
  kUnexpected,
  kImportanceEvaluatorError,
};

// The kind's name, for example "StorageError".
std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  // The default location argument records the statement that creates the error.
  Error(ErrorKind kind, std::string message = {}, std::source_location location = std::source_location::current())
      : message_(std::move(message)), location_(location), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

  // "{kind}: {message} (at {file}:{line})"; the ": {message}" part is left out when the message is empty.
  std::string to_string() const;

 private:
  std::string message_;
  std::source_location location_;
  ErrorKind kind_;
};

// The text that every operation finding a poisoned lock puts in its message.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
// The text in its place when the lock was in use by another thread as this process was forked from its
// parent (core/rw_lock.h): the child can never use what that thread left behind. A storage opened anew in
// the child is no sure way out (an empty one in memory; SQLite keeps its own record of the parent's file
// locks, which the child's new connection then waits for), so the text names the ways that always work.
inline constexpr std::string_view kForkedLockText =
    "in use by another thread when this process was forked; start worker processes with the \"spawn\" "
    "method, or fork them while no other thread uses the study";

// The error of an operation that found a lock it needs refusing (core/rw_lock.h), of the operation's own
// kind and words: "{what}: {failure}" (the failure text alone when `what` is empty), where the failure text
// is kForkedLockText when the calling thread's latest refused acquisition was refused for a fork
// (last_lock_refusal), else kPoisonedLockText. For example
// poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire RNG guard"). The location is the caller's.
Error poisoned_lock_error(ErrorKind kind, std::string_view what,
                          std::source_location location = std::source_location::current());

// A value or an error. Propagate at once: `if (!r) return r.error();`.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // The formatter of Debian 12 cannot lay out a requires clause.
  // clang-format off
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // clang-format on

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so that `for (auto& x : *make_result())` cannot outlive the temporary it reads.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace corvane
