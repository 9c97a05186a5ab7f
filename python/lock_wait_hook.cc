#include "python/lock_wait_hook.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <csignal>

#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/binding/py_ref.h"
#include "python/binding/stop_request.h"
#include "storage/lock_wait.h"

namespace corvane::py {
namespace {

// How long a stopping call may go on waiting for its clean-up, or a call storing a result for its store, from
// the request to stop on.
constexpr std::chrono::seconds kStoppingPatience(1);

// Whether SIGINT's handler is Python's own, which raises KeyboardInterrupt and does nothing else.
bool default_sigint_handler() {
  PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
  PyRef handler =
      signal_module ? PyRef::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGINT)) : PyRef();
  PyRef default_handler =
      signal_module ? PyRef::steal(PyObject_GetAttrString(signal_module.get(), "default_int_handler")) : PyRef();
  if (!handler || !default_handler) {
    PyErr_Clear();
    return false;
  }
  return handler.get() == default_handler.get();
}

// Asked by the waiting thread, which released the interpreter around the storage call and may hold the
// storage's native locks meanwhile. Taking the interpreter here cannot deadlock: no thread of the binding
// waits for a native lock while it holds the interpreter (binding/gil.h's read_detached and write_detached).
//
// The rule: Ctrl-C ends a wait promptly, but never throws away a result that a moment's wait would store.
// - A call that is stopping (a request to stop kept: an objective's KeyboardInterrupt that optimize tells as
//   failed, or a SIGINT seen below) goes on waiting until kStoppingPatience after the request, then ends the
//   wait; its pending SIGINT marks are left for later.
// - SIGINT with Python's own handler, in a call that carries no result (ask, suggest): the wait ends now.
// - SIGINT with Python's own handler, in a call storing a result (tell; optimize's tell; StoringResult):
//   the interrupt is kept and the wait goes on, as a stopping call's, for kStoppingPatience. Another worker
//   holds the lock for milliseconds (a write and a sync), so when Ctrl-C reaches a whole fleet at once each
//   finished trial is stored; a holder that keeps the lock longer (stopped, or another program's long
//   transaction) costs the user that second at most. The call raises the KeyboardInterrupt either way, its
//   note saying whether the result was stored.
// - SIGINT with a handler of the program's own: the mark is set again and the wait goes on; the handler runs
//   once the call is back in Python.
Status python_wait_interrupted() {
  GilAcquire attached;
  if (const auto stopping = kept_stop_request()) {
    if (stopping->age < kStoppingPatience) return ok_status();
    if (stopping->from_wait) {
      return Error(ErrorKind::kStorageError,
                   "the wait for a lock was interrupted by SIGINT and given up a second later, the lock still held");
    }
    return Error(ErrorKind::kStorageError, "the wait for a lock was given up: the call is stopping");
  }
  // Takes SIGINT's mark, in the main thread only (elsewhere it answers 0): either it ends the wait here, or
  // the mark is set again for the program's handler to run once the call is back in Python.
  if (PyOS_InterruptOccurred() == 0) return ok_status();
  if (!default_sigint_handler()) {
    PyErr_SetInterruptEx(SIGINT);
    return ok_status();
  }
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  PyRef interrupt = take_exception();
  if (!interrupt) return ok_status();
  keep_stop_request(interrupt.get(), true);
  if (storing_result()) return ok_status();
  return Error(ErrorKind::kStorageError, "the wait for a lock was interrupted by SIGINT");
}

}  // namespace

void install_lock_wait_hook() { set_wait_interrupt_hook(&python_wait_interrupted); }

}  // namespace corvane::py
