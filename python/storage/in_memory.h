// The Python class InMemoryStorage: a storage kept in process memory, shareable between studies.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/storage.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* in_memory_storage_type();

// The shared core storage of a built-in storage object (InMemoryStorage or a subclass); nullopt, no error
// set, for any other object.
std::optional<SharedStorage> builtin_storage_of(PyObject* o);

// A new InMemoryStorage object with default settings; its core storage in *out. Null with an error set on
// failure.
PyRef new_in_memory_storage(SharedStorage* out);

}  // namespace corvane::py
