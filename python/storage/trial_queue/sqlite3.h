// The Python class SQLite3TrialQueue(db_path, namespace): a trial queue kept as rows of the table
// trial_queue in an SQLite file, shared by every process and object that opens the file with the same
// namespace; other namespaces in the file do not see its rows. The table and its index are created when
// missing, rows already there are kept. Methods enqueue and dequeue (methods.h). The object holds only
// its shared queue handle; it cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

PyTypeObject* sqlite3_trial_queue_type();

}  // namespace corvane::py
