#include "python/lock_wait_hook.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/binding/py_ref.h"
#include "python/binding/stop_request.h"
#include "storage/lock_wait.h"

namespace corvane::py {
namespace {

// A stopping call, or a call storing a result after Ctrl-C, goes on waiting while the lock moves, and gives up
// once it has seen no progress for kStoppingPatience since the request to stop, or kStoppingCeiling after it.
constexpr std::chrono::seconds kStoppingPatience(1);
constexpr std::chrono::seconds kStoppingCeiling(6);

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
// The rule: Ctrl-C ends a wait promptly, but never throws away a result that waiting while the lock moves
// would store.
// - A call that is stopping (a request to stop kept: an objective's KeyboardInterrupt that optimize tells as
//   failed, or a SIGINT seen below) goes on waiting while the lock moves: until kStoppingPatience has passed
//   since the request with no progress of the wait for as long (`stalled`: other writers' writes land, the
//   journal or the database changes), or kStoppingCeiling after the request whatever moves. Then it ends the
//   wait. A call stopping for Ctrl-C takes the marks of the Ctrl-C pressed again meanwhile (Python's own
//   handler in place): they ask for the stop under way, and the one KeyboardInterrupt stands for them all, as
//   Python raises one for the presses that come while a call runs in native code. Other pending marks are
//   left for later.
// - SIGINT with Python's own handler, in a call that carries no result (ask, suggest): the wait ends now.
// - SIGINT with Python's own handler, in a call storing a result (tell; optimize's tell; add_trial;
//   enqueue_trial; StoringResult): the interrupt is kept and the wait goes on as a stopping call's. When
//   Ctrl-C reaches a whole fleet at once, each worker's store waits for the others' to land one after
//   another, however many there are, and each finished trial is stored; a holder that keeps the lock
//   without writing (stopped, or another program's long transaction) costs the user kStoppingPatience at
//   most. The call raises the KeyboardInterrupt either way, its note saying what was stored or not.
// - SIGINT with a handler of the program's own: the mark is set again and the wait goes on; the handler runs
//   once the call is back in Python.
Status python_wait_interrupted(std::chrono::nanoseconds stalled) {
  GilAcquire attached;
  if (const auto stopping = kept_stop_request()) {
    if (stopping->keyboard_interrupt && default_sigint_handler()) (void)PyOS_InterruptOccurred();
    const bool moving = stopping->age < kStoppingPatience || stalled < kStoppingPatience;
    if (moving && stopping->age < kStoppingCeiling) return ok_status();
    if (!stopping->from_wait)
      return Error(ErrorKind::kStorageError, "the wait for a lock was given up: the call is stopping");
    if (!moving) {
      return Error(ErrorKind::kStorageError,
                   "the wait for a lock was interrupted by SIGINT and given up once nothing was written for a "
                   "second, the lock still held");
    }
    return Error(ErrorKind::kStorageError, "the wait for a lock was interrupted by SIGINT and given up " +
                                               std::to_string(kStoppingCeiling.count()) +
                                               " s later, the lock still going to others");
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

// See test_report_next_wait.
std::atomic<int> g_report_fd{-1};

Status reporting_wait_interrupted(std::chrono::nanoseconds stalled) {
  if (const int fd = g_report_fd.exchange(-1); fd >= 0) {
    constexpr std::string_view kLine = "waiting\n";
    (void)!::write(fd, kLine.data(), kLine.size());
  }
  return python_wait_interrupted(stalled);
}

}  // namespace

void install_lock_wait_hook() { set_wait_interrupt_hook(&python_wait_interrupted); }

void test_report_next_wait(int fd) {
  g_report_fd.store(fd);
  set_wait_interrupt_hook(&reporting_wait_interrupted);
}

}  // namespace corvane::py
