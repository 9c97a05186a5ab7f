// The adapter's one way into a user's storage object: a step run attached to the interpreter whose
// Python failure becomes the adapter's Error. Shared by the adapter's operations (to_native.cc) and its
// synchronisation routines (to_native_sync.cc).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <string_view>

#include "core/error.h"
#include "python/binding/gil.h"
#include "python/storage/user_object.h"

namespace corvane::py::to_native_detail {

// A user storage's exceptions: only a class named "DuplicatedStudyError" keeps its meaning.
inline ErrorKind storage_exception_kind(std::string_view class_name) {
  return class_name == "DuplicatedStudyError" ? ErrorKind::kDuplicatedStudy : ErrorKind::kStorageError;
}

// Runs `step()` (returning false with the Python error set) attached to the interpreter; its failure is
// the adapter's Error. What `step` fills must hold no Python object: it outlives the attachment.
template <typename Step>
Status in_python(Step&& step, std::source_location location = std::source_location::current()) {
  GilAcquire attached;
  if (step()) return ok_status();
  return user_object_error(storage_exception_kind, location);
}

}  // namespace corvane::py::to_native_detail
