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
#include <string_view>

#include "python/binding/py_ref.h"

namespace corvane::py {

struct KeptStopRequest;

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
  friend std::optional<KeptStopRequest> kept_stop_request();
  friend class StoringResult;
  friend bool storing_result();
  StopRequestScope* outer_;
  PyRef kept_;  // the first request raised inside this call
  std::chrono::steady_clock::time_point kept_at_;  // when it was kept
  bool note_replaced_ = false;  // see keep_stop_request
  bool storing_ = false;  // inside a StoringResult of this call
};

// Marks the innermost call (that is, the one making it) as storing a result while it lives: a trial's final
// state, which the call's caller computed and would lose unless it is stored. The lock-wait hook then lets a
// wait that SIGINT came into go on for a moment before it ends it (python/lock_wait_hook.cc), and the
// request kept meanwhile must be raised also when the store succeeds: call raise_kept_after_store then.
// REQUIRES: a scope (every sealed entry point opens one); the interpreter is held at its start and end.
class StoringResult {
 public:
  StoringResult() noexcept;
  ~StoringResult();
  StoringResult(const StoringResult&) = delete;
  StoringResult& operator=(const StoringResult&) = delete;

  // Whether a request to stop was kept during the store (or before it).
  bool kept() const;
  // After the store succeeded, when kept(): raises the request now, with the note `stored` (what was stored
  // before the call stopped); the caller then returns the error value. REQUIRES: kept(); the interpreter is
  // held.
  void raise_kept_after_store(std::string_view stored);

 private:
  StopRequestScope* scope_;
  bool was_storing_;
};

// Whether the innermost scope of this thread is storing a result (StoringResult). REQUIRES: the interpreter is
// held, or the thread is the one that made the call.
bool storing_result();

// When `exception` asks to stop, the innermost scope of this thread keeps it (unless it keeps one
// already); without a scope nothing is kept. `note_replaced`, for a request that ended a wait of the call:
// the error it replaces is added to it as a note, "While the call waited for a lock: {type}: {text}", since
// that error may say what the call left undone (a value that tell did not store). REQUIRES: the
// interpreter is held.
void keep_stop_request(PyObject* exception, bool note_replaced = false);
// The same for the pending exception, which stays pending, for the adapter to turn into its Error.
// REQUIRES: an exception is pending; the interpreter is held.
void keep_stop_request();

// The request the innermost scope of this thread keeps: its call is ending, and what it still does is
// clean-up (or the store of a result). nullopt when it keeps none, or without a scope. REQUIRES: the
// interpreter is held.
struct KeptStopRequest {
  std::chrono::steady_clock::duration age;  // how long ago it was kept
  bool from_wait = false;  // kept by a wait for a lock (keep_stop_request's note_replaced)
  bool keyboard_interrupt = false;  // a KeyboardInterrupt (Ctrl-C)
};
std::optional<KeptStopRequest> kept_stop_request();

}  // namespace corvane::py
