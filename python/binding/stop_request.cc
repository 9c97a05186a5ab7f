#include "python/binding/stop_request.h"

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
  if (!kept_ || !PyErr_Occurred()) return;
  PyErr_Clear();
  restore_exception(std::move(kept_));
}

void keep_stop_request() {
  PyRef pending = take_exception();
  if (pending && innermost != nullptr && !innermost->kept_ &&
      !PyErr_GivenExceptionMatches(pending.get(), PyExc_Exception)) {
    innermost->kept_ = pending.copy();
  }
  restore_exception(std::move(pending));
}

}  // namespace corvane::py
