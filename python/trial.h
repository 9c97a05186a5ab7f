// The Python class Trial: a running trial, as Study.ask returns it and Study.optimize hands it to the
// objective. It asks the study's sampler for parameter values and records user attributes and
// constraints, all through the core trial handle.
//
// The getters borrow the object shared, every method exclusively, for the whole call: a second thread
// using the same Trial meanwhile fails at once with "Already borrowed" (or "Already mutably borrowed")
// instead of waiting. The suggest methods refuse with ValueError, before anything reaches the storage,
// what no value can be drawn from (sampling_fault, core/distribution.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/trial.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* trial_type();

// A new Trial object over `trial`, keeping `storage` (the study's Python storage object) for its
// `storage` property.
PyRef trial_to_py(Trial trial, PyRef storage);

}  // namespace corvane::py
