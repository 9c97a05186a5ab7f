// The Python class ToPythonStorage: the view of a study's storage that a sampler written in Python
// receives as its `storage` argument. It shares the study's storage handle and lock (no copy of the
// data), like every storage class of the module holds exactly its shared handle (Boxed<SharedStorage>).
//
// The class is not registered on the module: its class object is made the first time a view is handed
// out. Its objects offer the 24 storage methods (python/storage/binding.h); calling the class itself
// (`type(storage)()`) makes a view over a new, empty in-memory storage. It cannot be subclassed, and its
// objects have no __dict__ and no weak references. The built-in samplers' methods refuse it as their
// storage argument (arguments.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/storage.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* to_python_storage_type();

// A new ToPythonStorage object that owns `storage`; null with the Python error set when it cannot be
// made (the handle is then released). REQUIRES: the interpreter is held.
PyRef to_python_storage(SharedStorage storage);

}  // namespace corvane::py
