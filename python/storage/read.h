// Reading one trial of a shared storage from binding code: the read side of the storage lock, waited
// for with the interpreter released, one get_cached_trial, a copy of what the caller needs, and the
// lock released before any Python object is made or any error raised.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/storage.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/exception.h"

namespace corvane::py {

// copy(trial) of the cached trial `trial_id`; nullopt with the Python error set: RuntimeError
// `poisoned_message` for a poisoned lock (refused_lock_text's for one in use at a fork), the converted
// storage error otherwise. `copy` runs under the
// lock and must not touch Python. REQUIRES: the interpreter is held.
template <typename F>
auto read_cached_trial(RwLock<Storage>& storage, std::uint32_t trial_id, std::string_view poisoned_message, F&& copy)
    -> std::optional<std::invoke_result_t<F, const PersistedTrial&>> {
  std::optional<std::invoke_result_t<F, const PersistedTrial&>> result;
  std::optional<Error> error;
  {
    auto guard = read_detached(storage);
    if (!guard) {
      raise(PyExc_RuntimeError, refused_lock_text(poisoned_message, guard.refusal()));
      return std::nullopt;
    }
    Result<const PersistedTrial*> trial = guard->get_cached_trial(trial_id);
    if (trial) {
      result.emplace(copy(**trial));
    } else {
      error = trial.error();
    }
  }
  if (error) {
    raise_error(*error);
    return std::nullopt;
  }
  return result;
}

}  // namespace corvane::py
