// The Python class JournalFileStorage: studies and trials in an append-only journal file of JSON lines,
// which several processes (and several objects in one process) read and append to at once.
//
// JournalFileStorage(file_path, *, apply_discard=False) creates a missing file, empty, and never
// truncates or writes an existing one when it is made (another process may be appending to it); it then
// replays the whole journal. apply_discard makes discarded trials leave the listings. Each object holds
// its own replayed state; objects meet only through the file. The object holds only its shared storage
// handle and offers the 24 storage methods (binding.h); it cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

PyTypeObject* journal_file_storage_type();

}  // namespace corvane::py
