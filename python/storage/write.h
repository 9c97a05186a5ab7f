// Work on a shared storage from binding code under the write side of its lock: the lock waited for
// with the interpreter released, the work done without touching Python, and any failure raised only
// once the lock is released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/storage.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/exception.h"

namespace corvane::py {

// What went wrong under the lock: a RuntimeError in the caller's own words, or a core error for the
// one converter (raise_error).
using StorageFailure = std::variant<std::string, Error>;

// A RuntimeError "{what}: {kind name}" (error_kind_text).
inline StorageFailure kind_failure(std::string_view what, const Error& error) { return error_kind_text(what, error); }

// Runs `work(storage)`, which returns std::optional<StorageFailure> and must not touch Python, under the
// write side of `lock`. False with the Python error set: RuntimeError `poisoned` for a lock left failed
// by an earlier holder, else the failure `work` reported. REQUIRES: the interpreter is held.
template <typename Work>
bool with_storage_written(RwLock<Storage>& lock, std::string_view poisoned, Work&& work) {
  std::optional<StorageFailure> failure;
  {
    auto guard = write_detached(lock);
    if (!guard) return raise(PyExc_RuntimeError, poisoned);
    failure = work(*guard);
  }
  if (!failure) return true;
  if (const auto* text = std::get_if<std::string>(&*failure)) return raise(PyExc_RuntimeError, *text);
  return raise_error(std::get<Error>(*failure));
}

}  // namespace corvane::py
