// Storage arguments: which Python storage classes contribute their shared storage where a storage object
// is passed in. Every storage class of the module holds exactly its shared handle (Boxed<SharedStorage>),
// so accepting a further class is one more row in the tables of arguments.cc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/storage.h"

namespace corvane::py {

// The storage argument of a study: the shared handle of an InMemoryStorage, CachedStorage,
// JournalFileStorage or SQLite3Storage object; nullopt, no error set, for any other object, which the
// caller wraps in a storage adapter (a ToNativeStorage object among them: it is no storage class a study
// takes as it is).
// REQUIRES: the module is imported (its storage classes exist).
std::optional<SharedStorage> builtin_storage_of(PyObject* o);

// The storage argument of the built-in samplers' methods: the shared handle of an InMemoryStorage,
// CachedStorage, JournalFileStorage or ToNativeStorage object; nullopt with RuntimeError "Invalid storage
// type. ..." for any other object, an SQLite3Storage or a ToPythonStorage among them. Narrower than a
// study's rule: a sampler cannot be handed a storage that the system would have to wrap first.
std::optional<SharedStorage> extract_storage(PyObject* o);

}  // namespace corvane::py
