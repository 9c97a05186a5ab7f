// The Python class InMemoryTrialQueue: the first-in, first-out queue of enqueued trials in process memory.
// The object holds only the shared handle of its core queue; it cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/trial_queue.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* in_memory_trial_queue_type();

// The shared core queue of an InMemoryTrialQueue object; nullopt, no error set, for any other object,
// which the caller wraps in a queue adapter. REQUIRES: the module is imported (its queue classes exist).
std::optional<SharedTrialQueue> builtin_trial_queue_of(PyObject* o);

// A new, empty InMemoryTrialQueue object; its core queue in *out. Null with an error set on failure.
PyRef new_in_memory_trial_queue(SharedTrialQueue* out);

}  // namespace corvane::py
