// Exceptions that ask the program to stop, carried across a call into the core.
//
// An exception that is no Exception (KeyboardInterrupt, SystemExit, GeneratorExit, corvane.InternalError)
// asks to stop: it is no failure of the operation, and a caller's `except Exception` must not take it for
// one. A user's object that the core calls (a sampler, a storage, a backend, a trial queue) may raise
// one. Its adapter reports it to the core as an Error like any other failure, so that the core's clean-up
// runs on the way out (a trial is told failed); the exception itself is kept by the entry point that the
// interpreter called, and raised as itself when that entry point fails.
//
// Every sealed entry point (sealed.h) opens a scope. Scopes nest as calls do (a user's sampler that calls
// back into corvane), and each keeps what was raised inside its own call only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <optional>

#include "python/binding/py_ref.h"

namespace corvane::py {

// One entry point's call. Lives on the stack of the thread that the interpreter called.
class StopRequestScope {
 public:
  StopRequestScope() noexcept;
  // Drops a request kept but not raised: the call succeeded, so the core got past the failure.
  ~StopRequestScope();
  StopRequestScope(const StopRequestScope&) = delete;
  StopRequestScope& operator=(const StopRequestScope&) = delete;

  // When the call failed (a Python error is pending) and a request was kept, the request replaces the
  // pending error. REQUIRES: the interpreter is held.
  void raise_kept();

 private:
  friend void keep_stop_request(PyObject* exception, bool note_replaced);
  friend std::optional<std::chrono::steady_clock::duration> stop_requested_for();
  StopRequestScope* outer_;
  PyRef kept_;  // the first request raised inside this call
  std::chrono::steady_clock::time_point kept_at_;  // when it was kept
  bool note_replaced_ = false;  // see keep_stop_request
};

// When `exception` asks to stop, the innermost scope of this thread keeps it (unless it keeps one
// already); without a scope nothing is kept. `note_replaced`, for a request that ended a wait of the call:
// the error it replaces is added to it as a note, "While the call waited for a lock: {type}: {text}", since
// that error may say what the call left undone (a value that tell did not store). REQUIRES: the
// interpreter is held.
void keep_stop_request(PyObject* exception, bool note_replaced = false);
// The same for the pending exception, which stays pending, for the adapter to turn into its Error.
// REQUIRES: an exception is pending; the interpreter is held.
void keep_stop_request();

// How long ago the innermost scope of this thread kept a request: its call is ending, and what it still does
// is clean-up. nullopt when it keeps none, or without a scope. REQUIRES: the interpreter is held.
std::optional<std::chrono::steady_clock::duration> stop_requested_for();

}  // namespace corvane::py
