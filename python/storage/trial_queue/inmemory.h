// The Python class InMemoryTrialQueue: the first-in, first-out queue of enqueued trials in process memory.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/trial_queue.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* in_memory_trial_queue_type();

// The shared core queue of an InMemoryTrialQueue object (or subclass); nullopt, no error set, otherwise.
std::optional<SharedTrialQueue> builtin_trial_queue_of(PyObject* o);

// A new, empty InMemoryTrialQueue object; its core queue in *out. Null with an error set on failure.
PyRef new_in_memory_trial_queue(SharedTrialQueue* out);

}  // namespace corvane::py
