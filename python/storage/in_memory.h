// The Python class InMemoryStorage: a storage kept in process memory, shareable between studies.
// The object holds only the shared handle of its core storage; it cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/storage.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* in_memory_storage_type();

// A new InMemoryStorage object with default settings (discarding off); its core storage in *out. Null
// with an error set on failure.
PyRef new_in_memory_storage(SharedStorage* out);

}  // namespace corvane::py
