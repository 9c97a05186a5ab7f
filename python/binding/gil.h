// Guards that release and re-take the interpreter, and lock acquisition that never waits while holding it.
//
// A native lock (a storage's or queue's RwLock, core/rw_lock.h) may be held by a thread that needs the
// interpreter meanwhile, for example to call a user's Python storage. Waiting for such a lock while
// holding the interpreter deadlocks, so every acquisition from binding code goes through
// read_detached / write_detached: the interpreter is released while waiting and taken back once the lock
// is held. Inside a GilRelease scope no Python API may be called and no PyRef destroyed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "core/rw_lock.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// Releases the interpreter for the guard's scope. REQUIRES: the calling thread holds it.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter for the guard's scope, from any thread: the callback side of GilRelease, for
// adapters that call into Python from core code.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Drops `ref` from any thread, attached to the interpreter for the decrement: for Python objects kept by
// core objects (a user's sampler, an optimizer) whose last owner may go away on any thread. While the
// interpreter shuts down nothing may run in it any more, so the reference is left to the process's end.
inline void release_attached(PyRef& ref) {
  if (!ref) return;
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (!Py_IsInitialized() || finalizing) {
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

// The read side of `lock`, waited for with the interpreter released. The guard is empty when the lock
// is poisoned. REQUIRES: the calling thread holds the interpreter; it holds it again on return.
template <typename T>
typename RwLock<T>::ReadGuard read_detached(RwLock<T>& lock) {
  GilRelease unlocked;
  return lock.read();
}

// The write side of `lock`, as read_detached.
template <typename T>
typename RwLock<T>::WriteGuard write_detached(RwLock<T>& lock) {
  GilRelease unlocked;
  return lock.write();
}

}  // namespace corvane::py
