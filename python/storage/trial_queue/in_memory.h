// The Python class InMemoryTrialQueue(): the first-in, first-out queue of enqueued trials in process
// memory, with the methods enqueue and dequeue (methods.h). The object holds only the shared handle of
// its core queue; it cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/trial_queue.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* in_memory_trial_queue_type();

// A new, empty InMemoryTrialQueue object; its core queue in *out. Null with an error set on failure.
PyRef new_in_memory_trial_queue(SharedTrialQueue* out);

}  // namespace corvane::py
