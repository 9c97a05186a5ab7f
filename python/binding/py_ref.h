// The owning handle for one strong Python reference.
//
// Every reference the binding code creates or keeps goes through PyRef, so that no path forgets a
// decrement. Destruction decrements, so a PyRef must only be destroyed with the interpreter held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvane::py {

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
  ~PyRef() { Py_XDECREF(p_); }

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
