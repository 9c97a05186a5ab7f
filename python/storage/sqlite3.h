// The Python class SQLite3Storage: studies and trials in an SQLite database file, read through the
// caching storage, which several processes (and several objects in one process) may share.
//
// SQLite3Storage(file_path, *, create_database=True, apply_discard=False) opens (creating) the file; with
// create_database it sets up whatever part of the schema is missing, keeping every row. apply_discard
// makes discarded trials leave the listings; it needs the trials table's `discarded_at` column, which
// the set-up adds. Each object has its own connection and cache; objects meet only through the file.
// The object holds only its shared storage handle and offers the 24 storage methods (binding.h); it
// cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

PyTypeObject* sqlite3_storage_type();

}  // namespace corvane::py
