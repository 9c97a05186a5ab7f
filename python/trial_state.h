// The Python class TrialState: one single object per trial state, RUNNING 0, COMPLETE 1, PRUNED 2,
// WAITING 3, FAIL 4 (the core's own values), with the property `name` and the method `is_finished`.
// Hashable like its integer, so that states can key dicts and fill sets.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/values.h"
#include "python/binding/convert.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* trial_state_type();

// The single object of `state`, as a new reference; null with the Python error set only when the class
// cannot be made.
PyRef trial_state_to_py(TrialState state);

// Only members of TrialState are read; an integer or anything else raises the layer's TypeError.
template <>
struct FromPy<TrialState> {
  static bool convert(PyObject* o, TrialState* out);
};

}  // namespace corvane::py
