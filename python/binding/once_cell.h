// A process-wide cell for one Python object that is made on first use and kept until the process ends.
//
// Class objects, enumeration members and imported exception classes live in such cells. The cell is
// filled under the interpreter lock without any native lock: an initialiser that releases the
// interpreter midway (an import, a garbage collection) may run in two threads at once, and the first
// result stored wins, so every caller sees one object. Nothing ever waits, so nothing can deadlock.
// A failed initialiser leaves the cell empty and a later use tries again.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/py_ref.h"

namespace corvane::py {

class OnceCell {
 public:
  constexpr OnceCell() = default;

  // The object, made by `init` (returning a PyRef, null with the Python error set) when the cell is
  // empty. Borrowed: the cell keeps its reference for the life of the process. REQUIRES: interpreter held.
  template <typename Init>
  PyObject* get_or_init(Init&& init) {
    if (value_ != nullptr) return value_;
    PyRef made = init();
    if (!made) return nullptr;
    if (value_ == nullptr) value_ = made.release();  // else another thread won; `made` is dropped
    return value_;
  }

  // The object, or null when the cell was never filled.
  PyObject* get() const { return value_; }

 private:
  PyObject* value_ = nullptr;  // Guarded by the interpreter lock.
};

}  // namespace corvane::py
