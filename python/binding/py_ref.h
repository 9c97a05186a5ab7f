// The owning handle for one strong Python reference.
//
// Every reference the binding code creates or keeps goes through PyRef, so that no path forgets a
// decrement. Destruction decrements, so a PyRef must only be destroyed with the interpreter held.
//
// One thread is the exception: while the interpreter shuts down it ends every other thread that tries
// to take it back (a daemon thread inside optimize at exit), by unwinding that thread's stack with the
// forced-unwind exception (abi::__forced_unwind). The thread then runs no Python any more and holds no
// interpreter, so the destructors on its way out must leave the interpreter alone: its references are
// left to the process's end, as the interpreter leaves those of its own frames.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvane::py {

// Whether the interpreter has begun to shut down. The mark stays set once set, also after the shutdown
// has completed.
inline bool interpreter_shutting_down() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Whether the interpreter is shutting down or not running.
inline bool interpreter_finalizing() { return !Py_IsInitialized() || interpreter_shutting_down(); }

// Whether this thread holds the interpreter. Unlike PyGILState_Check, it does not answer yes once
// the shutting-down interpreter has deleted its thread-state key.
inline bool holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;  // this thread's attached state
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  // The state that holds the interpreter, compared with this thread's own.
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

// Whether this thread is one the shutting-down interpreter ends: it runs without holding the
// interpreter while the interpreter shuts down. Cheap unless the interpreter is shutting down.
inline bool ended_by_shutdown() { return interpreter_shutting_down() && !holds_interpreter(); }

class PyRef {
 public:
  PyRef() = default;
  // `o` is a new reference (possibly null after a failed call); the handle takes it over.
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // `o` is borrowed; the handle takes a reference of its own.
  static PyRef new_ref(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  static PyRef none() { return new_ref(Py_None); }

  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (p_ != nullptr && !ended_by_shutdown()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A second handle to the same object.
  PyRef copy() const { return new_ref(p_); }
  // Hands ownership back to CPython, for example as a function's result.
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace corvane::py
