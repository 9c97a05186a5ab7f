/*
 * Keeps a per-thread chain of entry-point scopes through a thread-local pointer to the innermost
 * one. Each scope stores the one it replaced and puts it back when destroyed, so scopes must end
 * in reverse order of their start. keep_stop_request records into the innermost scope, and
 * kept_stop_request reports on it. StoringResult flags that scope while a result is stored.
 * raise_kept swaps the kept request in for the failed call's pending error.
 */
#include "python/binding/stop_request.h"

#include <string>
#include <utility>

#include "python/binding/py_error.h"

namespace corvane::py {
namespace {

// The innermost scope of this thread; a plain pointer, so that a thread's end has nothing to release.
thread_local StopRequestScope* innermost = nullptr;

}  // namespace

StopRequestScope::StopRequestScope() noexcept : outer_(std::exchange(innermost, this)) {}

StopRequestScope::~StopRequestScope() { innermost = outer_; }

void StopRequestScope::raise_kept() {
  // With no pending error the call succeeded, and the kept request is dropped with the scope's
  // kept_ field.
  if (!kept_ || !PyErr_Occurred()) return;
  if (!note_replaced_) {
    PyErr_Clear();
    restore_exception(std::move(kept_));
    return;
  }
  // The pending error is read out before the request is restored, so it can become the note on
  // that request.
  const std::string replaced = take_error_display();
  restore_exception(std::move(kept_));
  add_note("While the call waited for a lock: " + replaced);
}

void keep_stop_request(PyObject* exception, bool note_replaced) {
  // Only the first request per scope is kept. An Exception subclass such as ValueError is ignored,
  // while KeyboardInterrupt or SystemExit is kept.
  if (innermost != nullptr && !innermost->kept_ && !PyErr_GivenExceptionMatches(exception, PyExc_Exception)) {
    innermost->kept_ = PyRef::new_ref(exception);
    innermost->kept_at_ = std::chrono::steady_clock::now();
    innermost->note_replaced_ = note_replaced;
  }
}

std::optional<KeptStopRequest> kept_stop_request() {
  if (innermost == nullptr || !innermost->kept_) return std::nullopt;
  return KeptStopRequest{std::chrono::steady_clock::now() - innermost->kept_at_, innermost->note_replaced_,
                         PyErr_GivenExceptionMatches(innermost->kept_.get(), PyExc_KeyboardInterrupt) != 0};
}

StoringResult::StoringResult() noexcept
    : scope_(innermost), was_storing_(innermost != nullptr && std::exchange(innermost->storing_, true)) {}

StoringResult::~StoringResult() {
  if (scope_ != nullptr) scope_->storing_ = was_storing_;
}

bool StoringResult::kept() const { return scope_ != nullptr && scope_->kept_; }

void StoringResult::raise_kept_after_store(std::string_view stored) {
  // kept_ is moved out without a check, so the caller must have seen kept() true first.
  restore_exception(std::move(scope_->kept_));
  add_note(stored);
}

bool storing_result() { return innermost != nullptr && innermost->storing_; }

void keep_stop_request() {
  PyRef pending = take_exception();
  if (pending) keep_stop_request(pending.get());
  restore_exception(std::move(pending));
}

}  // namespace corvane::py
