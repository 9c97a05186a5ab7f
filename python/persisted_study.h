// The Python class PersistedStudy, a plain record of a stored study with five read-write attributes,
// and the conversions between it (or any object with the same attributes) and the core PersistedStudy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/record.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* persisted_study_type();

// A new PersistedStudy record of `study`, its attributes split into user and system dicts.
PyRef persisted_study_to_py(const PersistedStudy& study);

// Reads any object by its attributes `id`, `name`, `directions`, `user_attrs` and `system_attrs` (both
// dicts, else RuntimeError "user_attrs and system_attrs must be a dict"). False with the Python error.
bool persisted_study_from_py(PyObject* o, PersistedStudy* out);

}  // namespace corvane::py
