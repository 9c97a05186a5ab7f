// Trial-queue arguments: which Python queue classes contribute their shared queue where a queue object is
// passed in. Every queue class of the module holds exactly its shared handle (Boxed<SharedTrialQueue>), so
// accepting a further class is one more row in the table of arguments.cc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/trial_queue.h"

namespace corvane::py {

// The shared queue of an InMemoryTrialQueue, SQLite3TrialQueue or DirectoryTrialQueue object (tried in
// that order); nullopt, no error set, for any other object, which the caller wraps in a queue adapter.
// REQUIRES: the module is imported (its queue classes exist).
std::optional<SharedTrialQueue> builtin_trial_queue_of(PyObject* o);

}  // namespace corvane::py
