// Work on a shared storage from binding code under the write side of its lock: the lock waited for
// with the interpreter released, the work done without touching Python, and any failure raised only
// once the lock is released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "core/storage.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/exception.h"

namespace corvane::py {

// Runs `work(storage)`, which returns std::optional<PendingError> and must not touch Python, under the
// write side of `lock`. False with the Python error set: RuntimeError `poisoned` for a lock left failed
// by an earlier holder (one of the texts in exception.h; refused_lock_text words a lock in use at a fork),
// else the failure `work` reported.
// REQUIRES: the interpreter is held.
template <typename Work>
bool with_storage_written(RwLock<Storage>& lock, std::string_view poisoned, Work&& work) {
  std::optional<PendingError> failure;
  {
    auto guard = write_detached(lock);
    if (!guard) return raise(PyExc_RuntimeError, refused_lock_text(poisoned, guard.refusal()));
    failure = work(*guard);
  }
  if (!failure) return true;
  return failure->raise();
}

}  // namespace corvane::py
