// Guards that release and re-take the interpreter, and lock acquisition that never waits while holding it.
//
// A native lock (a storage's or queue's reader-writer lock) may be held by a thread that needs the
// interpreter meanwhile, for example to call a user's Python storage. Waiting for such a lock while
// holding the interpreter deadlocks, so every acquisition from binding code goes through
// read_detached / write_detached: the interpreter is released while waiting and taken back once the lock
// is held. Inside a GilRelease scope no Python API may be called and no PyRef destroyed.
//
// The binding layer names no lock type: any lock whose read() and write() wait and return a guard will do,
// so that an extension module over another library uses these as they are.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "python/binding/py_ref.h"

namespace corvane::py {

namespace detail {

// Set while this thread is being ended by the shutting-down interpreter (see py_ref.h): taking the
// interpreter back then unwinds the thread, and a guard passed by that unwinding must not try again.
bool& thread_ending();

}  // namespace detail

// On the functions that take the interpreter back. Once the interpreter shuts down, even while such a
// function waits, the taking ends this thread instead of returning, by an unwinding the interpreter
// starts and the address sanitizer is not told of: the frames it pops without their epilogues must
// leave no poisoned stack behind, or the sanitizer later misreads that memory.
#define CORVANE_MAY_END_THREAD __attribute__((no_sanitize_address))

// Releases the interpreter for the guard's scope. REQUIRES: the calling thread holds it.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  // Not noexcept: taking the interpreter back may end the thread by unwinding it from here; the mark
  // then stays set. When the thread is already being unwound so, it stays without the interpreter.
  CORVANE_MAY_END_THREAD ~GilRelease() noexcept(false) {
    bool& ending = detail::thread_ending();
    if (ending) return;
    ending = true;
    PyEval_RestoreThread(state_);
    ending = false;
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter for the guard's scope, from any thread: the callback side of GilRelease, for
// adapters that call into Python from core code.
class GilAcquire {
 public:
  GilAcquire() : state_(ensure()) {}
  // Without the interpreter in its scope (the shutting-down interpreter ended the thread inside it and
  // unwinds it), there is nothing to give back.
  ~GilAcquire() {
    if (ended_by_shutdown()) {
      detail::thread_ending() = true;
      return;
    }
    PyGILState_Release(state_);
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  // As GilRelease's destructor takes the interpreter back.
  CORVANE_MAY_END_THREAD static PyGILState_STATE ensure() {
    bool& ending = detail::thread_ending();
    ending = true;
    // The shutting-down interpreter ends every thread but its own that tries to take it, and may have
    // deleted this thread's state already: this thread ends as the interpreter would end it.
    if (ended_by_shutdown()) PyThread_exit_thread();
    PyGILState_STATE state = PyGILState_Ensure();
    ending = false;
    return state;
  }

  PyGILState_STATE state_;
};

// Drops `ref` from any thread, attached to the interpreter for the decrement: for Python objects kept by
// core objects (a user's sampler, an optimizer) whose last owner may go away on any thread. While the
// interpreter shuts down nothing may run in it any more, so the reference is left to the process's end.
inline void release_attached(PyRef& ref) {
  if (!ref) return;
  if (interpreter_finalizing()) {
    ref.release();
    return;
  }
  GilAcquire attached;
  ref = PyRef();
}

// f() run with the interpreter released, for core calls that may wait on a native lock or run long.
// `f` must not touch Python. REQUIRES: the calling thread holds the interpreter; it holds it again on
// return.
template <typename F>
auto detached(F&& f) -> std::invoke_result_t<F&> {
  std::optional<std::invoke_result_t<F&>> result;
  {
    GilRelease unlocked;
    result.emplace(f());
  }
  return std::move(*result);
}

// The read side of `lock`, waited for with the interpreter released: the guard that lock.read() returns,
// which the caller checks where a lock may refuse (a poisoned lock gives an empty guard). REQUIRES: the
// calling thread holds the interpreter; it holds it again on return.
template <typename Lock>
auto read_detached(Lock& lock) -> decltype(lock.read()) {
  GilRelease unlocked;
  return lock.read();
}

// The write side of `lock`, as read_detached.
template <typename Lock>
auto write_detached(Lock& lock) -> decltype(lock.write()) {
  GilRelease unlocked;
  return lock.write();
}

}  // namespace corvane::py
