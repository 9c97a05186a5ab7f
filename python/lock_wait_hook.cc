#include "python/lock_wait_hook.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/gil.h"
#include "python/binding/stop_request.h"
#include "python/exception.h"
#include "storage/lock_wait.h"

namespace corvane::py {
namespace {

// How many times in a row a stopping call is let wait on: the hook is asked once per 100 ms of waiting.
constexpr int kStoppingWaits = 10;

// Asked by the waiting thread, which released the interpreter around the storage call and may hold the
// storage's native locks meanwhile. Taking the interpreter here cannot deadlock: no thread of the binding
// waits for a native lock while it holds the interpreter (binding/gil.h's read_detached and write_detached).
Status python_wait_interrupted() {
  // Waits of the same stopping call in a row; kept per thread, as the call's scope is.
  thread_local int stopping_waits = 0;
  GilAcquire attached;
  if (stop_requested()) {
    if (++stopping_waits < kStoppingWaits) return ok_status();
    stopping_waits = 0;
    return Error(ErrorKind::kStorageError, "the wait for a lock was given up: the call is stopping");
  }
  stopping_waits = 0;
  // Only the main thread runs the handlers; elsewhere this answers 0 at once.
  if (PyErr_CheckSignals() == 0) return ok_status();
  return error_from_pending(ErrorKind::kStorageError);
}

}  // namespace

void install_lock_wait_hook() { set_wait_interrupt_hook(&python_wait_interrupted); }

}  // namespace corvane::py
